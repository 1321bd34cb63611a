// The outgoing phase with a real store and the scripted SMTP peer: what the state shows,
// which messages leave the outbox, where the run goes next, and the board rules.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "jcode/base64_codec.h"
#include "res/vordex_texts.h"
#include "smtp/smtp_client.h"
#include "storelib/admin.h"
#include "store/store.h"
#include "tests/peer/scripted_peer.h"
#include "tests/view/view_fixture.h"

namespace {

using storelib::Principal;
using storelib::PrincipalKind;
using vtest::ScriptedPeer;

// Every user account here gets this address, so each scripted session expects exactly it in MAIL
// FROM. The one account without an address is written with an empty string instead.
const char kAddress[] = "user@example.jp";

// One session as the server sees it: greeting to MAIL FROM.
ScriptedPeer& ServeOpen(ScriptedPeer& peer, const std::string& sender) {
  // EHLO is expected with the bare host although the configured server is host and port. The 250
  // answer lists no extensions, so MAIL FROM must come without a BODY parameter. RCPT TO or QUIT
  // may follow in the script.
  return peer.Send("220 ready\r\n").ExpectLine("EHLO 127.0.0.1").Send("250 hi\r\n")
      .ExpectLine("MAIL FROM:<" + sender + ">").Send("250 ok\r\n");
}
// The client has to close the connection itself once it has the 221. Nothing is scripted after
// that, so a caller that wants a further session appends Accept().
ScriptedPeer& ServeQuit(ScriptedPeer& peer) {
  return peer.ExpectLine("QUIT").Send("221 bye\r\n").ExpectClientClose();
}
// The test session of the phase start, then the next connection.
ScriptedPeer& ServeTestSession(ScriptedPeer& peer, const std::string& sender) {
  // Because the script ends in Accept(), the caller must go on with another session. The
  // empty-outbox test has none to follow and therefore chains ServeOpen and ServeQuit directly.
  ServeOpen(peer, sender);
  return ServeQuit(peer).Accept();
}
// One message to one recipient, answered with `finalReply`; `last`: no session follows.
ScriptedPeer& ServeMessage(ScriptedPeer& peer, const std::string& sender, const std::string& rcpt,
                           const std::string& finalReply, bool last) {
  // The whole message is read up to the lone dot before finalReply goes out, so it is this reply
  // alone that accepts or refuses it. With `last` set, Accept() is left out; otherwise the script
  // would still be expecting a connection the run never makes.
  ServeOpen(peer, sender)
      .ExpectLine("RCPT TO:<" + rcpt + ">").Send("250 ok\r\n")
      .ExpectLine("DATA").Send("354 go\r\n")
      .ReadUntil("\r\n.\r\n").Send(finalReply);
  ServeQuit(peer);
  return last ? peer : peer.Accept();
}

class OutgoingPhaseTest : public ::testing::Test {
 protected:
  // A failed ASSERT here makes gtest skip the test body, so no test runs against a store that did
  // not open.
  void SetUp() override {
    // mkdtemp writes the chosen name over the six X characters, so the pattern has to be a
    // writable array and not a pointer to a literal. Each test gets a directory of its own.
    char pattern[] = "/tmp/vordex-phase-test-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    m_dir = pattern;
    m_store = m_dir + "/store.db";
    // The environment belongs to the whole process, so the key path is set again for each test's
    // directory. VORDEX_STORE is removed so that a value inherited from the shell cannot play a
    // part; the view is given the store through its options.
    setenv("VORDEX_STORE_KEY_FILE", (m_dir + "/store.key").c_str(), 1);
    unsetenv("VORDEX_STORE");
    ASSERT_TRUE(m_admin.Open(m_store)) << m_admin.Error();
  }
  // gtest destroys the fixture, and m_admin with it, only after TearDown, so the directory is
  // removed while the admin object still exists.
  void TearDown() override { std::filesystem::remove_all(m_dir); }

  // The account is written in a second step, after the principal exists. An empty address is
  // written too, which is how a test gets an account that may not send. An ASSERT in a helper
  // leaves only the helper, but still marks the test as failed.
  void AddPrincipal(const Principal& who, const std::string& address) {
    ASSERT_TRUE(m_admin.AddPrincipal(who)) << m_admin.Error();
    storelib::AccountChange change;
    change.mailAddress = address;
    ASSERT_TRUE(m_admin.WriteAccount(who, change)) << m_admin.Error();
  }
  // Only the second server varies from test to test; the first is the same loopback port
  // everywhere. The tests call this before the view starts, once the peer's port is known.
  void SetSmtpHost(const std::string& host) {
    ASSERT_TRUE(m_admin.WriteServers(std::string("127.0.0.1:1"), host)) << m_admin.Error();
  }
  // The body is derived from the subject, so messages differ from one another. An empty `from`
  // leaves the author unset; the board test is the one that passes an author. Compose wants
  // somewhere to put the id, which no caller needs.
  void AddOutbox(const Principal& who, const std::string& to, const std::string& subject,
                 const std::string& from = "") {
    storelib::MessageDraft draft;
    draft.to = {to};
    draft.subject = subject;
    draft.from = from;
    draft.body = "Body of " + subject + "\r\n";
    int64_t id = 0;
    ASSERT_TRUE(m_admin.Compose(who, draft, &id)) << m_admin.Error();
  }
  std::vector<storelib::MessageData> Messages(const Principal& who, const char* folder) {
    std::vector<storelib::MessageData> messages;
    const std::string name = folder;
    // EXPECT and not ASSERT, because gtest's ASSERT macros return without a value and cannot be
    // used in a function that returns one. On failure the caller gets whatever list was filled so
    // far.
    EXPECT_TRUE(m_admin.ListMessages(who, &name, &messages)) << m_admin.Error();
    return messages;
  }
  // The subjects keep the order in which the store lists the messages. Tests compare the whole
  // vector, so a surplus, missing or reordered message fails them.
  std::vector<std::string> Subjects(const Principal& who, const char* folder) {
    std::vector<storelib::MessageData> messages;
    const std::string name = folder;
    EXPECT_TRUE(m_admin.ListMessages(who, &name, &messages)) << m_admin.Error();
    std::vector<std::string> subjects;
    for (const auto& m : messages) subjects.push_back(m.subject);
    return subjects;
  }
  // The view opens the same store file that m_admin writes, which is how a test prepares a run and
  // inspects its result. The timeouts are kept low so that a peer that stops answering does not
  // hold up the test for long.
  ViewFixtureOptions Options() {
    ViewFixtureOptions options;
    options.storeUrl = m_store;
    options.loginTimeout = 3;
    options.commandTimeout = 3;
    return options;
  }
  // The state texts the form showed, in order, without repeats (and without the empty
  // form of the start).
  static std::vector<std::string> States(const ViewFixture& view) {
    std::vector<std::string> states;
    for (const auto& form : view.Forms()) {
      // Only neighbours are merged, and empty texts are passed over before comparing. The sequence
      // A, A, empty, A, B, A therefore gives A, B, A: a state that returns later is listed again.
      std::string state = form.Field(IDC_STATE);
      if (!state.empty() && (states.empty() || states.back() != state)) states.push_back(state);
    }
    return states;
  }
  // Searches the whole history, not just the last form, so a state counts even if a later one
  // replaced it.
  static bool Showed(const ViewFixture& view, const std::string& state) {
    for (const std::string& s : States(view)) {
      if (s == state) return true;
    }
    return false;
  }

  std::string m_dir;
  std::string m_store;
  storelib::CStoreAdmin m_admin;
};

// The name matches the one handed to ViewFixture, and it reappears in the failure lines as
// "vordex: taro:".
const Principal kUser{PrincipalKind::kUser, "taro"};

TEST_F(OutgoingPhaseTest, EmptyOutboxGoesOnToTheIncomingPhase) {
  AddPrincipal(kUser, kAddress);
  ScriptedPeer peer;
  // The test session takes place even though there is nothing to send, so the script holds one
  // full session and no Accept() after it.
  ServeOpen(peer, kAddress);
  ServeQuit(peer);
  peer.Start();
  SetSmtpHost(peer.HostWithPort());

  ViewFixture view("taro", Options());
  ASSERT_TRUE(view.Start());
  ASSERT_TRUE(view.PumpUntilExitTimer());
  ASSERT_TRUE(peer.Finish()) << peer.FailureText();
  EXPECT_EQ(peer.Connections(), 1u);
  std::vector<std::string> states = States(view);
  // Guards the two index accesses below. It asks for at least two, because the incoming phase may
  // add states of its own after these.
  ASSERT_GE(states.size(), 2u);
  EXPECT_EQ(states[0], res::kStateSmtpWait);
  EXPECT_EQ(states[1], res::kStateSmtpEnd);
  EXPECT_EQ(view.View().Failures().ExitStatus(), 0);
  EXPECT_TRUE(view.View().Failures().Lines().empty());
  // The phase has to let go of its client when it is over.
  EXPECT_FALSE(view.View().m_pSmtp);
}

TEST_F(OutgoingPhaseTest, ThreeMessagesEachInItsOwnSessionAndOnlyAcceptedOnesFiled) {
  AddPrincipal(kUser, kAddress);
  // Messages leave in the order they were composed, which ties the replies below to the subjects:
  // 250 to "first", 554 to "second", 250 to "third".
  for (const char* subject : {"first", "second", "third"}) AddOutbox(kUser, "a@example.jp", subject);
  ScriptedPeer peer;
  ServeTestSession(peer, kAddress);
  ServeMessage(peer, kAddress, "a@example.jp", "250 ok\r\n", false);
  ServeMessage(peer, kAddress, "a@example.jp", "554 refused\r\n", false);
  ServeMessage(peer, kAddress, "a@example.jp", "250 ok\r\n", true);
  peer.Start();
  SetSmtpHost(peer.HostWithPort());

  ViewFixture view("taro", Options());
  ASSERT_TRUE(view.Start());
  ASSERT_TRUE(view.PumpUntilExitTimer());
  ASSERT_TRUE(peer.Finish()) << peer.FailureText();
  // One test session plus one session for each of the three messages.
  EXPECT_EQ(peer.Connections(), 4u);

  const std::string sending = res::kStateMailSend;
  std::vector<std::string> states = States(view);
  ASSERT_GE(states.size(), 5u);
  // One dot is added per message, refused or not, so three messages run from one dot to three.
  // Only the first five states are compared, since later phases may add more.
  EXPECT_EQ(std::vector<std::string>(states.begin(), states.begin() + 5),
            (std::vector<std::string>{res::kStateSmtpWait, sending + ".", sending + "..",
                                      sending + "...", res::kStateSmtpEnd}));
  EXPECT_EQ(Subjects(kUser, res::kFolderSent), (std::vector<std::string>{"first", "third"}));
  EXPECT_EQ(Subjects(kUser, res::kFolderOutbox), (std::vector<std::string>{"second"}));
  // This counts the messages taken up, not the accepted ones: it reaches 3 although only two were
  // filed as sent.
  EXPECT_EQ(view.View().m_nSentTaken, 3);
  // The refused message is named with the server's reply; the run goes on and ends with 6.
  EXPECT_EQ(view.View().Failures().ExitStatus(), kExitServerAfterLogin);
  ASSERT_EQ(view.View().Failures().Lines().size(), 1u);
  const std::string line = view.View().Failures().Lines()[0];
  // The text between "message <" and the subject is not fixed by this test, so the line is checked
  // in two pieces around it.
  EXPECT_NE(line.find("vordex: taro: SMTP " + peer.HostWithPort() + ": message <"), std::string::npos) << line;
  EXPECT_NE(line.find("\"second\" refused at the end of data: 554 refused"), std::string::npos) << line;
}

TEST_F(OutgoingPhaseTest, StopRequestEndsTheRunAfterTheMessage) {
  AddPrincipal(kUser, kAddress);
  for (const char* subject : {"first", "second", "third"}) AddOutbox(kUser, "a@example.jp", subject);
  ScriptedPeer peer;
  ServeTestSession(peer, kAddress);
  ServeMessage(peer, kAddress, "a@example.jp", "250 ok\r\n", false);
  // Three messages wait but only two are scripted. A third session would find no script, and the
  // connection after the second message is not accepted.
  ServeMessage(peer, kAddress, "a@example.jp", "250 ok\r\n", true);
  peer.Start();
  SetSmtpHost(peer.HostWithPort());

  ViewFixture view("taro", Options());
  ASSERT_TRUE(view.Start());
  // The stop arrives while the first message is done and the second is still waiting.
  ASSERT_TRUE(view.PumpUntil([&] { return view.View().m_nSentTaken == 1; }));
  // The count is already 1, yet the second message still goes out, as the folders below show. The
  // request takes effect at the next message boundary, so only "third" stays behind.
  StoreRequestStop();
  ASSERT_TRUE(view.PumpUntilExitTimer());
  ASSERT_TRUE(peer.Finish()) << peer.FailureText();

  EXPECT_EQ(Subjects(kUser, res::kFolderSent), (std::vector<std::string>{"first", "second"}));
  EXPECT_EQ(Subjects(kUser, res::kFolderOutbox), (std::vector<std::string>{"third"}));
  EXPECT_EQ(States(view).back(), res::kStateSmtpEnd);
  EXPECT_FALSE(Showed(view, res::kStatePopWait));  // the incoming phase did not run
  EXPECT_FALSE(view.View().m_pSmtp);
}

TEST_F(OutgoingPhaseTest, AccountWithoutAddressSendsNothing) {
  AddPrincipal(kUser, "");
  AddOutbox(kUser, "a@example.jp", "waiting");
  ScriptedPeer peer;
  // The script is empty but the port is real: a connection attempt would be counted below instead
  // of being refused unnoticed.
  peer.Start();
  SetSmtpHost(peer.HostWithPort());

  ViewFixture view("taro", Options());
  ASSERT_TRUE(view.Start());
  ASSERT_TRUE(view.PumpUntilExitTimer());
  EXPECT_EQ(peer.Connections(), 0u);
  EXPECT_EQ(Subjects(kUser, res::kFolderOutbox), (std::vector<std::string>{"waiting"}));
  EXPECT_FALSE(Showed(view, res::kStateSmtpEnd));
  // A missing address is not a failure: the message waits, not even the test session is opened,
  // and the status stays 0.
  EXPECT_EQ(view.View().Failures().ExitStatus(), 0);
}

TEST_F(OutgoingPhaseTest, UnreachableServerIsNotedAndTheOutboxKept) {
  AddPrincipal(kUser, kAddress);
  AddOutbox(kUser, "a@example.jp", "waiting");
  int port = 0;
  {
    // The inner scope matters: the peer has to be destroyed before the run starts, and only its
    // port number is kept.
    ScriptedPeer closed;  // a port that was just freed: nothing listens there
    port = closed.Port();
  }
  SetSmtpHost("127.0.0.1:" + std::to_string(port));

  ViewFixture view("taro", Options());
  ASSERT_TRUE(view.Start());
  ASSERT_TRUE(view.PumpUntilExitTimer());
  // The server was never reached, which gives a different status from a message refused during a
  // session.
  EXPECT_EQ(view.View().Failures().ExitStatus(), kExitServerUnusable);
  EXPECT_EQ(view.View().Failures().Lines(),
            (std::vector<std::string>{"vordex: taro: SMTP 127.0.0.1:" + std::to_string(port) +
                                      ": connect failed: Connection refused"}));
  EXPECT_EQ(Subjects(kUser, res::kFolderOutbox), (std::vector<std::string>{"waiting"}));
  EXPECT_FALSE(view.View().m_pSmtp);
}

TEST_F(OutgoingPhaseTest, ServerLostAfterTheTestSessionKeepsTheMessageAndIsNoted) {
  AddPrincipal(kUser, kAddress);
  AddOutbox(kUser, "a@example.jp", "waiting");
  ScriptedPeer peer;
  // The 421 is the greeting of the second connection, which ServeTestSession has already accepted.
  // The client must close without sending QUIT, since no session was opened.
  ServeTestSession(peer, kAddress).Send("421 going down\r\n").ExpectClientClose();
  peer.Start();
  SetSmtpHost(peer.HostWithPort());

  ViewFixture view("taro", Options());
  ASSERT_TRUE(view.Start());
  ASSERT_TRUE(view.PumpUntilExitTimer());
  ASSERT_TRUE(peer.Finish()) << peer.FailureText();
  EXPECT_EQ(view.View().Failures().ExitStatus(), kExitServerUnusable);
  EXPECT_EQ(view.View().Failures().Lines(),
            (std::vector<std::string>{"vordex: taro: SMTP " + peer.HostWithPort() +
                                      ": greeting refused: 421 going down"}));
  EXPECT_EQ(Subjects(kUser, res::kFolderOutbox), (std::vector<std::string>{"waiting"}));
  EXPECT_TRUE(Showed(view, res::kStateSmtpEnd));
}

// Recipients refused: one for now keeps the whole message in the outbox (RSET, no DATA);
// one for good of two sends to the other, files the message as sent and leaves a notice
// in the inbox; every one for good moves the message to the undeliverable folder, with
// the notice. The notice names each refused recipient with the server's reply.
TEST_F(OutgoingPhaseTest, RefusedRecipientsKeepMoveOrNotify) {
  struct Case {
    const char* name;
    const char* replyA;  // to RCPT TO:<a@example.jp>
    const char* replyB;  // to RCPT TO:<b@example.jp>
    bool data;           // the message was handed over
    const char* folder;  // where it is afterwards
    std::string notice;  // a text the notice in the inbox holds; empty: no notice
    // Zero for "one for good": the message did go out, and the notice reports the lost recipient.
    // The other two cases end with the status of a message that was not sent.
    int status;
  };
  const Case cases[] = {
      {"one for now", "250 ok\r\n", "450 4.2.1 busy\r\n", false, res::kFolderOutbox, "", kExitServerAfterLogin},
      {"one for good", "550 5.1.1 no such user\r\n", "250 ok\r\n", true, res::kFolderSent,
       "<a@example.jp>  550 5.1.1 no such user", 0},
      {"every one for good", "550 5.1.1 no such user\r\n", "553 5.7.1 denied\r\n", false,
       res::kFolderUndeliverable, "<b@example.jp>  553 5.7.1 denied", kExitServerAfterLogin},
  };
  // One account and one store serve all cases, so what a case leaves behind has to be cleared or
  // allowed for.
  AddPrincipal(kUser, kAddress);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    storelib::MessageDraft draft;
    draft.to = {"a@example.jp", "b@example.jp"};
    draft.subject = c.name;
    draft.body = "Body\r\n";
    int64_t id = 0;
    ASSERT_TRUE(m_admin.Compose(kUser, draft, &id)) << m_admin.Error();
    ScriptedPeer peer;
    // The inner call scripts the test session and accepts the next connection; the outer one opens
    // the message's session on it. Both recipients are always offered, even when the first is
    // refused, because the outcome depends on the answers together.
    ServeOpen(ServeTestSession(peer, kAddress), kAddress)
        .ExpectLine("RCPT TO:<a@example.jp>").Send(c.replyA)
        .ExpectLine("RCPT TO:<b@example.jp>").Send(c.replyB);
    if (c.data) {
      peer.ExpectLine("DATA").Send("354 go\r\n").ReadUntil("\r\n.\r\n").Send("250 queued\r\n");
    } else {
      peer.ExpectLine("RSET").Send("250 reset\r\n");
    }
    ServeQuit(peer);
    peer.Start();
    SetSmtpHost(peer.HostWithPort());
    // Notices from earlier cases stay in the inbox, so only the difference counts. It holds 0, 0
    // and 1 messages before the three cases, and 0, 1 and 2 after them.
    const size_t inboxBefore = Messages(kUser, res::kFolderInbox).size();

    ViewFixture view("taro", Options());
    ASSERT_TRUE(view.Start());
    ASSERT_TRUE(view.PumpUntilExitTimer());
    ASSERT_TRUE(peer.Finish()) << peer.FailureText();
    EXPECT_EQ(peer.Received().find("DATA") != std::string::npos, c.data);
    EXPECT_EQ(Subjects(kUser, c.folder), std::vector<std::string>{c.name});
    EXPECT_EQ(view.View().Failures().ExitStatus(), c.status);
    const std::vector<storelib::MessageData> inbox = Messages(kUser, res::kFolderInbox);
    // Must be an ASSERT: inbox.back() below needs a message to be there. The newest notice is
    // expected last in the list.
    ASSERT_EQ(inbox.size(), inboxBefore + (c.notice.empty() ? 0 : 1));
    if (!c.notice.empty()) {
      EXPECT_EQ(inbox.back().subject, res::kNoticeSubject);
      EXPECT_NE(inbox.back().body.find(c.notice), std::string::npos) << inbox.back().body;
      EXPECT_NE(inbox.back().body.find(c.name), std::string::npos) << "the message is named";
    }
    // Clear the folders for the next case.
    for (const char* folder : {res::kFolderSent, res::kFolderOutbox, res::kFolderUndeliverable})
      for (const auto& m : Messages(kUser, folder)) ASSERT_TRUE(m_admin.DeleteMessage(kUser, m.id)) << m_admin.Error();
  }
}

TEST_F(OutgoingPhaseTest, BoardRunSendsAsTheAuthorFromTheBoardsAddress) {
  const Principal board{PrincipalKind::kBoard, "news"};
  const std::string boardAddress = "news@example.jp";
  // The name is in code page 932, the form in which the store holds text. The space after \x63
  // also ends that hex escape.
  const std::string author = "\x8e\x52\x93\x63 <yamada@example.jp>";  // 山田
  AddPrincipal(board, boardAddress);
  AddOutbox(board, "list@example.jp", "notice", author);
  ScriptedPeer peer;
  ServeTestSession(peer, boardAddress);
  // The envelope sender is the board's own address; the author appears only in the From header of
  // the mail.
  ServeMessage(peer, boardAddress, "list@example.jp", "250 ok\r\n", true);
  peer.Start();
  SetSmtpHost(peer.HostWithPort());

  ViewFixture view(std::string(res::kBoardPrefix) + "news", Options());
  ASSERT_TRUE(view.Start());
  ASSERT_TRUE(view.PumpUntilExitTimer());
  ASSERT_TRUE(peer.Finish()) << peer.FailureText();

  EXPECT_EQ(view.View().m_bBoard, 1);
  // The line breaks on both sides make this match the complete header line, so an author left
  // unencoded or extended with more text does not pass.
  const std::string fromLine = std::string("\r\nFrom: ") + EncodeHeaderValue(author.c_str()) + "\r\n";
  // Connections count from 0: number 0 is the test session, which carries no mail, and number 1
  // holds the message.
  EXPECT_NE(peer.ReceivedOn(1).find(fromLine), std::string::npos) << peer.ReceivedOn(1);
  EXPECT_EQ(Subjects(board, res::kFolderSent), (std::vector<std::string>{"notice"}));
}

TEST_F(OutgoingPhaseTest, NameWithBackslashThatIsNoBoardOpensNothing) {
  AddPrincipal(kUser, kAddress);
  ScriptedPeer peer;
  peer.Start();
  SetSmtpHost(peer.HostWithPort());
  // The user taro exists and has an address, yet neither the trailing part of the name nor the
  // backslash form selects that account, so no connection is made.
  ViewFixture view("\\Other\\taro", Options());
  ASSERT_TRUE(view.Start());
  ASSERT_TRUE(view.PumpUntilExitTimer());
  EXPECT_EQ(peer.Connections(), 0u);
  EXPECT_EQ(view.View().m_bBoard, 0);
}

}  // namespace
