// The test process's own PostgreSQL server: template cluster, copy, start, databases, stop.
// initdb and postgres refuse root, so as root they run as the package's postgres user
// through setpriv; every folder above the data directory is left enterable (o+x) for it.
#include "tests/store/private_postgres.h"

#include <fcntl.h>
#include <libpq-fe.h>
#include <pwd.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>
#include <vector>

#include "tests/peer/scripted_peer.h"

namespace vtest {
namespace {

namespace fs = std::filesystem;

// Runs argv (as the postgres user when we are root) with output to `log`; its exit status,
// or -1. With `wait` false the child is left running and its PID returned instead.
int Spawn(std::vector<std::string> argv, const std::string& log, bool wait) {
  // setpriv replaces itself with the command after `--`, so the PID this function returns is still
  // the one to signal and to wait for.
  if (::geteuid() == 0)
    argv.insert(argv.begin(), {"setpriv", "--reuid=postgres", "--regid=postgres", "--init-groups",
                               "--pdeathsig", "SIGQUIT", "--"});
  const pid_t pid = ::fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    // O_CLOEXEC closes only this descriptor at exec; the dup2 copies on 1 and 2 do not carry the
    // flag and stay open in the new program. O_APPEND keeps both streams from overwriting each
    // other.
    const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd >= 0) {
      ::dup2(fd, 1);
      ::dup2(fd, 2);
    }
    // The pointers lead into argv's own strings, which must therefore stay unchanged until execvp.
    std::vector<char*> args;
    for (std::string& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  // From here the caller owns the child and has to reap it: Start polls for an early death, Stop
  // does the final waitpid.
  if (!wait) return pid;
  int status = 0;
  // A child killed by a signal has no exit status and counts as -1; a program that could not be
  // executed gives 127.
  if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// Hands `path` (recursively) to the postgres user when we are root.
bool GiveToPostgres(const std::string& path) {
  if (::geteuid() != 0) return true;
  const passwd* pw = ::getpwnam("postgres");
  if (pw == nullptr) return false;
  std::error_code ec;
  if (::chown(path.c_str(), pw->pw_uid, pw->pw_gid) != 0) return false;
  // The iterator visits what is inside the folder but not the folder itself, hence the separate
  // chown before it. lchown changes a symbolic link, not its target.
  for (const auto& entry : fs::recursive_directory_iterator(path, ec))
    if (::lchown(entry.path().c_str(), pw->pw_uid, pw->pw_gid) != 0) return false;
  return !ec;
}

std::string MakeTempDir(const char* prefix) {
  std::string pattern = std::string("/tmp/") + prefix + "XXXXXX";
  // mkdtemp writes the final name over the six X's in the buffer and creates the folder with mode
  // 0700, which is why it has to be widened next. Callers see failure as an empty string.
  if (::mkdtemp(pattern.data()) == nullptr) return {};
  ::chmod(pattern.c_str(), 0711);  // the postgres user must enter it
  return pattern;
}

// The template cluster of this machine, made once (under a lock, so parallel test
// processes wait for the first one). Its path, or empty with `why`.
std::string TemplateCluster(std::string* why) {
  // The user id in the name keeps a root run and an ordinary run apart, since their clusters
  // belong to different users.
  const std::string templ = "/tmp/vordex-pg15-template-" + std::to_string(::geteuid());
  const int lock = ::open((templ + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  // The lock lasts until the descriptor is closed, so the kernel also releases it when a process
  // dies half way. The lock file itself stays.
  if (lock < 0 || ::flock(lock, LOCK_EX) != 0) {
    *why = "cannot lock the template cluster";
    if (lock >= 0) ::close(lock);
    return {};
  }
  std::string result = templ;
  // Checked only with the lock held: a process that waited for another one's initdb finds
  // PG_VERSION here and goes straight to the result.
  if (!fs::exists(templ + "/PG_VERSION")) {
    // initdb works in a folder of its own and the cluster is moved into place only when complete,
    // so an interrupted run leaves nothing that would pass the check above.
    const std::string work = MakeTempDir("vordex-pg-initdb-");
    const std::string data = work + "/data";
    ::mkdir(data.c_str(), 0700);
    GiveToPostgres(data);
    const int rc = Spawn({std::string(kPostgresBin) + "/initdb", "-D", data, "-U", "vordex", "-A",
                          "trust", "-E", "UTF8", "--locale=C", "--no-sync"},
                         work + "/initdb.log", true);
    std::error_code ec;
    if (rc != 0) {
      *why = "initdb failed (status " + std::to_string(rc) + "), see " + work + "/initdb.log";
      result.clear();
    } else {
      // rename cannot replace a folder that has content, so a leftover without PG_VERSION is
      // cleared first. Source and target both lie in /tmp.
      fs::remove_all(templ, ec);
      fs::rename(data, templ, ec);
      if (ec) {
        *why = "cannot keep the template cluster: " + ec.message();
        result.clear();
      } else {
        // Only success removes the work folder; after a failed initdb the message points to the
        // log in it.
        fs::remove_all(work, ec);
      }
    }
  }
  ::close(lock);
  return result;
}

PrivatePostgres* g_server = nullptr;

// atexit takes a plain function without arguments, so the handler reaches the server through
// g_server.
void StopAtExit() {
  if (g_server != nullptr) g_server->Stop();
}

}  // namespace

PrivatePostgres* PrivatePostgres::Get(std::string* why) {
  // The initializer runs once per process, even with several threads calling. A failure is kept as
  // well: later calls return null without another attempt, and the reason went to the first
  // caller's `why`.
  static PrivatePostgres* server = [why] {
    auto* candidate = new PrivatePostgres();  // lives until the process ends
    if (!candidate->Start(why)) {
      delete candidate;
      return static_cast<PrivatePostgres*>(nullptr);
    }
    g_server = candidate;
    return candidate;
  }();
  if (server == nullptr && why->empty()) *why = "the private PostgreSQL did not start earlier";
  return server;
}

bool PrivatePostgres::Start(std::string* why) {
  if (!fs::exists(std::string(kPostgresBin) + "/postgres")) {
    *why = std::string("PostgreSQL is not installed (") + kPostgresBin +
           "/postgres is missing; scripts/deps installs it)";
    return false;
  }
  const std::string templ = TemplateCluster(why);
  if (templ.empty()) return false;
  m_dir = MakeTempDir("vordex-pg-");
  if (m_dir.empty()) {
    *why = "cannot make a folder for the server";
    return false;
  }
  const std::string data = m_dir + "/data";
  std::error_code ec;
  fs::copy(templ, data, fs::copy_options::recursive, ec);
  // postgres refuses a data directory that is open to others, so the mode is set explicitly.
  // Ownership comes last because a copy made by root belongs to root.
  if (ec || ::chmod(data.c_str(), 0700) != 0 || !GiveToPostgres(data)) {
    *why = "cannot copy the template cluster: " + ec.message();
    return false;
  }
  m_port = FreeLoopbackPort();
  // The socket goes into the data directory instead of the system's default folder. Turning fsync
  // and full_page_writes off gives up crash safety for speed, which suits data that is deleted at
  // the end.
  m_pid = Spawn({std::string(kPostgresBin) + "/postgres", "-D", data, "-p", std::to_string(m_port),
                 "-k", data, "-c", "listen_addresses=127.0.0.1", "-c", "fsync=off", "-c",
                 "full_page_writes=off", "-c", "max_connections=200"},
                m_dir + "/server.log", false);
  const std::string probe = "host=127.0.0.1 port=" + std::to_string(m_port) + " dbname=postgres user=vordex";
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // PQping needs no valid login, and a server still starting up does not answer PQPING_OK, so the
  // loop ends only once connections are accepted.
  while (PQping(probe.c_str()) != PQPING_OK) {
    int status = 0;
    // With WNOHANG waitpid returns 0 while the server runs and its PID once it has exited, so an
    // early death ends the wait long before the 20 seconds. The test of m_pid comes first because
    // waitpid(-1) would reap any child.
    if (m_pid <= 0 || ::waitpid(m_pid, &status, WNOHANG) == m_pid ||
        std::chrono::steady_clock::now() > deadline) {
      *why = "the server did not start, see " + m_dir + "/server.log";
      m_pid = -1;
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::atexit(StopAtExit);
  return true;
}

void PrivatePostgres::Stop() {
  // Both halves reset the field they test, so a second call, such as the one at exit after an
  // explicit Stop, does nothing. The folder goes only after the server has been reaped.
  if (m_pid > 0) {
    ::kill(m_pid, SIGQUIT);  // immediate shutdown: nothing here needs to survive
    int status = 0;
    ::waitpid(m_pid, &status, 0);
    m_pid = -1;
  }
  if (!m_dir.empty()) {
    std::error_code ec;
    fs::remove_all(m_dir, ec);
    m_dir.clear();
  }
}

std::string PrivatePostgres::UrlOf(const std::string& db) const {
  // No password is needed, as initdb set up the cluster with `trust` authentication.
  return "postgresql://vordex@127.0.0.1:" + std::to_string(m_port) + "/" + db;
}

bool PrivatePostgres::Execute(const std::string& db, const std::string& sql, std::string* why) {
  PGconn* conn = PQconnectdb(UrlOf(db).c_str());
  bool ok = PQstatus(conn) == CONNECTION_OK;
  if (ok) {
    PGresult* result = PQexec(conn, sql.c_str());
    const ExecStatusType status = PQresultStatus(result);
    ok = status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK;
    // The text belongs to the result, so it is copied before PQclear frees it.
    if (!ok) *why = PQresultErrorMessage(result);
    PQclear(result);
  } else {
    *why = PQerrorMessage(conn);
  }
  // A failed connection still leaves a PGconn to free, so both paths end here.
  PQfinish(conn);
  return ok;
}

std::string PrivatePostgres::NewDatabase(std::string* why) {
  // In process 4321 the first call gives t4321_1 and the next t4321_2. Lower-case letters, digits
  // and the underscore need no quoting in SQL. The counter rises before the attempt, so a name
  // that failed is not tried again.
  const std::string name = "t" + std::to_string(::getpid()) + "_" + std::to_string(++m_databases);
  if (!Execute("postgres", "CREATE DATABASE " + name, why)) return {};
  return UrlOf(name);
}

}  // namespace vtest
