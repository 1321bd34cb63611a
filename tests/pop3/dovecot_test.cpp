// Gateway runs of the real vordex binary against a private Dovecot on a loopback port,
// seeded with Japanese mail: what lands in the store, what the server saw (its session
// log line), and the keep period under a faked clock.
#include <gtest/gtest.h>
#include <iconv.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "res/vordex_texts.h"
#include "store/store.h"
#include "storelib/admin.h"
#include "tests/peer/scripted_peer.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

// The environment's value, else the one the build recorded.
std::string Env(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return v && *v ? v : fallback;
}

std::string Convert(const std::string& text, const char* to) {
  iconv_t cd = iconv_open(to, "UTF-8");
  EXPECT_NE(cd, reinterpret_cast<iconv_t>(-1));
  std::string out(text.size() * 4 + 16, '\0');
  char* in = const_cast<char*>(text.data());
  size_t inLeft = text.size();
  char* o = out.data();
  size_t outLeft = out.size();
  EXPECT_NE(iconv(cd, &in, &inLeft, &o, &outLeft), static_cast<size_t>(-1)) << text;
  iconv(cd, nullptr, nullptr, &o, &outLeft);  // back to ASCII at the end
  iconv_close(cd);
  out.resize(out.size() - outLeft);
  return out;
}
std::string Sjis(const std::string& utf8) { return Convert(utf8, "CP932"); }
std::string Jis(const std::string& utf8) { return Convert(utf8, "ISO-2022-JP"); }

std::string Base64(const std::string& data) {
  static const char* k = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (size_t i = 0; i < data.size(); i += 3) {
    unsigned v = static_cast<unsigned char>(data[i]) << 16;
    if (i + 1 < data.size()) v |= static_cast<unsigned char>(data[i + 1]) << 8;
    if (i + 2 < data.size()) v |= static_cast<unsigned char>(data[i + 2]);
    out += k[(v >> 18) & 63];
    out += k[(v >> 12) & 63];
    out += i + 1 < data.size() ? k[(v >> 6) & 63] : '=';
    out += i + 2 < data.size() ? k[v & 63] : '=';
  }
  return out;
}
std::string Word(const std::string& utf8) { return "=?ISO-2022-JP?B?" + Base64(Jis(utf8)) + "?="; }

struct Mail {
  std::string subject, fromName, fromAddr, messageId, body;  // UTF-8; body lines end in LF
  std::string Wire() const {
    std::string text = "From: " + Word(fromName) + " <" + fromAddr + ">\n" + "To: alice@example.jp\n" +
                       "Subject: " + Word(subject) + "\n" + "Date: Tue, 1 Dec 2026 09:30:00 +0900\n";
    if (!messageId.empty()) text += "Message-ID: " + messageId + "\n";
    text += "MIME-Version: 1.0\nContent-Type: text/plain; charset=ISO-2022-JP\n\n" + Jis(body);
    return text;
  }
};

// Real-looking mail; one with a lone "." line and a line starting ".", two without a
// Message-Id.
std::vector<Mail> SampleMail() {
  return {
      {"会議の日程について", "佐藤 花子", "hanako@example.jp", "<m1@example.jp>",
       "山田さん\n\n来週の定例会議は水曜日の午後二時からです。\nよろしくお願いいたします。\n"},
      {"見積書を送付します（再送）", "鈴木 一郎", "ichiro@example.jp", "<m2@example.jp>",
       "山田様\n\n...続きは来週ご説明します。\n.\n.NET 版も同じ金額です。\n"},
      {"Re: 出張報告", "Tanaka Jiro", "jiro@example.com", "<m3@example.jp>", "大阪出張の報告です。\n"},
      {"【掲示板】大掃除のお知らせ", "高橋 美咲", "misaki@example.jp", "", "十二月二十八日に大掃除を行います。\n"},
      {"【掲示板】新年会の出欠", "伊藤 健", "ken@example.jp", "", "新年会を一月八日に開催します。\n"},
  };
}

int RunCommand(const std::vector<std::string>& argv, const std::vector<std::string>& extraEnv = {}) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  // The extra entries replace inherited ones of the same name.
  std::vector<std::string> envStrings = extraEnv;
  for (char** e = environ; *e; ++e) {
    std::string entry = *e;
    std::string name = entry.substr(0, entry.find('='));
    bool replaced = std::any_of(extraEnv.begin(), extraEnv.end(),
                                [&](const std::string& x) { return x.rfind(name + "=", 0) == 0; });
    if (!replaced) envStrings.push_back(entry);
  }
  std::vector<char*> env;
  for (auto& e : envStrings) env.push_back(e.data());
  env.push_back(nullptr);
  pid_t pid;
  if (posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), env.data()) != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}


class DovecotRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_vordex = Env("VORDEX_BUILD_DIR", VORDEX_BUILD_DIR_DEFAULT) + "/app/vordex";
    if (!fs::exists(m_vordex)) GTEST_SKIP() << "no gateway binary at " << m_vordex;
    m_script = Env("VORDEX_SOURCE_DIR", VORDEX_SOURCE_DIR_DEFAULT) + "/tests/servers/dovecot";
    char pattern[] = "/tmp/vordex-dovecot-test-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    m_dir = pattern;
    // The server's users (dovecot, nobody) must reach the server folder inside.
    fs::permissions(m_dir, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    m_server = m_dir + "/server";
    m_store = m_dir + "/store/store.db";
    setenv("VORDEX_STORE_KEY_FILE", (m_dir + "/store.key").c_str(), 1);
    ASSERT_EQ(RunCommand({m_script, "adduser", m_server, "alice", "pop-pass"}), 0);
    // A port found free can be taken by a test running beside this one before the server
    // binds it: try a few.
    int started = -1;
    for (int attempt = 0; attempt < 5 && started != 0; ++attempt) {
      m_port = vtest::FreeLoopbackPort();
      started = RunCommand({m_script, "start", m_server, std::to_string(m_port)});
    }
    ASSERT_EQ(started, 0);
    m_started = true;

    ASSERT_TRUE(m_admin.Open(m_store)) << m_admin.Error();
    ASSERT_TRUE(m_admin.AddPrincipal(m_alice)) << m_admin.Error();
    storelib::AccountChange account;
    account.popUser = "alice";
    account.popServer = "127.0.0.1:" + std::to_string(m_port);
    account.password = "pop-pass";
    ASSERT_TRUE(m_admin.WriteAccount(m_alice, account)) << m_admin.Error();
  }
  void TearDown() override {
    if (HasFailure() && !m_server.empty()) {
      std::ifstream log(m_server + "/dovecot.log");
      std::cerr << "--- server log ---\n" << log.rdbuf() << "\n";
    }
    if (m_started) RunCommand({m_script, "stop", m_server});
    if (!m_dir.empty()) fs::remove_all(m_dir);
  }

  void Seed(const std::vector<Mail>& mails) {
    std::vector<std::string> argv = {m_script, "seed", m_server, "alice"};
    for (const auto& mail : mails) {
      std::string path = m_dir + "/mail" + std::to_string(m_seeded++);
      std::ofstream(path, std::ios::binary) << mail.Wire();
      argv.push_back(path);
    }
    ASSERT_EQ(RunCommand(argv), 0);
  }

  // One gateway run; the server's session line for it ("top=../.., retr=.., del=..").
  std::string GatewayRun(const std::vector<std::string>& extraEnv = {}, const std::string& faketime = "") {
    const size_t before = LoggedOutLines().size();
    std::vector<std::string> argv;
    std::vector<std::string> env = extraEnv;
    // A caption registry of its own, so runs of other tests for "alice" do not count as
    // another instance.
    env.push_back("VORDEX_RUNTIME_DIR=" + m_dir + "/runtime");
    if (!faketime.empty()) {
      argv = {"faketime", "-f", faketime};
      env.push_back("FAKETIME_DONT_FAKE_MONOTONIC=1");
      env.push_back("ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=0");
    }
    for (const char* a : {m_vordex.c_str(), "--store", m_store.c_str(), "--ui", "none", "--exit-delay", "0", "alice"}) {
      argv.emplace_back(a);
    }
    EXPECT_EQ(RunCommand(argv, env), 0);
    for (int i = 0; i < 200; ++i) {
      auto lines = LoggedOutLines();
      if (lines.size() > before) return lines.back();
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ADD_FAILURE() << "no session line in the server log";
    return "";
  }

  std::vector<std::string> LoggedOutLines() {
    std::ifstream log(m_server + "/dovecot.log");
    std::vector<std::string> lines;
    std::string line;
    while (std::getline(log, line)) {
      auto at = line.find("Logged out ");
      if (at != std::string::npos) lines.push_back(line.substr(at + 11));
    }
    return lines;
  }

  std::vector<storelib::MessageData> Stored() {
    std::vector<storelib::MessageData> out;
    EXPECT_TRUE(m_admin.ListMessages(m_alice, nullptr, &out)) << m_admin.Error();
    return out;
  }

  int ServerCount() {
    int n = 0;
    for (const char* sub : {"new", "cur"}) {
      for (auto& e : fs::directory_iterator(m_server + "/home/alice/Maildir/" + sub)) {
        (void)e;
        ++n;
      }
    }
    return n;
  }

  std::string m_vordex, m_script, m_dir, m_server, m_store;
  int m_port = 0;
  bool m_started = false;
  int m_seeded = 0;
  storelib::Principal m_alice{storelib::PrincipalKind::kUser, "alice"};
  storelib::CStoreAdmin m_admin;
};

// "top=5/1234, retr=5/5678, del=0/5, size=..." -> "top=5 retr=5 del=0/5"
std::string Counts(const std::string& line) {
  std::smatch m;
  if (!std::regex_search(line, m, std::regex(R"(top=(\d+)/\d+, retr=(\d+)/\d+, del=(\d+/\d+))"))) return line;
  return "top=" + m[1].str() + " retr=" + m[2].str() + " del=" + m[3].str();
}

TEST_F(DovecotRunTest, FirstRunStoresEachMessageOnceAndASecondRunOnlyChecks) {
  const auto mails = SampleMail();
  Seed(mails);
  // The server lists UIDL: new messages are read with RETR alone.
  EXPECT_EQ(Counts(GatewayRun()), "top=0 retr=5 del=0/5");

  auto stored = Stored();
  ASSERT_EQ(stored.size(), mails.size());
  for (const auto& mail : mails) {
    const std::string subject = Sjis(mail.subject);
    auto it = std::find_if(stored.begin(), stored.end(), [&](auto& m) { return m.subject == subject; });
    ASSERT_NE(it, stored.end()) << mail.subject;
    EXPECT_EQ(it->folder, res::kFolderInbox);
    EXPECT_EQ(it->from, Sjis(mail.fromName) + " <" + mail.fromAddr + ">") << mail.subject;
    std::string body = Sjis(mail.body);
    std::string want;
    for (char c : body) want += c == '\n' ? std::string("\r\n") : std::string(1, c);
    EXPECT_EQ(it->body, want) << mail.subject;
    if (!mail.messageId.empty()) {
      EXPECT_EQ(it->messageId, mail.messageId);
    } else {
      EXPECT_TRUE(it->messageId.ends_with("@vordex.invalid>")) << it->messageId;
    }
    EXPECT_EQ(it->date.tm_mday, 1);
    EXPECT_EQ(it->date.tm_mon, 11);
    EXPECT_EQ(it->date.tm_year, 126);
  }

  // Nothing new: only USER, PASS, STAT and QUIT reach the server.
  EXPECT_EQ(Counts(GatewayRun()), "top=0 retr=0 del=0/5");
  EXPECT_EQ(Stored().size(), mails.size());

  // One new message: the record of server ids knows the others (one header is read to
  // check that it still speaks of the same messages), only the new message is fetched.
  Seed({{"追加のお知らせ", "山田 太郎", "taro@example.jp", "<m9@example.jp>", "追加です。\n"}});
  EXPECT_EQ(Counts(GatewayRun()), "top=1 retr=1 del=0/6");
  EXPECT_EQ(Stored().size(), mails.size() + 1);
}

TEST_F(DovecotRunTest, KeepPeriodDeletesOnlyExpiredServerCopies) {
  auto mails = SampleMail();
  mails.resize(3);
  Seed(mails);
  EXPECT_EQ(Counts(GatewayRun()), "top=0 retr=3 del=0/3");
  ASSERT_TRUE(m_admin.WriteValue(m_alice, "Mail\\Keep", std::string("30"))) << m_admin.Error();
  auto stored = Stored();
  ASSERT_EQ(stored.size(), 3u);
  ASSERT_TRUE(m_admin.MoveMessage(m_alice, stored[0].id, res::kFolderDeletePending)) << m_admin.Error();

  // Expiry is checked while the mailbox is walked (through the record of server ids, with
  // no header read but the one that checks the record), and an unchanged mailbox is not
  // walked, so each faked day brings one new message.
  // Day d + 30: every copy is kept; the new one is stored that day.
  Seed({{"新しいメール", "山田 太郎", "taro@example.jp", "<new1@example.jp>", "新着です。\n"}});
  EXPECT_EQ(Counts(GatewayRun({}, "+30d")), "top=1 retr=1 del=0/4");
  EXPECT_EQ(ServerCount(), 4);
  // Day d + 31: the three copies stored on day d go, the one of day d + 30 stays, and the
  // stored copy waiting in the delete folder goes with its server copy.
  Seed({{"もう一通", "山田 太郎", "taro@example.jp", "<new2@example.jp>", "二通目です。\n"}});
  EXPECT_EQ(Counts(GatewayRun({}, "+31d")), "top=1 retr=1 del=3/5");
  EXPECT_EQ(ServerCount(), 2);
  stored = Stored();
  EXPECT_EQ(stored.size(), 4u);
  for (const auto& m : stored) EXPECT_NE(m.folder, res::kFolderDeletePending) << m.subject;
}

}  // namespace
