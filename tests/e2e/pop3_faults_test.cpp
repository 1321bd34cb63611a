// The vordex binary against POP3 servers that misbehave: silent, gone after the greeting,
// gone in the middle of a header, of a message or of a reply line, replies of 100 KB
// lines, NUL and 8-bit bytes, an end marker that never comes, one byte at a time; and
// odd messages (100 KB lines, NUL bytes, raw 8-bit header bytes). After each, the inbox
// holds only whole messages, each once, and a second run against a sound server stores
// what is left.
#include <chrono>
#include <functional>
#include <ostream>
#include <string>
#include <thread>

#include "res/vordex_texts.h"
#include "tests/e2e/pop3_fixture.h"

namespace e2e {
namespace {

using vtest::ScriptedPeer;
using namespace std::string_literals;

const std::string k100K(100 * 1024, 'x');

// Login, STAT, and the whole of message 1; message 2's turn is next.
ScriptedPeer& ServeFirstMessage(ScriptedPeer& p) {
  const auto& box = TwoMessages();
  PopStat(PopLogin(p), box);
  PopTop(p, 1, box[0]);
  return PopRetr(p, 1, box[0]);
}

// Login, STAT and the header of message 1.
ScriptedPeer& ServeUpToFirstRetr(ScriptedPeer& p) {
  PopStat(PopLogin(p), TwoMessages());
  return PopTop(p, 1, TwoMessages()[0]).ExpectLine("RETR 1");
}

struct PopFault {
  const char* name;
  std::function<void(ScriptedPeer&)> script;  // the whole script of the one connection
  std::vector<std::string> stored;            // Message-Ids in the inbox afterwards
  int status;                                 // vordex's exit status
  const char* words = nullptr;  // what standard error says after "vordex: taro: POP3 host:port: "
};
void PrintTo(const PopFault& fault, std::ostream* os) { *os << fault.name; }

const std::string kFirstText = Stuff(TwoMessages()[0].Text());

const PopFault kFaults[] = {
    // No log-in: a server failure, nothing stored.
    {"AcceptsAndNeverSpeaks", [](ScriptedPeer& p) { p.Silent(); }, {}, 5, "log-in failed: no reply within 2 s"},
    {"ClosesAfterTheGreeting", [](ScriptedPeer& p) { p.Send("+OK ready\r\n").Close(); }, {}, 5, "log-in failed: the server closed the connection"},
    {"DropsInTheMiddleOfTheGreetingLine", [](ScriptedPeer& p) { p.Send("+OK rea").Close(); }, {}, 5, "log-in failed: the server closed the connection"},
    {"GreetingRefused", [](ScriptedPeer& p) { p.Send("-ERR [SYS/TEMP] busy, try later\r\n").ExpectClientClose(); },
     {}, 5, "log-in refused: -ERR [SYS/TEMP] busy, try later"},
    {"PasswordRefused",
     [](ScriptedPeer& p) {
       p.Send("+OK ready\r\n").ExpectLine("USER taro").Send("+OK\r\n").ExpectLine("PASS secret")
           .Send("-ERR [AUTH] Authentication failed.\r\n").ExpectClientClose();
     },
     {}, 5, "log-in refused: -ERR [AUTH] Authentication failed."},
    {"DropsInTheMiddleOfThePassReply",
     [](ScriptedPeer& p) {
       p.Send("+OK ready\r\n").ExpectLine("USER taro").Send("+OK\r\n").ExpectLine("PASS secret")
           .Send("+O").Close();
     },
     {}, 5, "log-in failed: the server closed the connection"},

    // Lost after the log-in: the walk ends, what is whole is kept, the rest waits; 6.
    {"DropsInTheMiddleOfTheStatReply",
     [](ScriptedPeer& p) { PopLogin(p).ExpectLine("STAT").Send("+OK 2 3").Close(); }, {}, 6,
     "connection lost during STAT: the server closed the connection"},
    {"DropsInTheMiddleOfTheHeader",
     [](ScriptedPeer& p) {
       PopStat(PopLogin(p), TwoMessages()).ExpectLine("TOP 1 0").Send("+OK\r\nFrom: sender@exa").Close();
     },
     {}, 6, "connection lost during TOP 1: the server closed the connection"},
    {"DropsInTheMiddleOfTheRetr",
     [](ScriptedPeer& p) {
       ServeUpToFirstRetr(p).Send("+OK\r\n" + kFirstText.substr(0, kFirstText.size() - 8)).Close();
     },
     {}, 6, "connection lost during RETR 1"},
    {"ResetsInTheMiddleOfTheRetr",
     [](ScriptedPeer& p) { ServeUpToFirstRetr(p).Send("+OK\r\n" + kFirstText.substr(0, 40)).Reset(); },
     {}, 6, "connection lost during RETR 1"},
    {"DropsInTheMiddleOfTheRetrStatusLine",
     [](ScriptedPeer& p) { ServeUpToFirstRetr(p).Send("+OK 12").Close(); }, {}, 6, "connection lost during RETR 1: the server closed the connection"},
    {"DropsInTheMiddleOfTheSecondHeaderReplyLine",
     [](ScriptedPeer& p) { ServeFirstMessage(p).ExpectLine("TOP 2 0").Send("+O").Close(); },
     {"<m1@example.jp>"}, 6, "connection lost during TOP 2: the server closed the connection"},
    // The end marker without its line end, then the server closes: the message is not
    // known to be whole.
    {"UnterminatedFinalLineThenClose",
     [](ScriptedPeer& p) { ServeUpToFirstRetr(p).Send("+OK\r\n" + kFirstText + ".").Close(); }, {}, 6, "connection lost during RETR 1"},
    // The last line never ends and the server keeps the connection: the reply time-out.
    {"UnterminatedFinalLineLeftOpen",
     [](ScriptedPeer& p) {
       ServeUpToFirstRetr(p).Send("+OK\r\n" + kFirstText + "and then noth").Silent(4000);
     },
     {}, 6, "connection lost during RETR 1"},

    // Odd but sound servers: both messages are stored.
    {"HundredKilobyteReplyLines",
     [](ScriptedPeer& p) {
       const auto& box = TwoMessages();
       p.Send("+OK " + k100K + "\r\n").ExpectLine("USER taro").Send("+OK " + k100K + "\r\n")
           .ExpectLine("PASS secret").Send("+OK " + k100K + "\r\n").ExpectLine("STAT")
           .Send("+OK 2 " + std::to_string(box[0].Text().size() + box[1].Text().size()) + " " + k100K +
                 "\r\n");
       PopNoCapa(p);
       PopRetr(PopTop(p, 1, box[0]), 1, box[0]);
       PopRetr(PopTop(p, 2, box[1]), 2, box[1]);
       PopQuit(p);
     },
     {"<m1@example.jp>", "<m2@example.jp>"}, 0},
    {"NulAndEightBitBytesInReplies",
     [](ScriptedPeer& p) {
       const auto& box = TwoMessages();
       const std::string junk("\0\xff\x80 \xe9", 5);
       p.Send("+OK " + junk + "\r\n").ExpectLine("USER taro").Send("+OK" + junk + "\r\n")
           .ExpectLine("PASS secret").Send("+OK " + junk + "\r\n");
       PopStat(p, box);
       for (int n = 1; n <= 2; ++n) {
         const PopMail& m = box[static_cast<size_t>(n - 1)];
         p.ExpectLine("TOP " + std::to_string(n) + " 0").Send("+OK " + junk + "\r\n" + Stuff(m.header) + ".\r\n");
         p.ExpectLine("RETR " + std::to_string(n)).Send("+OK " + junk + "\r\n" + Stuff(m.Text()) + ".\r\n");
       }
       PopQuit(p);
     },
     {"<m1@example.jp>", "<m2@example.jp>"}, 0},
    {"OneByteAtATime",
     [](ScriptedPeer& p) {
       const auto& box = TwoMessages();
       p.SendSlowly("+OK ready\r\n", 1).ExpectLine("USER taro").SendSlowly("+OK\r\n", 1)
           .ExpectLine("PASS secret").SendSlowly("+OK in\r\n", 1).ExpectLine("STAT")
           .SendSlowly(StatReply(box), 1).ExpectLine("CAPA").SendSlowly("-ERR no\r\n", 1);
       for (int n = 1; n <= 2; ++n) {
         const PopMail& m = box[static_cast<size_t>(n - 1)];
         p.ExpectLine("TOP " + std::to_string(n) + " 0").SendSlowly("+OK\r\n" + Stuff(m.header) + ".\r\n", 1);
         p.ExpectLine("RETR " + std::to_string(n)).SendSlowly("+OK\r\n" + Stuff(m.Text()) + ".\r\n", 1);
       }
       p.ExpectLine("QUIT").SendSlowly("+OK bye\r\n", 1).ExpectClientClose();
     },
     {"<m1@example.jp>", "<m2@example.jp>"}, 0},
};

class PopFaultRun : public PopRun, public ::testing::WithParamInterface<PopFault> {};

TEST_P(PopFaultRun, InboxKeepsOnlyWholeMessagesAndTheNextRunFetchesTheRest) {
  const PopFault& fault = GetParam();
  ScriptedPeer peer;
  fault.script(peer);
  peer.Start();
  AddPopUser(peer.HostWithPort());

  const ProcessResult r = RunVordex();
  EXPECT_EQ(r.status, fault.status) << r.err;
  if (fault.words != nullptr) {
    EXPECT_NE(r.err.find("vordex: taro: POP3 " + peer.HostWithPort() + ": " + fault.words), std::string::npos)
        << r.err;
  } else {
    EXPECT_EQ(r.err.find("vordex:"), std::string::npos) << r.err;
  }
  EXPECT_EQ(r.err.find("secret"), std::string::npos) << "the password was printed";
  if (fault.stored.size() == TwoMessages().size()) {
    EXPECT_TRUE(peer.Finish()) << peer.FailureText();
  }
  EXPECT_EQ(InboxIds(), fault.stored);
  ExpectStoredWhole(TwoMessages());
  EXPECT_EQ(peer.Received().find("DELE"), std::string::npos) << "no server copy deleted";
  ExpectNextRunStoresTheRest(TwoMessages());
}

// The status line of a multi-line response may be as long as any other: what follows it
// is still the message, whole.
TEST_F(PopRun, MendHundredKilobyteStatusLinesOfTopAndRetr) {
  const auto& box = TwoMessages();
  ScriptedPeer peer;
  PopStat(PopLogin(peer), box);
  for (int n = 1; n <= 2; ++n) {
    const PopMail& m = box[static_cast<size_t>(n - 1)];
    peer.ExpectLine("TOP " + std::to_string(n) + " 0").Send("+OK " + k100K + "\r\n" + Stuff(m.header) + ".\r\n");
    peer.ExpectLine("RETR " + std::to_string(n)).Send("+OK " + k100K + "\r\n" + Stuff(m.Text()) + ".\r\n");
  }
  PopQuit(peer);
  peer.Start();
  AddPopUser(peer.HostWithPort());
  const ProcessResult r = RunVordex();
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(peer.Finish()) << peer.FailureText();
  EXPECT_EQ(InboxIds(), (std::vector<std::string>{box[0].id, box[1].id}));
  ExpectStoredWhole(box);
}

// A stored copy waiting in the delete folder, its server copy expired: the server carries
// out DELE only when QUIT is acknowledged, and the stored copy must not go before. Else a
// session lost after DELE leaves the server copy, and the next walk stores it as new.
TEST_F(PopRun, MendStoredCopyInTheDeleteFolderStaysUntilTheServerAcknowledgesQuit) {
  const struct {
    const char* name;
    std::function<void(ScriptedPeer&)> end;  // after DELE 1 was acknowledged
    bool storedCopyGoes;
  } cases[] = {
      {"QUIT acknowledged", [](ScriptedPeer& p) { PopQuit(p); }, true},
      {"closed before QUIT", [](ScriptedPeer& p) { p.Close(); }, false},
      {"QUIT refused", [](ScriptedPeer& p) { p.ExpectLine("QUIT").Send("-ERR locked\r\n").ExpectClientClose(); },
       false},
      {"QUIT reply cut off", [](ScriptedPeer& p) { p.ExpectLine("QUIT").Send("+O").Close(); }, false},
  };
  const PopMail& mail = TwoMessages()[0];
  for (const auto& c : cases) {
    TearDown();
    SetUp();
    ScriptedPeer peer;
    AddPopUser(peer.HostWithPort());
    Preload(mail, res::kFolderDeletePending, 40);
    ASSERT_TRUE(m_admin.WriteValue(kUser, "Mail\\Keep", std::string("30"))) << m_admin.Error();
    PopNoCapa(PopLogin(peer).ExpectLine("STAT").Send("+OK 1\r\n"));
    // The walk is whole: a second STAT tells what is left after the DELE.
    PopTop(peer, 1, mail).ExpectLine("DELE 1").Send("+OK marked\r\n").ExpectLine("STAT").Send("+OK 0 0\r\n");
    c.end(peer);
    peer.Start();
    EXPECT_EQ(RunVordex().status, 0) << c.name;
    EXPECT_TRUE(peer.Finish()) << c.name << ": " << peer.FailureText();
    EXPECT_EQ(Subjects(res::kFolderDeletePending).size(), c.storedCopyGoes ? 0u : 1u) << c.name;
    if (c.storedCopyGoes) continue;
    // The server still holds its copy: the next run deletes both, and stores nothing new.
    ScriptedPeer next;
    PopNoCapa(PopLogin(next).ExpectLine("STAT").Send("+OK 1\r\n"));
    PopQuit(PopTop(next, 1, mail).ExpectLine("DELE 1").Send("+OK\r\n").ExpectLine("STAT").Send("+OK 0 0\r\n"));
    next.Start();
    SetPopHost(next.HostWithPort());
    EXPECT_EQ(RunVordex().status, 0) << c.name;
    EXPECT_TRUE(next.Finish()) << c.name << ": " << next.FailureText();
    EXPECT_TRUE(Subjects(res::kFolderDeletePending).empty()) << c.name;
    EXPECT_TRUE(Inbox().empty()) << c.name;
  }
}

// A server that keeps a multi-line response going, a line at a time, for longer than the
// reply time-out: a header ends at the time-out, a message once it is far larger than the
// whole mailbox; the run does not wait for the server to stop.
TEST_F(PopRun, MendEndlessResponsesDoNotHoldTheRun) {
  for (const char* command : {"TOP 1 0", "RETR 1"}) {
    ScriptedPeer peer;
    PopStat(PopLogin(peer), TwoMessages());
    if (std::string(command) == "RETR 1") PopTop(peer, 1, TwoMessages()[0]);
    peer.ExpectLine(command).Send("+OK\r\n");
    const std::string line = "X-Junk: " + std::string(1000, 'j') + "\r\n";
    for (int i = 0; i < 600; ++i) peer.Send(line).Delay(20);  // 12 s
    peer.Start();
    if (std::string(command) == "TOP 1 0") {
      AddPopUser(peer.HostWithPort());
    } else {
      SetPopHost(peer.HostWithPort());
    }
    const pid_t run = StartProcess(VordexArgs({}, 2), m_env);
    ASSERT_GT(run, 0);
    EXPECT_GE(WaitProcess(run, 8000), 0) << command << ": still reading 8 s on";
    EXPECT_TRUE(Inbox().empty()) << command;
  }
}

// A server that drips its RETR response a byte a second: the response as a whole must end
// within the command time-out, so the run ends within it and a second, says why, and
// stores nothing; the next run stores the message.
TEST_F(PopRun, MendDrippedRetrEndsWithinTheCommandTimeOut) {
  constexpr int kTimeoutSeconds = 4;
  ScriptedPeer peer;
  ServeUpToFirstRetr(peer).Send("+OK\r\n").SendSlowly(kFirstText, 1000);
  peer.Start();
  AddPopUser(peer.HostWithPort());
  const auto begun = std::chrono::steady_clock::now();
  const ProcessResult r = RunProcess(VordexArgs({}, kTimeoutSeconds), m_env, 20000);
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - begun);
  EXPECT_LT(took.count(), (kTimeoutSeconds + 1) * 1000) << "the drip held the run";
  EXPECT_EQ(r.status, 6) << r.err;
  EXPECT_NE(r.err.find("connection lost during RETR 1: the response did not end within 4 s"), std::string::npos) << r.err;
  EXPECT_TRUE(Inbox().empty());
  ExpectNextRunStoresTheRest(TwoMessages());
}

INSTANTIATE_TEST_SUITE_P(Servers, PopFaultRun, ::testing::ValuesIn(kFaults),
                         [](const ::testing::TestParamInfo<PopFault>& c) { return c.param.name; });

// Messages a sound server may well hold. Each is stored once, with what can be read of it;
// the body field holds at most 32,767 bytes.
struct OddMail {
  const char* name;
  PopMail mail;
  std::string subject;  // as stored
  std::string body;     // as stored
};
void PrintTo(const OddMail& odd, std::ostream* os) { *os << odd.name; }

PopMail WithHeaderLine(PopMail mail, const std::string& line) {
  mail.header.insert(mail.header.size() - 2, line);  // before the blank line
  return mail;
}

const std::string kLongBody = "start\r\n" + k100K + "\r\nend\r\n";

const OddMail kOddMails[] = {
    {"MendHundredKilobyteHeaderLine",
     WithHeaderLine(MakePopMail("<long-header@x>", "long header", "short body\r\n"), "X-Long: " + k100K + "\r\n"),
     "long header", "short body\r\n"},
    {"HundredKilobyteBodyLine", MakePopMail("<long-body@x>", "long body", kLongBody), "long body",
     kLongBody.substr(0, 32767)},
    {"MendNulInTheLastHeaderLine",
     WithHeaderLine(MakePopMail("<nul-header@x>", "nul", "the body\r\n.dotted\r\n"),
                    std::string("X-Junk: a\0b\r\n", 13)),
     "nul", "the body\r\n.dotted\r\n"},
    {"MendNulInTheHeaderBeforeTheSubject",
     {"<nul-first@x>",
      "X-Junk: a\0b\r\nFrom: sender@example.jp\r\nSubject: after nul\r\nMessage-Id: <nul-first@x>\r\n\r\n"s,
      "body\r\n"},
     "after nul", "body\r\n"},
    {"MendNulInTheBody",
     MakePopMail("<nul-body@x>", "nul body", std::string("one\0two\r\nthree\r\n", 16)), "nul body",
     "onetwo\r\nthree\r\n"},
    {"EightBitHeaderBytes",
     // Read as Shift_JIS (not UTF-8); the lead byte that ends it without a trail is the mark.
     WithHeaderLine(MakePopMail("<eight@x>", "\x82\xa0\xe9t\xe9", "body\r\n"), "X-Raw: \xff\xfe\x80\r\n"),
     "\x82\xa0\xe9t\x81\xac", "body\r\n"},
};

class OddMailRun : public PopRun, public ::testing::WithParamInterface<OddMail> {};

TEST_P(OddMailRun, IsStoredOnceWithWhatCanBeRead) {
  const OddMail& odd = GetParam();
  const std::vector<PopMail> box = {odd.mail};
  ScriptedPeer peer;
  PopStat(PopLogin(peer), box);
  PopTop(peer, 1, odd.mail);
  PopRetr(peer, 1, odd.mail);
  PopQuit(peer);
  peer.Start();
  AddPopUser(peer.HostWithPort());

  const ProcessResult r = RunVordex();
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(peer.Finish()) << peer.FailureText();
  const auto inbox = Inbox();
  ASSERT_EQ(inbox.size(), 1u);
  EXPECT_EQ(inbox[0].messageId, odd.mail.id);
  EXPECT_EQ(inbox[0].subject, odd.subject);
  EXPECT_EQ(inbox[0].body, odd.body);
  EXPECT_EQ(StoreIntegrity(m_store), "ok");
  // Found again by the next walk: read once, not fetched again.
  ScriptedPeer again;
  PopNoCapa(PopLogin(again).ExpectLine("STAT").Send("+OK 1\r\n"));
  PopQuit(PopTop(again, 1, odd.mail));
  again.Start();
  SetPopHost(again.HostWithPort());
  EXPECT_EQ(RunVordex().status, 0);
  EXPECT_TRUE(again.Finish()) << again.FailureText();
  EXPECT_EQ(Inbox().size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Messages, OddMailRun, ::testing::ValuesIn(kOddMails),
                         [](const ::testing::TestParamInfo<OddMail>& c) { return c.param.name; });

// The store locked by another writer, past its busy time-out, while a fetched message is
// filed: a store failure (3) that names the store, nothing half stored, and the next run
// fetches the message again.
TEST_F(PopRun, StoreLockedWhileFilingAReceivedMessageIsAStoreFailure) {
  const auto& box = TwoMessages();
  ScriptedPeer peer;
  PopTop(PopStat(PopLogin(peer), box), 1, box[0]).ExpectLine("RETR 1").Delay(1000)
      .Send("+OK\r\n" + Stuff(box[0].Text()) + ".\r\n");
  // New messages are filed in groups: the store's refusal comes when the walk's group is.
  PopRetr(PopTop(peer, 2, box[1]), 2, box[1]);
  PopQuit(peer);
  peer.Start();
  AddPopUser(peer.HostWithPort());

  m_env.push_back("VORDEX_STORE_BUSY_TIMEOUT=500");
  pid_t holder = -1;
  std::thread lock([&] {
    if (WaitReceivedOn(peer, 0, "RETR 1", 10000)) holder = HoldStoreWriteLock(m_store, 4000);
  });
  const ProcessResult r = RunVordex();
  lock.join();
  m_env.pop_back();
  ASSERT_GT(holder, 0);
  EXPECT_EQ(WaitProcess(holder, 10000), 0);
  EXPECT_EQ(r.status, 3) << r.err;
  EXPECT_NE(r.err.find("vordex: taro: store " + m_store + ": "), std::string::npos) << r.err;
  EXPECT_NE(r.err.find(": database is locked while filing a received message"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find(m_store + ": store "), std::string::npos) << "the store named twice: " << r.err;
  EXPECT_TRUE(InboxIds().empty());
  ExpectNextRunStoresTheRest(box);
}

}  // namespace
}  // namespace e2e
