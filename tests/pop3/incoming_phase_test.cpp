// The incoming phase through the view (whole runs from the start logic on), against the
// scripted POP3 peer and a private store: what the client sent, what was stored, the
// per-user values left behind, and the walk's ends (unchanged, empty, incomplete, stop).
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <ctime>
#include <filesystem>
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
  Login(peer).ExpectLine("STAT").Send("+OK 2 300\r\n");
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
    Login(peer).ExpectLine("STAT").Send("+OK 1\r\n");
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
      Login(peer).ExpectLine("STAT").Send("+OK 2 300\r\n");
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
    Login(again).ExpectLine("STAT").Send("+OK 2 300\r\n");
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
  Login(peer).ExpectLine("STAT").Send("+OK 2 200\r\n");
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
  Login(again).ExpectLine("STAT").Send("+OK 2 200\r\n");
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
  Login(peer).ExpectLine("STAT").Send("+OK 1 900\r\n");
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
  Login(peer).ExpectLine("STAT").Send("+OK 1 70200\r\n");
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
    Login(peer).ExpectLine("STAT").Send("+OK 1 100\r\n");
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
    Login(peer).ExpectLine("STAT").Send("+OK 1 100\r\n");
    Top(peer, 1, m);
    if (c.deleReply) peer.ExpectLine("DELE 1").Send(c.deleReply);
    Quit(peer);
    RunGateway(peer, who);
    EXPECT_TRUE(peer.Finish()) << c.name << ": " << peer.FailureText();
    EXPECT_EQ(peer.Received().find("RETR"), std::string::npos) << c.name;
    EXPECT_EQ(Stored(who).size(), c.storedCopyStays ? 1u : 0u) << c.name;
  }
}

TEST_F(IncomingPhaseTest, StopRequestEndsTheWalkAfterTheCurrentMessage) {
  const Mail first = MakeMail("<m1@x>", "first", "one\r\n");
  vtest::ScriptedPeer peer;
  Login(peer).ExpectLine("STAT").Send("+OK 2 300\r\n");
  Top(peer, 1, first);
  peer.ExpectLine("RETR 1").Delay(300).Send("+OK\r\n" + Stuff(first.Text()) + ".\r\n");
  Quit(peer);
  Account(m_alice, peer.HostWithPort());
  peer.Start();
  // Asked from outside, as `vordexctl stop` does, while message 1 is on its way.
  std::thread stopper([&] {
    const std::string upTo = "USER alice\r\nPASS secret\r\nSTAT\r\nTOP 1 0\r\nRETR 1\r\n";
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
  Login(peer).ExpectLine("STAT").Send("+OK 1 100\r\n");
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
  }
}

}  // namespace
