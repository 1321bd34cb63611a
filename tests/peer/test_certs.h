// Certificates for TLS tests, made once per test process by tests/servers/test_certs in a
// temporary folder of its own (see that script for what each file is).
#pragma once

#include <string>

namespace vtest {

class TestCerts {
 public:
  // The process's certificates, made on first use. Empty paths when making them failed
  // (Ok() false; the reason went to standard error).
  static const TestCerts& Get();
  bool Ok() const { return !m_dir.empty(); }
  std::string Path(const std::string& file) const { return m_dir + "/" + file; }
  std::string Ca() const { return Path("ca.pem"); }
  std::string RogueCa() const { return Path("rogue-ca.pem"); }
  // "server", "other" or "expired": NAME.pem and NAME.key.
  std::string Cert(const std::string& name) const { return Path(name + ".pem"); }
  std::string Key(const std::string& name) const { return Path(name + ".key"); }
  const std::string& Dir() const { return m_dir; }

 private:
  std::string m_dir;
};

}  // namespace vtest
