// The incoming phase through the view (whole runs from the start logic on), against the
// scripted POP3 peer and a private store: what the client sent, what was stored, the
// per-user values left behind, and the walk's ends (unchanged, empty, incomplete, stop).
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/resource.h>

#include <algorithm>
#include <csignal>

#include <ctime>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "pop3/header_fields.h"
#include "res/vordex_texts.h"
#include "store/store.h"
#include "storelib/admin.h"
#include "tests/peer/scripted_peer.h"
#include "tests/view/view_fixture.h"

namespace {

namespace fs = std::filesystem;

// A message as the server holds it (CR LF line ends, not yet dot-stuffed).
struct Mail {
  std::string header;  // with its blank line
  std::string body;
  std::string Text() const { return header + body; }
};

Mail MakeMail(const std::string& id, const std::string& subject, const std::string& body) {
  std::string header = "From: sender@example.jp\r\nSubject: " + subject + "\r\n";
  if (!id.empty()) header += "Message-Id: " + id + "\r\n";
  header += "Date: Wed, 05 Dec 2001 10:20:30 +0900\r\n\r\n";
  return {header, body};
}

std::string Stuff(const std::string& text) {
  std::string out;
  bool lineStart = true;
  for (char c : text) {
    if (lineStart && c == '.') out += '.';
    out += c;
    lineStart = c == '\n';
  }
  return out;
}

// Scripts for the peer.
vtest::ScriptedPeer& Login(vtest::ScriptedPeer& p) {
  return p.Send("+OK ready\r\n").ExpectLine("USER alice").Send("+OK\r\n").ExpectLine("PASS secret").Send("+OK in\r\n");
}
vtest::ScriptedPeer& Top(vtest::ScriptedPeer& p, int n, const Mail& m) {
  return p.ExpectLine("TOP " + std::to_string(n) + " 0").Send("+OK\r\n" + Stuff(m.header) + ".\r\n");
}
vtest::ScriptedPeer& Retr(vtest::ScriptedPeer& p, int n, const Mail& m) {
  return p.ExpectLine("RETR " + std::to_string(n)).Send("+OK\r\n" + Stuff(m.Text()) + ".\r\n");
}
// A server that lists no capabilities: the walk reads every header, one by one.
constexpr char kNoCapa[] = "-ERR unknown command\r\n";
vtest::ScriptedPeer& Quit(vtest::ScriptedPeer& p) { return p.ExpectLine("QUIT").Send("+OK bye\r\n"); }

class IncomingPhaseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/vordex-incoming-test-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    m_dir = pattern;
    m_store = m_dir + "/store.db";
    setenv("VORDEX_STORE_KEY_FILE", (m_dir + "/store.key").c_str(), 1);
    unsetenv("TMPDIR");
    setenv("TMP", m_dir.c_str(), 1);  // the message files go here, so leftovers show
    ASSERT_TRUE(m_admin.Open(m_store)) << m_admin.Error();
    ASSERT_TRUE(m_admin.AddPrincipal(m_alice)) << m_admin.Error();
    ASSERT_TRUE(m_admin.AddPrincipal(m_board)) << m_admin.Error();
  }
  void TearDown() override {
    unsetenv("TMP");
    fs::remove_all(m_dir);
  }

  // A fresh store for the next row of a table.
  void Reset() {
    TearDown();
    SetUp();
  }

  void Account(const storelib::Principal& who, const std::string& server, const std::string& password = "secret") {
    storelib::AccountChange change;
    change.popUser = "alice";
    change.popServer = server;
    change.password = password;
    ASSERT_TRUE(m_admin.WriteAccount(who, change)) << m_admin.Error();
  }

  struct Result {
    int status = 0;                   // the failure policy's exit status
    std::vector<std::string> failures;  // its lines
    std::vector<std::string> trace;
    std::string state;
    bool Said(const std::string& words) const {
      for (const std::string& line : failures) {
        if (line.find(words) != std::string::npos) return true;
      }
      return false;
    }
  };
  // One whole run for `who`, the peer started first.
  Result RunGateway(vtest::ScriptedPeer& peer, const storelib::Principal& who, bool startPeer = true) {
    if (startPeer) {
      Account(who, peer.HostWithPort());
      peer.Start();
    }
    ViewFixtureOptions options;
    options.storeUrl = m_store;
    options.loginTimeout = 5;
    options.commandTimeout = 2;
    ViewFixture fx(storelib::RunNameOf(who), options);
    Result r;
    EXPECT_TRUE(fx.Start());
    EXPECT_TRUE(fx.PumpUntilExitTimer(20000));
    r.status = fx.View().Failures().ExitStatus();
    r.failures = fx.View().Failures().Lines();
    r.trace = fx.TraceLines();
    r.state = fx.View().m_strState;
    return r;
  }
  Result RunGateway(vtest::ScriptedPeer& peer) { return RunGateway(peer, m_alice); }

  std::optional<std::string> Value(const storelib::Principal& who, const std::string& key) {
    std::optional<std::string> v;
    EXPECT_TRUE(m_admin.ReadValue(who, key, &v)) << m_admin.Error();
    return v;
  }
  void SetValue(const storelib::Principal& who, const std::string& key, std::optional<std::string> v) {
    ASSERT_TRUE(m_admin.WriteValue(who, key, v)) << m_admin.Error();
  }
  std::vector<storelib::MessageData> Stored(const storelib::Principal& who) {
    std::vector<storelib::MessageData> out;
    EXPECT_TRUE(m_admin.ListMessages(who, nullptr, &out)) << m_admin.Error();
    return out;
  }
  // A message already in the store under `id`, stored `daysAgo` days back.
  int64_t Preload(const storelib::Principal& who, const std::string& id, const std::string& folder, int daysAgo) {
    storelib::MessageDraft draft;
    draft.folder = folder;
    draft.to = {"alice@example.jp"};
    draft.subject = "old";
    draft.messageId = id;
    int64_t rowId = 0;
    EXPECT_TRUE(m_admin.Compose(who, draft, &rowId)) << m_admin.Error();
    sqlite3* db = nullptr;
    EXPECT_EQ(sqlite3_open(m_store.c_str(), &db), SQLITE_OK);
    std::string sql = "UPDATE message SET stored_at = stored_at - " + std::to_string(daysAgo * 86400LL) +
                      " WHERE id = " + std::to_string(rowId);
    EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
    return rowId;
  }
  bool NoMessageFilesLeft() {
    for (auto& e : fs::directory_iterator(m_dir)) {
      if (e.path().filename().string().rfind("~Vordex", 0) == 0) return false;
    }
    return true;
  }

  std::string m_dir, m_store;
  storelib::Principal m_alice{storelib::PrincipalKind::kUser, "alice"};
  storelib::Principal m_board{storelib::PrincipalKind::kBoard, "news"};
  storelib::CStoreAdmin m_admin;
};

TEST_F(IncomingPhaseTest, FirstRunStoresNewMessagesUnstuffedAndMarksTheMailboxSeen) {
  const Mail dotted = MakeMail("<m1@x>", "=?ISO-2022-JP?B?GyRCJCIbKEo=?=",
                               "line one\r\n.\r\n.NET\r\n..two\r\n");
  const Mail plain = MakeMail("<m2@x>", "plain", "hello\r\n");
  vtest::ScriptedPeer peer;
  Login(peer).ExpectLine("STAT").Send("+OK 2 300\r\n").ExpectLine("CAPA").Send(kNoCapa);
  Top(peer, 1, dotted);
  Retr(peer, 1, dotted);
  Top(peer, 2, plain);
  Retr(peer, 2, plain);
  Quit(peer);

  Result r = RunGateway(peer);
  ASSERT_TRUE(peer.Finish()) << peer.FailureText();
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(r.failures.empty());
  EXPECT_EQ(r.state, res::kStatusDisconnected);
  auto stored = Stored(m_alice);
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_EQ(stored[0].subject, "\x82\xa0");
  EXPECT_EQ(stored[0].messageId, "<m1@x>");
  EXPECT_EQ(stored[0].from, "sender@example.jp");
  EXPECT_EQ(stored[0].folder, res::kFolderInbox);
  EXPECT_EQ(stored[0].header, dotted.header);
  EXPECT_EQ(stored[0].body, dotted.body);  // the server's doubled stops are undone
  // 10:20 at +0900, in this machine's local time.
  const std::time_t sent = 1007515230;
  std::tm local{};
  localtime_r(&sent, &local);
  EXPECT_EQ(stored[0].date.tm_mday, local.tm_mday);
  EXPECT_EQ(stored[0].date.tm_hour, local.tm_hour);
  EXPECT_EQ(stored[0].date.tm_min, 20);
  EXPECT_EQ(stored[1].body, plain.body);
  EXPECT_EQ(Value(m_alice, "Mail\\LastCount"), "2");
  EXPECT_EQ(Value(m_alice, "Mail\\LastSize"), "300");
  EXPECT_TRUE(NoMessageFilesLeft());
}

TEST_F(IncomingPhaseTest, CountCheckEndsTheWalkBeforeItBegins) {
  const struct {
    const char* name;
    std::optional<std::string> lastCount, lastSize;
    const char* stat;
    const char* wantCount;
    const char* wantSize;
  } cases[] = {
      {"unchanged mailbox", "2", "300", "+OK 2 300\r\n", "2", "300"},
      {"empty mailbox", std::nullopt, std::nullopt, "+OK 0 0\r\n", "0", "0"},
      {"STAT refused", "2", "300", "-ERR later\r\n", "0", "-1"},
  };
  for (const auto& c : cases) {
    SetValue(m_alice, "Mail\\LastCount", c.lastCount);
    SetValue(m_alice, "Mail\\LastSize", c.lastSize);
    vtest::ScriptedPeer peer;
    Login(peer).ExpectLine("STAT").Send(c.stat);
    Quit(peer);
    RunGateway(peer);
    EXPECT_TRUE(peer.Finish()) << c.name << ": " << peer.FailureText();
    EXPECT_EQ(peer.Received(), "USER alice\r\nPASS secret\r\nSTAT\r\nQUIT\r\n") << c.name;
    EXPECT_EQ(Value(m_alice, "Mail\\LastCount"), c.wantCount) << c.name;
    EXPECT_EQ(Value(m_alice, "Mail\\LastSize"), c.wantSize) << c.name;
  }
}

TEST_F(IncomingPhaseTest, StatWithoutASizeWalksEveryTime) {
  const Mail m = MakeMail("<m1@x>", "s", "b\r\n");
  for (int run = 0; run < 2; ++run) {
    vtest::ScriptedPeer peer;
    Login(peer).ExpectLine("STAT").Send("+OK 1\r\n").ExpectLine("CAPA").Send(kNoCapa);
    Top(peer, 1, m);
    if (run == 0) Retr(peer, 1, m);
    Quit(peer);
    RunGateway(peer);
    EXPECT_TRUE(peer.Finish()) << "run " << run << ": " << peer.FailureText();
  }
  EXPECT_EQ(Stored(m_alice).size(), 1u);
}

// A walk that breaks off leaves the mailbox unseen; the next run walks it again and
// stores what the first did not.
TEST_F(IncomingPhaseTest, IncompleteWalkIsWalkedAgainByTheNextRun) {
  const Mail first = MakeMail("<m1@x>", "first", "one\r\n");
  const Mail second = MakeMail("<m2@x>", "second", "two\r\n");
  const struct {
    const char* name;
    std::function<void(vtest::ScriptedPeer&)> breakOff;  // what happens at message 2
  } cases[] = {
      {"TOP refused", [&](auto& p) { p.ExpectLine("TOP 2 0").Send("-ERR busy\r\n"); Quit(p); }},
      {"connection lost in RETR", [&](auto& p) {
         Top(p, 2, second);
         p.ExpectLine("RETR 2").Send("+OK\r\n" + second.header + "tw").Close();
       }},
      {"RETR stalls", [&](auto& p) {
         Top(p, 2, second);
         p.ExpectLine("RETR 2").Send("+OK\r\n" + second.header).Delay(2500);
         Quit(p);
       }},
  };
  for (const auto& c : cases) {
    Reset();
    {
      vtest::ScriptedPeer peer;
      Login(peer).ExpectLine("STAT").Send("+OK 2 300\r\n").ExpectLine("CAPA").Send(kNoCapa);
      Top(peer, 1, first);
      Retr(peer, 1, first);
      c.breakOff(peer);
      RunGateway(peer);
      EXPECT_TRUE(peer.Finish()) << c.name << ": " << peer.FailureText();
      auto stored = Stored(m_alice);
      ASSERT_EQ(stored.size(), 1u) << c.name << ": a cut-off message was stored";
      EXPECT_EQ(Value(m_alice, "Mail\\LastCount"), "-1") << c.name;
      EXPECT_TRUE(NoMessageFilesLeft()) << c.name;
    }
    vtest::ScriptedPeer again;
    Login(again).ExpectLine("STAT").Send("+OK 2 300\r\n").ExpectLine("CAPA").Send(kNoCapa);
    Top(again, 1, first);  // found: not fetched again
    Top(again, 2, second);
    Retr(again, 2, second);
    Quit(again);
    RunGateway(again);
    EXPECT_TRUE(again.Finish()) << c.name << ": " << again.FailureText();
    auto stored = Stored(m_alice);
    ASSERT_EQ(stored.size(), 2u) << c.name;
    EXPECT_EQ(stored[1].body, second.body) << c.name;
    EXPECT_EQ(Value(m_alice, "Mail\\LastCount"), "2") << c.name;
  }
}

TEST_F(IncomingPhaseTest, MessagesWithoutMessageIdAreEachStoredOnceUnderAHeaderKey) {
  const Mail a = MakeMail("", "first without id", "a\r\n");
  const Mail b = MakeMail("", "second without id", "b\r\n");
  vtest::ScriptedPeer peer;
  Login(peer).ExpectLine("STAT").Send("+OK 2 200\r\n").ExpectLine("CAPA").Send(kNoCapa);
  Top(peer, 1, a);
  Retr(peer, 1, a);
  Top(peer, 2, b);
  Retr(peer, 2, b);
  Quit(peer);
  RunGateway(peer);
  EXPECT_TRUE(peer.Finish()) << peer.FailureText();

  // Recognised again: a later run reads the headers only.
  SetValue(m_alice, "Mail\\LastCount", std::nullopt);
  vtest::ScriptedPeer again;
  Login(again).ExpectLine("STAT").Send("+OK 2 200\r\n").ExpectLine("CAPA").Send(kNoCapa);
  Top(again, 1, a);
  Top(again, 2, b);
  Quit(again);
  RunGateway(again);
  EXPECT_TRUE(again.Finish()) << again.FailureText();

  auto stored = Stored(m_alice);
  ASSERT_EQ(stored.size(), 2u);
  char key[kDerivedIdSize];
  DerivedMessageId(a.header.data(), a.header.size(), key);
  EXPECT_EQ(stored[0].messageId, key);
  EXPECT_NE(stored[0].messageId, stored[1].messageId);
}

TEST_F(IncomingPhaseTest, LongHeaderValuesAreCutAtACharacterBoundary) {
  // 199 bytes of room: "x" and then double-byte characters, so a cut at 199 would split one.
  std::string subject = "x\x1b$B";
  for (int i = 0; i < 150; ++i) subject += "$\"";
  subject += "\x1b(J";
  const Mail m = MakeMail("<long@x>", subject, "b\r\n");
  vtest::ScriptedPeer peer;
  Login(peer).ExpectLine("STAT").Send("+OK 1 900\r\n").ExpectLine("CAPA").Send(kNoCapa);
  Top(peer, 1, m);
  Retr(peer, 1, m);
  Quit(peer);
  RunGateway(peer);
  EXPECT_TRUE(peer.Finish()) << peer.FailureText();
  auto stored = Stored(m_alice);
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].subject.size(), 1u + 2 * 99);
  EXPECT_EQ(stored[0].subject.substr(stored[0].subject.size() - 2), "\x82\xa0");
}

TEST_F(IncomingPhaseTest, LargeMessageKeepsTheFirstChunksAndAtMost32767BodyBytes) {
  std::string body;
  while (body.size() < 70000) body += "0123456789abcdefghijklmnopqrstuvwxyz0123456789abcdefghijklmnopqrstuvwxyz\r\n";
  const Mail m = MakeMail("<big@x>", "big", body);
  vtest::ScriptedPeer peer;
  Login(peer).ExpectLine("STAT").Send("+OK 1 70200\r\n").ExpectLine("CAPA").Send(kNoCapa);
  Top(peer, 1, m);
  Retr(peer, 1, m);
  Quit(peer);
  RunGateway(peer);
  EXPECT_TRUE(peer.Finish()) << peer.FailureText();
  auto stored = Stored(m_alice);
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].body, body.substr(0, 32767));
}

TEST_F(IncomingPhaseTest, BodyIsTheTextAfterTheHeaderConvertedWithOneCodecPerMessage) {
  const struct {
    const char* name;
    Mail mail;
    std::string body;  // the whole body, or (when ending) how it must end
    bool ending;
  } cases[] = {
      {"no blank line after the header", {"Subject: s\r\nMessage-Id: <c1@x>\r\n", ""}, "", false},
      // A line end closes a run the sender left open; the next line starts outside it.
      {"a line end ends a run of two-byte text and is kept",
       {"Subject: s\r\nMessage-Id: <c2@x>\r\n\r\n", "\x1b$B$\"\r\n$\"\x1b(B\r\n"},
       "\x82\xa0\r\n$\"\r\n", false},
  };
  for (const auto& c : cases) {
    Reset();
    vtest::ScriptedPeer peer;
    Login(peer).ExpectLine("STAT").Send("+OK 1 100\r\n").ExpectLine("CAPA").Send(kNoCapa);
    Top(peer, 1, c.mail);
    Retr(peer, 1, c.mail);
    Quit(peer);
    RunGateway(peer);
    EXPECT_TRUE(peer.Finish()) << c.name << ": " << peer.FailureText();
    auto stored = Stored(m_alice);
    ASSERT_EQ(stored.size(), 1u) << c.name;
    if (c.ending) {
      EXPECT_TRUE(stored[0].body.ends_with(c.body)) << c.name << ": " << stored[0].body;
    } else {
      EXPECT_EQ(stored[0].body, c.body) << c.name;
    }
  }
}

struct KeepCase {
  const char* name;
  bool board;
  std::optional<std::string> keep;
  int daysAgo;
  const char* folder;
  const char* deleReply;  // null: no DELE expected
  bool storedCopyStays;
};

TEST_F(IncomingPhaseTest, KeepPeriodDeletesExpiredServerCopies) {
  const KeepCase cases[] = {
      {"user without keep", false, std::nullopt, 400, res::kFolderInbox, nullptr, true},
      {"board without keep, day d + 30", true, std::nullopt, 30, res::kFolderInbox, nullptr, true},
      {"board without keep, day d + 31", true, std::nullopt, 31, res::kFolderInbox, "+OK\r\n", true},
      {"keep 0 switches it off", true, "0", 400, res::kFolderInbox, nullptr, true},
      {"keep -5 switches it off", false, "-5", 400, res::kFolderInbox, nullptr, true},
      {"keep 30, day d + 30", false, "30", 30, res::kFolderInbox, nullptr, true},
      {"keep 30, day d + 31", false, "30", 31, res::kFolderInbox, "+OK\r\n", true},
      {"delete folder goes too", false, "30", 31, res::kFolderDeletePending, "+OK\r\n", false},
      {"DELE refused leaves it", false, "30", 31, res::kFolderDeletePending, "-ERR locked\r\n", true},
  };
  const Mail m = MakeMail("<kept@x>", "s", "b\r\n");
  for (const auto& c : cases) {
    Reset();
    const storelib::Principal& who = c.board ? m_board : m_alice;
    SetValue(who, "Mail\\Keep", c.keep);
    Preload(who, "<kept@x>", c.folder, c.daysAgo);
    vtest::ScriptedPeer peer;
    Login(peer).ExpectLine("STAT").Send("+OK 1 100\r\n").ExpectLine("CAPA").Send(kNoCapa);
    Top(peer, 1, m);
    const bool deleted = c.deleReply && std::string(c.deleReply).starts_with("+OK");
    if (c.deleReply) peer.ExpectLine("DELE 1").Send(c.deleReply);
    if (deleted) peer.ExpectLine("STAT").Send("+OK 0 0\r\n");  // what is left after the DELE
    Quit(peer);
    const Result r = RunGateway(peer, who);
    EXPECT_TRUE(peer.Finish()) << c.name << ": " << peer.FailureText();
    EXPECT_EQ(peer.Received().find("RETR"), std::string::npos) << c.name;
    EXPECT_EQ(Stored(who).size(), c.storedCopyStays ? 1u : 0u) << c.name;
    EXPECT_EQ(Value(who, "Mail\\LastCount"), deleted ? "0" : "1") << c.name;
    // A refused DELE is told, and the walk still counts as whole.
    EXPECT_EQ(r.status, c.deleReply && !deleted ? 6 : 0) << c.name;
    if (c.deleReply && !deleted) {
      EXPECT_TRUE(r.Said("DELE 1 refused: -ERR locked")) << c.name;
    }
  }
}

TEST_F(IncomingPhaseTest, StopRequestEndsTheWalkAfterTheCurrentMessage) {
  const Mail first = MakeMail("<m1@x>", "first", "one\r\n");
  vtest::ScriptedPeer peer;
  Login(peer).ExpectLine("STAT").Send("+OK 2 300\r\n").ExpectLine("CAPA").Send(kNoCapa);
  Top(peer, 1, first);
  peer.ExpectLine("RETR 1").Delay(300).Send("+OK\r\n" + Stuff(first.Text()) + ".\r\n");
  Quit(peer);
  Account(m_alice, peer.HostWithPort());
  peer.Start();
  // Asked from outside, as `vordexctl stop` does, while message 1 is on its way.
  std::thread stopper([&] {
    const std::string upTo = "USER alice\r\nPASS secret\r\nSTAT\r\nCAPA\r\nTOP 1 0\r\nRETR 1\r\n";
    if (!peer.WaitReceived(upTo.size(), 10000)) return;
    storelib::CStoreAdmin other;
    if (other.Open(m_store)) other.RequestStop(m_alice);
  });
  RunGateway(peer, m_alice, false);
  stopper.join();
  EXPECT_TRUE(peer.Finish()) << peer.FailureText();
  EXPECT_EQ(peer.Received().find("TOP 2"), std::string::npos);
  EXPECT_EQ(Stored(m_alice).size(), 1u);
  EXPECT_EQ(Value(m_alice, "Mail\\LastCount"), "-1");
}

TEST_F(IncomingPhaseTest, MessageFileFallsBackFromAnUnusableTmpdir) {
  setenv("TMPDIR", (m_dir + "/missing").c_str(), 1);
  const Mail m = MakeMail("<m1@x>", "s", "body\r\n");
  vtest::ScriptedPeer peer;
  Login(peer).ExpectLine("STAT").Send("+OK 1 100\r\n").ExpectLine("CAPA").Send(kNoCapa);
  Top(peer, 1, m);
  Retr(peer, 1, m);
  Quit(peer);
  RunGateway(peer);
  unsetenv("TMPDIR");
  EXPECT_TRUE(peer.Finish()) << peer.FailureText();
  auto stored = Stored(m_alice);
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].body, m.body);
  EXPECT_TRUE(NoMessageFilesLeft());
}

TEST_F(IncomingPhaseTest, ReceiveCommandAfterThePhaseEndedDoesNothing) {
  vtest::ScriptedPeer peer;
  Login(peer).ExpectLine("STAT").Send("+OK 0 0\r\n");
  Quit(peer);
  Account(m_alice, peer.HostWithPort());
  peer.Start();
  ViewFixtureOptions options;
  options.storeUrl = m_store;
  options.exitDelayMs = 5000;  // keep the view up after the phase
  ViewFixture fx("alice", options);
  ASSERT_TRUE(fx.Start());
  ASSERT_TRUE(fx.PumpUntilExitTimer(20000));
  ASSERT_EQ(fx.View().m_pPop3, nullptr);
  for (tk::UINT id : {ID_POP3_RECEIVE, ID_POP3_COUNT, ID_POP_MESSAGE_SEND, ID_POP_TEXT_SEND}) fx.Post(id);
  fx.PumpUntil([] { return false; }, 200);
  EXPECT_TRUE(peer.Finish()) << peer.FailureText();
  EXPECT_EQ(peer.Connections(), 1u);
  EXPECT_TRUE(Stored(m_alice).empty());
}

TEST_F(IncomingPhaseTest, LoginFailuresEndTheRun) {
  {
    vtest::ScriptedPeer peer;
    peer.Send("+OK\r\n").ExpectLine("USER alice").Send("+OK\r\n").ExpectLine("PASS secret").Send("-ERR wrong\r\n");
    Result r = RunGateway(peer);
    EXPECT_TRUE(peer.Finish()) << peer.FailureText();
    EXPECT_EQ(r.status, kExitServerUnusable);
    EXPECT_EQ(r.failures, std::vector<std::string>{"vordex: alice: POP3 " + peer.HostWithPort() +
                                                   ": log-in refused: -ERR wrong"});
    EXPECT_EQ(r.state, res::kStatusUserOk);
    EXPECT_EQ(r.status, 5);
    EXPECT_TRUE(r.Said(": log-in refused: -ERR wrong")) << testing::PrintToString(r.failures);
    for (const std::string& line : r.failures) EXPECT_EQ(line.find("secret"), std::string::npos) << line;
  }
  {
    // A peer that has gone away: nothing listens on its port any more.
    std::string host;
    {
      vtest::ScriptedPeer gone;
      host = gone.HostWithPort();
    }
    vtest::ScriptedPeer unused;
    Account(m_alice, host);
    Result r = RunGateway(unused, m_alice, false);
    EXPECT_EQ(r.status, kExitServerUnusable);
    EXPECT_EQ(r.failures, std::vector<std::string>{"vordex: alice: POP3 " + host +
                                                   ": connect failed: Connection refused"});
    EXPECT_EQ(r.state, res::kStatusConnecting);
    EXPECT_EQ(r.status, 5);
    EXPECT_TRUE(r.Said("POP3 " + host + ": connect failed: Connection refused")) << testing::PrintToString(r.failures);
  }
}

// A message that fails on its own (the server refuses its TOP or RETR, or its spool does
// not fit) is skipped and named; the walk goes on, the mailbox stays unseen, and the next
// run stores it.
TEST_F(IncomingPhaseTest, MessageThatFailsOnItsOwnIsSkippedNamedAndTriedAgainNextRun) {
  const Mail one = MakeMail("<m1@x>", "one", "first\r\n");
  const Mail three = MakeMail("<m3@x>", "three", "third\r\n");
  Mail two = MakeMail("<m2@x>", "two", "second\r\n");
  const struct {
    const char* name;
    // Message 2 has an 800 KB header line (within the bound that STAT's size sets), past a
    // 640 KB file size limit; the limit holds for the store's files too, whose log takes
    // a few hundred KB by then.
    bool bigHeader;
    std::function<void(vtest::ScriptedPeer&, const Mail&)> second;
    const char* words;
  } cases[] = {
      {"TOP refused", false, [](auto& p, const Mail&) { p.ExpectLine("TOP 2 0").Send("-ERR Message 2 expunged\r\n"); },
       ": message refused at TOP 2: -ERR Message 2 expunged (tried again next run)"},
      {"RETR refused", false,
       [](auto& p, const Mail& m) { Top(p, 2, m).ExpectLine("RETR 2").Send("-ERR virus found\r\n"); },
       ": message <m2@x> \"two\" refused at RETR 2: -ERR virus found (tried again next run)"},
      {"no room to spool it", true, [](auto& p, const Mail& m) { Retr(Top(p, 2, m), 2, m); },
       ": message <m2@x> \"two\" refused at RETR 2: it could not be written to a temporary file: File too large"},
  };
  for (const auto& c : cases) {
    Reset();
    Mail second = two;
    if (c.bigHeader) second.header.insert(second.header.size() - 2, "X-Long: " + std::string(800 * 1024, 'h') + "\r\n");
    rlimit saved{};
    getrlimit(RLIMIT_FSIZE, &saved);
    {
      vtest::ScriptedPeer peer;
      Login(peer).ExpectLine("STAT").Send("+OK 3 400000\r\n").ExpectLine("CAPA").Send(kNoCapa);
      Retr(Top(peer, 1, one), 1, one);
      c.second(peer, second);
      Retr(Top(peer, 3, three), 3, three);
      Quit(peer);
      if (c.bigHeader) {
        std::signal(SIGXFSZ, SIG_IGN);
        rlimit small = saved;
        small.rlim_cur = 640 * 1024;
        setrlimit(RLIMIT_FSIZE, &small);
      }
      const Result r = RunGateway(peer);
      setrlimit(RLIMIT_FSIZE, &saved);
      EXPECT_TRUE(peer.Finish()) << c.name << ": " << peer.FailureText();
      EXPECT_EQ(r.status, 6) << c.name;
      EXPECT_TRUE(r.Said(c.words)) << c.name << ": " << testing::PrintToString(r.failures);
      auto stored = Stored(m_alice);
      ASSERT_EQ(stored.size(), 2u) << c.name;
      EXPECT_EQ(stored[1].messageId, "<m3@x>") << c.name << ": the walk went on";
      EXPECT_EQ(Value(m_alice, "Mail\\LastCount"), "-1") << c.name << ": the mailbox stays unseen";
    }
    vtest::ScriptedPeer again;
    Login(again).ExpectLine("STAT").Send("+OK 3 400000\r\n").ExpectLine("CAPA").Send(kNoCapa);
    Top(again, 1, one);
    Retr(Top(again, 2, second), 2, second);
    Top(again, 3, three);
    Quit(again);
    const Result r = RunGateway(again);
    EXPECT_TRUE(again.Finish()) << c.name << ": " << again.FailureText();
    EXPECT_EQ(r.status, 0) << c.name;
    ASSERT_EQ(Stored(m_alice).size(), 3u) << c.name;
    EXPECT_EQ(Value(m_alice, "Mail\\LastCount"), "3") << c.name;
  }
}

// The count and size saved after a walk that deleted are what the mailbox holds once the
// DELEs are carried out (a second STAT in the same session), so that a new message of the
// size of one deleted is still seen as new by the next run.
TEST_F(IncomingPhaseTest, SavedCountIsWhatTheMailboxHoldsAfterItsDeletions) {
  const Mail old = MakeMail("<old@x>", "old", "b\r\n");
  const Mail kept = MakeMail("<kept@x>", "kept", "b\r\n");
  const Mail fresh = MakeMail("<new@x>", "new", "b\r\n");
  const struct {
    const char* name;
    const char* secondStat;
    const char* count;
    const char* size;
  } cases[] = {
      {"the server leaves out what was deleted", "+OK 1 50\r\n", "1", "50"},
      {"a count that does not fit: unseen", "+OK 2 100\r\n", "-1", "-1"},
      {"second STAT refused: unseen", "-ERR later\r\n", "-1", "-1"},
  };
  for (const auto& c : cases) {
    Reset();
    SetValue(m_alice, "Mail\\Keep", std::string("30"));
    Preload(m_alice, "<old@x>", res::kFolderInbox, 40);
    Preload(m_alice, "<kept@x>", res::kFolderInbox, 1);
    vtest::ScriptedPeer peer;
    Login(peer).ExpectLine("STAT").Send("+OK 2 100\r\n").ExpectLine("CAPA").Send(kNoCapa);
    Top(peer, 1, old).ExpectLine("DELE 1").Send("+OK\r\n");
    Top(peer, 2, kept).ExpectLine("STAT").Send(c.secondStat);
    Quit(peer);
    RunGateway(peer);
    EXPECT_TRUE(peer.Finish()) << c.name << ": " << peer.FailureText();
    EXPECT_EQ(Value(m_alice, "Mail\\LastCount"), c.count) << c.name;
    EXPECT_EQ(Value(m_alice, "Mail\\LastSize"), c.size) << c.name;
  }
  // A new message of the deleted one's size: as many messages and bytes as before the
  // deletion, and still walked.
  vtest::ScriptedPeer next;
  Login(next).ExpectLine("STAT").Send("+OK 2 100\r\n").ExpectLine("CAPA").Send(kNoCapa);
  Top(next, 1, kept);
  Retr(Top(next, 2, fresh), 2, fresh);
  Quit(next);
  RunGateway(next);
  EXPECT_TRUE(next.Finish()) << next.FailureText();
  EXPECT_EQ(Stored(m_alice).size(), 3u);
}

// Message-Ids longer than the record's room, equal in all the bytes it holds, are keyed by
// a digest of the whole id: two messages, each found again. A copy stored earlier under
// the cut id is found too, not fetched a second time.
TEST_F(IncomingPhaseTest, LongMessageIdsEqualInTheirFirstBytesStayTwoMessages) {
  const std::string common = "<" + std::string(300, 'a');
  const Mail a = MakeMail(common + "1@x>", "first", "one\r\n");
  const Mail b = MakeMail(common + "2@x>", "second", "two\r\n");
  vtest::ScriptedPeer peer;
  Login(peer).ExpectLine("STAT").Send("+OK 2 900\r\n").ExpectLine("CAPA").Send(kNoCapa);
  Retr(Top(peer, 1, a), 1, a);
  Retr(Top(peer, 2, b), 2, b);
  Quit(peer);
  RunGateway(peer);
  EXPECT_TRUE(peer.Finish()) << peer.FailureText();
  auto stored = Stored(m_alice);
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_NE(stored[0].messageId, stored[1].messageId);
  EXPECT_TRUE(stored[0].messageId.ends_with("@vordex.invalid>")) << stored[0].messageId;

  Preload(m_alice, (common + "3@x>").substr(0, 263), res::kFolderInbox, 1);  // stored under the cut id
  const Mail c = MakeMail(common + "3@x>", "third", "three\r\n");
  SetValue(m_alice, "Mail\\LastCount", std::nullopt);
  vtest::ScriptedPeer again;
  Login(again).ExpectLine("STAT").Send("+OK 3 900\r\n").ExpectLine("CAPA").Send(kNoCapa);
  Top(again, 1, a);
  Top(again, 2, b);
  Top(again, 3, c);
  Quit(again);
  RunGateway(again);
  EXPECT_TRUE(again.Finish()) << again.FailureText();
  EXPECT_EQ(Stored(m_alice).size(), 3u);
}

// A STAT count of 2^31 or more is no count: told, nothing walked. INT_MAX itself is a
// count the walk and its progress line can hold.
TEST_F(IncomingPhaseTest, StatCountBeyondIntIsRefusedAndIntMaxIsHeld) {
  {
    vtest::ScriptedPeer peer;
    Login(peer).ExpectLine("STAT").Send("+OK 2147483648 100\r\n");
    Quit(peer);
    const Result r = RunGateway(peer);
    EXPECT_TRUE(peer.Finish()) << peer.FailureText();
    EXPECT_EQ(r.status, 6);
    EXPECT_TRUE(r.Said("STAT refused: no usable count in +OK 2147483648 100")) << testing::PrintToString(r.failures);
  }
  vtest::ScriptedPeer peer;
  Login(peer).ExpectLine("STAT").Send("+OK 2147483647 100\r\n").ExpectLine("CAPA").Send(kNoCapa).ExpectLine("TOP 1 0").Close();
  const Result r = RunGateway(peer);
  EXPECT_TRUE(peer.Finish()) << peer.FailureText();
  EXPECT_TRUE(r.Said("connection lost during TOP 1")) << testing::PrintToString(r.failures);
}

// Removals of stored copies in the delete folder that a session did not see through (its
// QUIT not acknowledged, or the run killed between QUIT and the removals) are kept in the
// store before QUIT; the next whole walk removes those whose server copies are gone and
// keeps those the server still holds.
TEST_F(IncomingPhaseTest, PendingRemovalsAreKeptBeforeQuitAndSettledByTheNextWholeWalk) {
  const Mail old = MakeMail("<old@x>", "old", "b\r\n");
  const Mail kept = MakeMail("<kept@x>", "kept", "b\r\n");
  SetValue(m_alice, "Mail\\Keep", std::string("30"));
  Preload(m_alice, "<old@x>", res::kFolderDeletePending, 40);
  Preload(m_alice, "<kept@x>", res::kFolderDeletePending, 1);
  {
    vtest::ScriptedPeer peer;
    Login(peer).ExpectLine("STAT").Send("+OK 2 100\r\n").ExpectLine("CAPA").Send(kNoCapa);
    Top(peer, 1, old).ExpectLine("DELE 1").Send("+OK\r\n");
    Top(peer, 2, kept).ExpectLine("STAT").Send("+OK 1 50\r\n");
    peer.ExpectLine("QUIT").Send("-ERR not now\r\n");
    RunGateway(peer);
    EXPECT_TRUE(peer.Finish()) << peer.FailureText();
  }
  EXPECT_EQ(Stored(m_alice).size(), 2u) << "QUIT not acknowledged: both copies stay";
  EXPECT_EQ(Value(m_alice, "Mail\\PendingRemovals"), "3c6f6c6440783e");  // <old@x>, in hexadecimal

  const struct {
    const char* name;
    bool serverStillHasIt;
    size_t stored;  // stored copies afterwards
  } cases[] = {{"the server kept its copy", true, 2}, {"the server copy is gone", false, 1}};
  for (const auto& c : cases) {
    vtest::ScriptedPeer peer;
    SetValue(m_alice, "Mail\\LastCount", std::nullopt);
    if (c.serverStillHasIt) {
      // Still there, and expired: deleted again, and this time QUIT is acknowledged.
      Login(peer).ExpectLine("STAT").Send("+OK 2 100\r\n").ExpectLine("CAPA").Send(kNoCapa);
      Top(peer, 1, old).ExpectLine("DELE 1").Send("+OK\r\n");
      Top(peer, 2, kept).ExpectLine("STAT").Send("+OK 1 50\r\n");
      Quit(peer);
    } else {
      Login(peer).ExpectLine("STAT").Send("+OK 1 50\r\n").ExpectLine("CAPA").Send(kNoCapa);
      Top(peer, 1, kept);
      Quit(peer);
    }
    RunGateway(peer);
    EXPECT_TRUE(peer.Finish()) << c.name << ": " << peer.FailureText();
    EXPECT_EQ(Value(m_alice, "Mail\\PendingRemovals"), std::nullopt) << c.name;
    auto stored = Stored(m_alice);
    ASSERT_EQ(stored.size(), 1u) << c.name;
    EXPECT_EQ(stored[0].messageId, "<kept@x>") << c.name;
    // The first row deleted <old@x>; put it back for the second.
    if (c.serverStillHasIt) {
      Preload(m_alice, "<old@x>", res::kFolderDeletePending, 40);
      SetValue(m_alice, "Mail\\PendingRemovals", std::string("3c6f6c6440783e"));
    }
  }
}

// A message deleted from the store (by vordexctl delete, or by the groupware) while its
// server copy stays is known by its deleted key: not fetched again, and its server copy is
// still deleted when the keep period is over; then the key goes.
TEST_F(IncomingPhaseTest, MessageDeletedFromTheStoreIsNotFetchedAgain) {
  const Mail m = MakeMail("<taken@x>", "taken", "b\r\n");
  const int64_t row = Preload(m_alice, "<taken@x>", res::kFolderInbox, 40);
  ASSERT_TRUE(m_admin.DeleteMessage(m_alice, row)) << m_admin.Error();
  {
    vtest::ScriptedPeer peer;  // no keep period: the server copy stays
    Login(peer).ExpectLine("STAT").Send("+OK 1 50\r\n").ExpectLine("CAPA").Send(kNoCapa);
    Top(peer, 1, m);
    Quit(peer);
    RunGateway(peer);
    EXPECT_TRUE(peer.Finish()) << peer.FailureText();
    EXPECT_TRUE(Stored(m_alice).empty()) << "it came back";
  }
  SetValue(m_alice, "Mail\\Keep", std::string("30"));
  SetValue(m_alice, "Mail\\LastCount", std::nullopt);
  {
    vtest::ScriptedPeer peer;  // 40 days on: deleted on the server
    Login(peer).ExpectLine("STAT").Send("+OK 1 50\r\n").ExpectLine("CAPA").Send(kNoCapa);
    Top(peer, 1, m).ExpectLine("DELE 1").Send("+OK\r\n").ExpectLine("STAT").Send("+OK 0 0\r\n");
    Quit(peer);
    RunGateway(peer);
    EXPECT_TRUE(peer.Finish()) << peer.FailureText();
  }
  // The key is gone with the server copy: the same message offered again is new.
  SetValue(m_alice, "Mail\\LastCount", std::nullopt);
  vtest::ScriptedPeer again;
  Login(again).ExpectLine("STAT").Send("+OK 1 50\r\n").ExpectLine("CAPA").Send(kNoCapa);
  Retr(Top(again, 1, m), 1, m);
  Quit(again);
  RunGateway(again);
  EXPECT_TRUE(again.Finish()) << again.FailureText();
  EXPECT_EQ(Stored(m_alice).size(), 1u);
}

}  // namespace

// --- The walk through the record of server ids (the server lists UIDL) ---

// CAPA listing UIDL (and `more`), then the UIDL listing of these ids, numbered from 1.
vtest::ScriptedPeer& Uids(vtest::ScriptedPeer& p, const std::vector<std::string>& uids, const std::string& more = "") {
  std::string listing = "+OK\r\n";
  for (size_t i = 0; i < uids.size(); ++i) listing += std::to_string(i + 1) + " " + uids[i] + "\r\n";
  return p.ExpectLine("CAPA").Send("+OK\r\nTOP\r\nUIDL\r\n" + more + "USER\r\n.\r\n").ExpectLine("UIDL").Send(listing + ".\r\n");
}

class UidWalkTest : public IncomingPhaseTest {
 protected:
  // The record of server ids of alice, "uid=key" sorted by uid.
  std::vector<std::string> Record() {
    std::vector<std::string> rows;
    sqlite3* db = nullptr;
    EXPECT_EQ(sqlite3_open(m_store.c_str(), &db), SQLITE_OK);
    sqlite3_stmt* q = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db, "SELECT uid, message_id FROM server_uid WHERE run_name = CAST('alice' AS BLOB) ORDER BY uid",
                                 -1, &q, nullptr),
              SQLITE_OK);
    while (sqlite3_step(q) == SQLITE_ROW) {
      rows.push_back(std::string(reinterpret_cast<const char*>(sqlite3_column_blob(q, 0)), sqlite3_column_bytes(q, 0)) +
                     "=" +
                     std::string(reinterpret_cast<const char*>(sqlite3_column_blob(q, 1)), sqlite3_column_bytes(q, 1)));
    }
    sqlite3_finalize(q);
    sqlite3_close(db);
    return rows;
  }
  std::vector<std::string> StoredIds() {
    std::vector<std::string> ids;
    for (const auto& m : Stored(m_alice)) ids.push_back(m.messageId);
    return ids;
  }
  // Moves alice's stored copies `days` days into the past.
  void Age(int days) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(m_store.c_str(), &db), SQLITE_OK);
    const std::string sql = "UPDATE message SET stored_at = stored_at - " + std::to_string(days * 86400LL);
    EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
  }
  using Strings = std::vector<std::string>;
};

// The first run reads every message with RETR alone and records its uid; a run with one
// new message reads one header (the record's check) and that message; a run after the
// server lost a message reads no message at all and drops the lost uid.
TEST_F(UidWalkTest, RecordSparesEveryHeaderAcrossRuns) {
  const Mail a = MakeMail("<a@x>", "a", "one\r\n"), b = MakeMail("<b@x>", "b", "two\r\n"),
             c = MakeMail("<c@x>", "c", "three\r\n");
  {
    vtest::ScriptedPeer peer;
    Uids(Login(peer).ExpectLine("STAT").Send("+OK 2 200\r\n"), {"ua", "ub"});
    Quit(Retr(Retr(peer, 1, a), 2, b));
    const Result r = RunGateway(peer);
    EXPECT_TRUE(peer.Finish()) << peer.FailureText();
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(peer.Received().find("TOP"), std::string::npos);
    EXPECT_EQ(StoredIds(), (Strings{"<a@x>", "<b@x>"}));
    EXPECT_EQ(Stored(m_alice)[0].header, a.header);
    EXPECT_EQ(Stored(m_alice)[1].body, b.body);
    EXPECT_EQ(Record(), (Strings{"ua=<a@x>", "ub=<b@x>"}));
    EXPECT_EQ(Value(m_alice, "Mail\\LastCount"), "2");
  }
  {
    vtest::ScriptedPeer peer;
    Uids(Login(peer).ExpectLine("STAT").Send("+OK 3 300\r\n"), {"ua", "ub", "uc"});
    Quit(Retr(Top(peer, 2, b), 3, c));
    RunGateway(peer);
    EXPECT_TRUE(peer.Finish()) << peer.FailureText();
    EXPECT_EQ(StoredIds(), (Strings{"<a@x>", "<b@x>", "<c@x>"}));
    EXPECT_EQ(Record(), (Strings{"ua=<a@x>", "ub=<b@x>", "uc=<c@x>"}));
  }
  {
    vtest::ScriptedPeer peer;
    Uids(Login(peer).ExpectLine("STAT").Send("+OK 2 200\r\n"), {"ub", "uc"});
    Quit(Top(peer, 2, c));
    RunGateway(peer);
    EXPECT_TRUE(peer.Finish()) << peer.FailureText();
    EXPECT_EQ(peer.Received().find("RETR"), std::string::npos);
    EXPECT_EQ(StoredIds().size(), 3u) << "the stored copy of a lost message stays";
    EXPECT_EQ(Record(), (Strings{"ub=<b@x>", "uc=<c@x>"}));
    EXPECT_EQ(Value(m_alice, "Mail\\LastCount"), "2");
  }
}

// A server that hands an id out again (here: message numbers as ids) makes the record
// disagree with it: the check finds another message under the id, the record is built
// anew, and the new message is fetched, not taken for the stored one. A server without
// UIDL is walked header by header, with no record.
TEST_F(UidWalkTest, RecordThatDisagreesOrNoUidlFallsBackToReadingMessages) {
  const Mail a = MakeMail("<a@x>", "a", "one\r\n"), z = MakeMail("<z@x>", "z", "last\r\n");
  {
    vtest::ScriptedPeer peer;
    Quit(Retr(Uids(Login(peer).ExpectLine("STAT").Send("+OK 1 100\r\n"), {"1"}), 1, a));
    RunGateway(peer);
    EXPECT_TRUE(peer.Finish()) << peer.FailureText();
    EXPECT_EQ(Record(), (Strings{"1=<a@x>"}));
  }
  {
    vtest::ScriptedPeer peer;
    Quit(Retr(Top(Uids(Login(peer).ExpectLine("STAT").Send("+OK 1 90\r\n"), {"1"}), 1, z), 1, z));
    RunGateway(peer);
    EXPECT_TRUE(peer.Finish()) << peer.FailureText();
    EXPECT_EQ(StoredIds(), (Strings{"<a@x>", "<z@x>"}));
    EXPECT_EQ(Record(), (Strings{"1=<z@x>"}));
  }
  Reset();
  vtest::ScriptedPeer peer;
  Login(peer).ExpectLine("STAT").Send("+OK 1 100\r\n").ExpectLine("CAPA").Send("+OK\r\nTOP\r\nUSER\r\n.\r\n");
  Quit(Retr(Top(peer, 1, a), 1, a));
  RunGateway(peer);
  EXPECT_TRUE(peer.Finish()) << peer.FailureText();
  EXPECT_EQ(StoredIds(), (Strings{"<a@x>"}));
  EXPECT_TRUE(Record().empty());
}

// A listing that gives one uid to two messages is of no use: the walk reads every header,
// as without UIDL, and records nothing.
TEST_F(UidWalkTest, ListingWithAUidTwiceIsWalkedHeaderByHeader) {
  const Mail a = MakeMail("<a@x>", "a", "one\r\n"), b = MakeMail("<b@x>", "b", "two\r\n"),
             c = MakeMail("<c@x>", "c", "three\r\n");
  vtest::ScriptedPeer peer;
  Uids(Login(peer).ExpectLine("STAT").Send("+OK 3 300\r\n"), {"ua", "ub", "ua"});
  Quit(Retr(Top(Retr(Top(Retr(Top(peer, 1, a), 1, a), 2, b), 2, b), 3, c), 3, c));
  const Result r = RunGateway(peer);
  EXPECT_TRUE(peer.Finish()) << peer.FailureText();
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(StoredIds(), (Strings{"<a@x>", "<b@x>", "<c@x>"}));
  EXPECT_TRUE(Record().empty());
}

// The keep period through the record: an expired stored copy's server copy is deleted
// without its header being read (but for the record's check), and a stored copy in the
// delete folder goes with it once QUIT is acknowledged.
TEST_F(UidWalkTest, KeepPeriodDeletesThroughTheRecord) {
  for (const char* folder : {res::kFolderInbox, res::kFolderDeletePending}) {
    Reset();
    const Mail a = MakeMail("<a@x>", "a", "one\r\n"), b = MakeMail("<b@x>", "b", "two\r\n");
    {
      vtest::ScriptedPeer peer;
      Quit(Retr(Retr(Uids(Login(peer).ExpectLine("STAT").Send("+OK 2 200\r\n"), {"ua", "ub"}), 1, a), 2, b));
      RunGateway(peer);
      ASSERT_TRUE(peer.Finish()) << peer.FailureText();
    }
    Age(40);
    SetValue(m_alice, "Mail\\Keep", std::string("30"));
    const auto stored = Stored(m_alice);
    ASSERT_EQ(stored.size(), 2u);
    ASSERT_TRUE(m_admin.MoveMessage(m_alice, stored[0].id, folder)) << m_admin.Error();
    const Mail c = MakeMail("<c@x>", "c", "three\r\n");
    vtest::ScriptedPeer peer;
    Uids(Login(peer).ExpectLine("STAT").Send("+OK 3 300\r\n"), {"ua", "ub", "uc"});
    Top(peer, 2, b).ExpectLine("DELE 1").Send("+OK\r\n").ExpectLine("DELE 2").Send("+OK\r\n");
    Retr(peer, 3, c).ExpectLine("STAT").Send("+OK 1 100\r\n");
    Quit(peer);
    const Result r = RunGateway(peer);
    EXPECT_TRUE(peer.Finish()) << folder << ": " << peer.FailureText();
    EXPECT_EQ(r.status, 0) << testing::PrintToString(r.failures);
    const bool pending = std::string(folder) == res::kFolderDeletePending;
    EXPECT_EQ(StoredIds(), pending ? (Strings{"<b@x>", "<c@x>"}) : (Strings{"<a@x>", "<b@x>", "<c@x>"}));
    EXPECT_EQ(Value(m_alice, "Mail\\LastCount"), "1");
  }
}

// With PIPELINING the RETRs of messages new to the record go ahead of their responses
// (every one of them reaches the server before it answers any); one refused among them is
// skipped and tried again next run; a connection that ends in the middle of the window
// keeps what came whole, and the next run fetches the rest, nothing twice.
TEST_F(UidWalkTest, PipelinedRetrsGoAheadAndAFailureMidWindowLosesNothing) {
  const Mail a = MakeMail("<a@x>", "a", "one\r\n"), b = MakeMail("<b@x>", "b", "two\r\n"),
             c = MakeMail("<c@x>", "c", "three\r\n");
  const auto ok = [](const Mail& m) { return "+OK\r\n" + Stuff(m.Text()) + ".\r\n"; };
  const struct {
    const char* name;
    std::string responses;  // to RETR 1, 2, 3 sent together
    bool closes;
    Strings stored;
    const char* lastCount;
  } cases[] = {
      {"whole", ok(a) + ok(b) + ok(c), false, {"<a@x>", "<b@x>", "<c@x>"}, "3"},
      {"one refused", ok(a) + "-ERR Message 2 expunged\r\n" + ok(c), false, {"<a@x>", "<c@x>"}, "-1"},
      {"cut off in the second", ok(a) + "+OK\r\n" + Stuff(b.header), true, {"<a@x>"}, "-1"},
  };
  for (const auto& cs : cases) {
    Reset();
    vtest::ScriptedPeer peer;
    Uids(Login(peer).ExpectLine("STAT").Send("+OK 3 300\r\n"), {"ua", "ub", "uc"}, "PIPELINING\r\n");
    peer.ExpectBytes("RETR 1\r\nRETR 2\r\nRETR 3\r\n").Send(cs.responses);
    if (cs.closes) {
      peer.Close();
    } else {
      Quit(peer);
    }
    RunGateway(peer);
    EXPECT_TRUE(peer.Finish()) << cs.name << ": " << peer.FailureText();
    EXPECT_EQ(StoredIds(), cs.stored) << cs.name;
    EXPECT_EQ(Value(m_alice, "Mail\\LastCount"), cs.lastCount) << cs.name;
    if (cs.stored.size() == 3) continue;
    // The next run asks only for what is missing, and stores each message once.
    vtest::ScriptedPeer next;
    Uids(Login(next).ExpectLine("STAT").Send("+OK 3 300\r\n"), {"ua", "ub", "uc"}, "PIPELINING\r\n");
    Top(next, cs.stored.size() == 2 ? 3 : 1, cs.stored.size() == 2 ? c : a);
    if (cs.stored.size() == 2) {
      Retr(next, 2, b);
    } else {
      next.ExpectBytes("RETR 2\r\nRETR 3\r\n").Send(ok(b) + ok(c));
    }
    Quit(next);
    RunGateway(next);
    EXPECT_TRUE(next.Finish()) << cs.name << ": " << next.FailureText();
    auto ids = StoredIds();
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids, (Strings{"<a@x>", "<b@x>", "<c@x>"})) << cs.name;
    EXPECT_EQ(Value(m_alice, "Mail\\LastCount"), "3") << cs.name;
  }
}

// Stored copies whose uids the record does not hold (a record built anew, or a server that
// only now lists UIDL) are read with pipelined RETRs; a keep period that has run out for
// them must not send a DELE while RETRs are still in flight, or the DELE would take the next
// RETR's status line for its own and the session would go out of step. The DELEs go once
// the window is empty, and the stored copy in the delete folder goes after QUIT.
TEST_F(UidWalkTest, ExpiredCopiesMetThroughPipelinedRetrsAreDeletedOnceTheWindowIsEmpty) {
  const Mail a = MakeMail("<a@x>", "a", "one\r\n"), b = MakeMail("<b@x>", "b", "two\r\n"),
             c = MakeMail("<c@x>", "c", "three\r\n");
  const auto ok = [](const Mail& m) { return "+OK\r\n" + Stuff(m.Text()) + ".\r\n"; };
  Preload(m_alice, "<a@x>", res::kFolderInbox, 40);
  Preload(m_alice, "<b@x>", res::kFolderDeletePending, 40);
  SetValue(m_alice, "Mail\\Keep", std::string("30"));
  vtest::ScriptedPeer peer;
  Uids(Login(peer).ExpectLine("STAT").Send("+OK 3 300\r\n"), {"ua", "ub", "uc"}, "PIPELINING\r\n");
  peer.ExpectBytes("RETR 1\r\nRETR 2\r\nRETR 3\r\n").Send(ok(a) + ok(b) + ok(c));
  peer.ExpectLine("DELE 1").Send("+OK\r\n").ExpectLine("DELE 2").Send("+OK\r\n");
  peer.ExpectLine("STAT").Send("+OK 1 100\r\n");
  Quit(peer);
  const Result r = RunGateway(peer);
  EXPECT_TRUE(peer.Finish()) << peer.FailureText();
  EXPECT_EQ(r.status, 0) << testing::PrintToString(r.failures);
  EXPECT_EQ(StoredIds(), (Strings{"<a@x>", "<c@x>"})) << "the delete folder's copy went with its server copy";
  EXPECT_EQ(Record(), (Strings{"ua=<a@x>", "ub=<b@x>", "uc=<c@x>"}));
  EXPECT_EQ(Value(m_alice, "Mail\\LastCount"), "1");
}
