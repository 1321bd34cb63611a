// vordexctl check and the failure words against the real servers: a private Dovecot (no
// delay after a failed log-in) and the SMTP sink. A good account passes every step and
// touches no mail; a wrong password and a dead port fail with the server's or the
// system's words; no password is ever printed.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/e2e/pop3_fixture.h"
#include "tests/peer/scripted_peer.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;

const std::string kServersDir = std::string(VORDEX_SOURCE_DIR_DEFAULT) + "/tests/servers/";

class ServerCheck : public PopRun {
 protected:
  void SetUp() override {
    PopRun::SetUp();
    if (::access("/usr/sbin/dovecot", X_OK) != 0) GTEST_SKIP() << "no Dovecot installed";
    fs::permissions(m_dir, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    m_dovecot = m_dir + "/dovecot";
    ASSERT_EQ(Script({"dovecot", "adduser", m_dovecot, "taro", "secret"}), 0);
    for (int attempt = 0; attempt < 5 && !m_dovecotUp; ++attempt) {
      m_popPort = vtest::FreeLoopbackPort();
      m_dovecotUp = Script({"dovecot", "start", m_dovecot, std::to_string(m_popPort)}) == 0;
    }
    ASSERT_TRUE(m_dovecotUp);
    m_sink = m_dir + "/sink";
    for (int attempt = 0; attempt < 5 && !m_sinkUp; ++attempt) {
      m_smtpPort = vtest::FreeLoopbackPort();
      m_sinkUp = Script({"smtp_sink", "start", std::to_string(m_smtpPort), m_sink}) == 0;
    }
    if (!m_sinkUp) GTEST_SKIP() << "the SMTP sink (python3-aiosmtpd) could not be started";
    AddPopUser(PopServer());
    SetSmtpHost(SmtpServer());
    storelib::AccountChange change;
    change.mailAddress = kSender;
    ASSERT_TRUE(m_admin.WriteAccount(kUser, change)) << m_admin.Error();
    AddOutbox("waiting");
  }
  void TearDown() override {
    if (m_sinkUp) Script({"smtp_sink", "stop", m_sink});
    if (m_dovecotUp) Script({"dovecot", "stop", m_dovecot});
    PopRun::TearDown();
  }

  int Script(std::vector<std::string> args) {
    args[0] = kServersDir + args[0];
    return RunProcess(args, {}, 20000).status;
  }
  std::string PopServer() const { return "127.0.0.1:" + std::to_string(m_popPort); }
  std::string SmtpServer() const { return "127.0.0.1:" + std::to_string(m_smtpPort); }
  void SetPassword(const std::string& password) {
    storelib::AccountChange change;
    change.password = password;
    ASSERT_TRUE(m_admin.WriteAccount(kUser, change)) << m_admin.Error();
  }
  size_t Mailbox() const {
    size_t n = 0;
    for (const char* sub : {"new", "cur"}) {
      const fs::path folder = fs::path(m_dovecot) / "home/taro/Maildir" / sub;
      if (fs::exists(folder)) n += static_cast<size_t>(std::distance(fs::directory_iterator(folder), {}));
    }
    return n;
  }

  std::string m_dovecot, m_sink;
  int m_popPort = 0, m_smtpPort = 0;
  bool m_dovecotUp = false, m_sinkUp = false;
};

struct CheckCase {
  const char* name;
  const char* password;  // the account's POP3 password
  bool deadSmtpPort;     // the SMTP server set to a port where nothing listens
  int status;
  std::vector<std::string> lines;  // each must appear in the output (after "SITE host:port ")
};

TEST_F(ServerCheck, CheckReportsEveryStepAndTouchesNoMail) {
  const CheckCase cases[] = {
      {"good account", "secret", false, 0,
       {"POP3 @POP connect: connected", "POP3 @POP greeting: +OK", "POP3 @POP USER: +OK", "POP3 @POP PASS: +OK",
        "POP3 @POP STAT: +OK 0 0", "POP3 @POP QUIT: +OK", "SMTP @SMTP greeting: 220", "SMTP @SMTP EHLO: 250",
        "SMTP @SMTP QUIT: 221"}},
      {"wrong password", "not-the-password", false, 1,
       {"POP3 @POP PASS: -ERR [AUTH] Authentication failed.", "FAILED", "SMTP @SMTP QUIT: 221"}},
      {"dead SMTP port", "secret", true, 1,
       {"POP3 @POP QUIT: +OK", "SMTP @SMTP connect: Connection refused"}},
  };
  for (const CheckCase& c : cases) {
    SCOPED_TRACE(c.name);
    SetPassword(c.password);
    const std::string smtp = c.deadSmtpPort ? "127.0.0.1:" + std::to_string(vtest::FreeLoopbackPort()) : SmtpServer();
    SetSmtpHost(smtp);
    const ProcessResult r = RunVordexctl({"check", "taro", "--timeout", "5"});
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    for (std::string want : c.lines) {
      if (const size_t at = want.find("@POP"); at != std::string::npos) want.replace(at, 4, PopServer());
      if (const size_t at = want.find("@SMTP"); at != std::string::npos) want.replace(at, 5, smtp);
      EXPECT_NE(r.out.find(want), std::string::npos) << want << "\n" << r.out;
    }
    EXPECT_EQ((r.out + r.err).find(c.password), std::string::npos) << "the password was printed";
    EXPECT_EQ(Mailbox(), 0u);
    EXPECT_EQ(Outbox(), std::vector<std::string>{"waiting"}) << "the check sent mail";
  }
}

// A run with a wrong password against the real server: status 5, the server's words on
// standard error and in the trace, and the password nowhere; the outgoing phase still
// sent its message.
TEST_F(ServerCheck, WrongPasswordRunTellsTheServersWords) {
  SetPassword("not-the-password");
  const std::string trace = m_dir + "/trace.log";
  const ProcessResult r = RunVordex({"--trace", trace}, 20000);
  EXPECT_EQ(r.status, 5) << r.err;
  const std::string words =
      "vordex: taro: POP3 " + PopServer() + ": log-in refused: -ERR [AUTH] Authentication failed.";
  EXPECT_NE(r.err.find(words), std::string::npos) << r.err;
  std::ifstream in(trace);
  std::stringstream traced;
  traced << in.rdbuf();
  EXPECT_NE(traced.str().find(words), std::string::npos) << traced.str();
  EXPECT_EQ((r.out + r.err + traced.str()).find("not-the-password"), std::string::npos);
  EXPECT_TRUE(Outbox().empty());
}

}  // namespace
}  // namespace e2e
