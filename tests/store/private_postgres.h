// A PostgreSQL server of the test process's own on a loopback port, for the store's
// PostgreSQL engine: a cluster copied from a template made once per build machine (initdb
// takes a second, a copy a tenth of that), started on first use with fsync off, and
// gone when the process ends (its death signal). One new database per test.
#pragma once

#include <string>

namespace vtest {

// The binaries of the server package.
inline constexpr const char* kPostgresBin = "/usr/lib/postgresql/15/bin";

class PrivatePostgres {
 public:
  // The server of this process, started on the first call. Null, with `why` set, when it
  // cannot start (the reason names what is missing).
  static PrivatePostgres* Get(std::string* why);

  // A new empty database; its URL (postgresql://vordex@127.0.0.1:PORT/NAME). Empty, with
  // `why` set, on failure.
  std::string NewDatabase(std::string* why);
  // Runs one SQL command as the superuser in database `db`; false with `why` on failure.
  bool Execute(const std::string& db, const std::string& sql, std::string* why);

  int Port() const { return m_port; }
  std::string UrlOf(const std::string& db) const;
  // Ends the server at once and removes its folder (also done when the process exits).
  void Stop();

 private:
  bool Start(std::string* why);

  std::string m_dir;  // holds the data directory and the socket
  int m_port = 0;
  int m_pid = -1;
  int m_databases = 0;
};

}  // namespace vtest
