// A private Dovecot on a loopback port with the user taro, whose maildir the tests seed
// the way the server's own delivery would; the gateway runs against it as taro.
#pragma once

#include <pwd.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/e2e/pop3_fixture.h"
#include "tests/peer/scripted_peer.h"

namespace e2e {

// Each case runs with either store engine: the parameter.
class DovecotMailbox : public PopRun, public ::testing::WithParamInterface<std::string> {
 protected:
  void SetUp() override {
    m_engine = GetParam();
    PopRun::SetUp();
    if (::access("/usr/sbin/dovecot", X_OK) != 0) GTEST_SKIP() << "no Dovecot installed";
    m_script = std::string(VORDEX_SOURCE_DIR_DEFAULT) + "/tests/servers/dovecot";
    // The server's users must reach the server folder inside the test folder.
    std::filesystem::permissions(m_dir, std::filesystem::perms::owner_all | std::filesystem::perms::group_exec | std::filesystem::perms::others_exec);
    m_server = m_dir + "/server";
    ASSERT_EQ(Script({"adduser", m_server, "taro", "secret"}), 0);
    m_maildir = m_server + "/home/taro/Maildir";
    if (::getuid() == 0) {
      const passwd* nobody = ::getpwnam("nobody");
      ASSERT_NE(nobody, nullptr);
      m_mailUid = nobody->pw_uid;
      m_mailGid = nobody->pw_gid;
    }
    int started = -1;
    for (int attempt = 0; attempt < 5 && started != 0; ++attempt) {
      m_port = vtest::FreeLoopbackPort();
      started = Script({"start", m_server, std::to_string(m_port)});
    }
    ASSERT_EQ(started, 0);
    m_started = true;
    AddPopUser("127.0.0.1:" + std::to_string(m_port));
  }
  void TearDown() override {
    if (m_started) Script({"stop", m_server});
    PopRun::TearDown();
  }

  int Script(std::vector<std::string> args) {
    args.insert(args.begin(), m_script);
    return RunProcess(args, {}, 20000).status;
  }

  // Puts each text (LF line ends) into the maildir as a new message, the way the server's
  // own delivery would: written under tmp/, then moved to new/.
  void Seed(const std::vector<std::string>& texts) {
    for (const auto& text : texts) {
      const std::string name = "seed" + std::to_string(m_seeded++) + ".vordex-test";
      const std::string tmp = m_maildir + "/tmp/" + name;
      std::ofstream(tmp, std::ios::binary) << text;
      ASSERT_EQ(::chown(tmp.c_str(), m_mailUid, m_mailGid), 0);
      std::filesystem::rename(tmp, m_maildir + "/new/" + name);
    }
  }

  size_t ServerCount() {
    size_t n = 0;
    for (const char* sub : {"new", "cur"}) {
      for (const auto& entry : std::filesystem::directory_iterator(m_maildir + "/" + sub)) n += entry.is_regular_file();
    }
    return n;
  }

  void ExpectRunOk(unsigned timeoutMs = 25000) {
    const ProcessResult r = RunProcess(VordexArgs({}, 20), m_env, timeoutMs);
    EXPECT_EQ(r.status, 0) << r.err;
  }

  std::string m_script, m_server, m_maildir;
  uid_t m_mailUid = ::getuid();
  gid_t m_mailGid = ::getgid();
  int m_port = 0;
  bool m_started = false;
  int m_seeded = 0;
};

}  // namespace e2e
