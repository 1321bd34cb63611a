// CSmtpClient against the scripted loopback peer: the exact bytes of sessions and mail
// transactions, the server's refusals, and servers that stall or go away.
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "res/vordex_texts.h"
#include "smtp/smtp_client.h"
#include "tests/peer/scripted_peer.h"
#include "tests/smtp/record_builder.h"

namespace {

// The bytes a client sent, without the Date line of a mail, which tells when the test ran
// (its length is checked here; its value by the composition tests).
std::string WithoutDateLine(const std::string& sent) {
  // The leading line break keeps the search to line starts, which means a Date line at the very
  // beginning of the text would not be found.
  const size_t at = sent.find("\r\nDate: ");
  // Sessions that end before DATA carry no mail, and their bytes pass through unchanged.
  if (at == std::string::npos) return sent;
  const size_t end = sent.find("\r\n", at + 2);
  // Subtracting at and 2 leaves the line without its line breaks: 37 characters, as in the sample.
  // The length holds for any date only if the day has two digits.
  EXPECT_EQ(end - at - 2, std::string("Date: Fri, 18 Dec 2026 17:32:56 +0900").size());
  // The break before the line is dropped and the one after it kept, so "A\r\nDate: x\r\nB" becomes
  // "A\r\nB". Only the first Date line goes.
  return sent.substr(0, at) + sent.substr(end);
}

using vtest::RecordBuilder;
using vtest::ScriptedPeer;

// The From header carries this text whole, while MAIL FROM carries only the address between the
// angle brackets.
const char kSender[] = "\"Sender\" <sender@example.jp>";

// Records the status texts the client sends to its owner.
class StatusWindow : public tk::CWnd {
 public:
  // The window is created at once so that it can receive messages. It keeps a plain pointer, so
  // the client has to outlive it; tests declare the client first.
  explicit StatusWindow(const CSmtpClient* client) : m_client(client) { CreateEx(nullptr); }
  tk::LRESULT WindowProc(tk::UINT message, tk::WPARAM wParam, tk::LPARAM lParam) override {
    if (message == tk::WM_COMMAND && wParam == CSmtpClient::kStatusCommand) {
      // The message carries only the command, so the text is copied from the client as it arrives;
      // m_strStatus holds just the latest one.
      texts.push_back(m_client->m_strStatus);
      return 0;
    }
    return tk::CWnd::WindowProc(message, wParam, lParam);
  }
  std::vector<std::string> texts;

 private:
  const CSmtpClient* m_client;
};

// The server side of an opened session, as the client must speak it.
ScriptedPeer& ServeSessionOpen(ScriptedPeer& peer) {
  // Only plain 250 answers here: without 8BITMIME in the EHLO reply the client sends MAIL FROM
  // with no BODY parameter, as kSessionOpenBytes expects.
  return peer.Send("220 sink ready\r\n")
      .ExpectLine("EHLO 127.0.0.1")
      .Send("250 hello\r\n")
      .ExpectLine("MAIL FROM:<sender@example.jp>")
      .Send("250 sender ok\r\n");
}

ScriptedPeer& ServeQuit(ScriptedPeer& peer) {
  return peer.ExpectLine("QUIT").Send("221 bye\r\n").ExpectClientClose();
}

// The client's half of ServeSessionOpen, used as the prefix of the byte comparisons. A change to
// one needs the same change in the other.
const char kSessionOpenBytes[] = "EHLO 127.0.0.1\r\nMAIL FROM:<sender@example.jp>\r\n";

class SmtpSessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // These defaults are static and shared by the whole process. They are lowered before any
    // client is made, and TearDown sets the longer values for whatever runs next.
    CMailSocket::SetDefaultTimeouts(3, 3);
  }
  void TearDown() override { CMailSocket::SetDefaultTimeouts(120, 30); }

  // Starts the peer and opens a session through Start, as the outgoing phase does.
  int StartSession(ScriptedPeer& peer, CSmtpClient& client, tk::CWnd* owner = nullptr) {
    // Callers write the whole script first, because the peer is started here. The settings are
    // zeroed and only the SMTP host is filled in.
    peer.Start();
    ServerSettings settings{};
    std::snprintf(settings.smtpHost, sizeof settings.smtpHost, "%s", peer.HostWithPort().c_str());
    return client.Start(owner, settings, kSender);
  }

  // A record with one recipient and a short body.
  static RecordBuilder SimpleRecord() {
    // Has no message id, cc or bcc. SimpleData spells out the mail this record gives, so the two
    // change together.
    RecordBuilder b;
    b.Set(&MessageRecord::to, "rcpt@example.jp")
        .Set(&MessageRecord::subject, "Test")
        .Set(&MessageRecord::body, "Hello\r\n");
    return b;
  }
  // The mail as sent after DATA, without its Date line and with the closing dot line. An ASCII
  // subject stays unencoded, and without a message id in the record there are no Message-Id or
  // X-OVane-Id lines.
  static std::string SimpleData() {
    return "To: rcpt@example.jp\r\nSubject: Test\r\nFrom: \"Sender\" <sender@example.jp>\r\n"
           "X-Mailer: ovane Web-Mail\r\nMime-Version: 1.0\r\n"
           "Content-Type: text/plain; charset=iso-2022-jp\r\n"
           "Content-Transfer-Encoding: 7bit\r\n\r\nHello\r\n.\r\n";
  }
};

TEST_F(SmtpSessionTest, StartSpeaksHeloWithoutPortAndReportsStatus) {
  ScriptedPeer peer;
  // The client must read through both "220-" lines to the final "220 " line before it sends EHLO;
  // the EHLO answer has two lines as well.
  peer.Send("220-first line\r\n220-second line\r\n220 last line\r\n")
      .ExpectLine("EHLO 127.0.0.1")
      .Send("250-sink\r\n250 SIZE 1000\r\n")
      .ExpectLine("MAIL FROM:<sender@example.jp>")
      .Send("250 ok\r\n");
  ServeQuit(peer).Accept();
  ServeSessionOpen(peer);
  ServeQuit(peer);

  CSmtpClient client;
  // Declared after the client, so it is destroyed first and never points at a client that is gone.
  StatusWindow owner(&client);
  ASSERT_EQ(StartSession(peer, client, &owner), 1);
  EXPECT_EQ(client.m_bOpen, 1);
  client.Disconnect();
  EXPECT_EQ(owner.texts, (std::vector<std::string>{res::kStatusConnecting, res::kStatusConnected,
                                                   res::kStatusDisconnected}));

  // Per-message sessions run without an owner: no more status texts.
  ASSERT_EQ(client.Reopen(), 1);
  // Reopen takes no arguments: host and sender are those given to Start, which is why both
  // connections show the same bytes below.
  client.Disconnect();
  EXPECT_EQ(owner.texts.size(), 3u);
  ASSERT_TRUE(peer.Finish()) << peer.FailureText();
  EXPECT_EQ(peer.ReceivedOn(0), std::string(kSessionOpenBytes) + "QUIT\r\n");
  EXPECT_EQ(peer.ReceivedOn(1), std::string(kSessionOpenBytes) + "QUIT\r\n");
}

// One way in which opening a session fails: what the peer does, every byte the client may send
// until then, and how the client describes the failure afterwards.
struct OpenFailureCase {
  const char* name;
  std::function<void(ScriptedPeer&)> script;
  std::string wantReceived;
  int wantFailure;
  // The client's own name for the exchange that failed. After a refused EHLO it is "HELO" if that
  // was tried as well.
  const char* wantStep;
  std::string wantReply;
};

// EHLO first: a server that lists 8BITMIME gets MAIL FROM with BODY=8BITMIME and a UTF-8
// message as 8bit; one that refuses EHLO gets HELO, and the message goes as base64.
TEST_F(SmtpSessionTest, EhloDecidesHowAUtf8MessageGoes) {
  // `greet` scripts only the part up to the answer to EHLO or HELO; the loop adds the same mail
  // transaction to each case. The 8BITMIMEX case shows that the keyword has to match as a whole
  // word and not as a prefix.
  struct Case {
    const char* name;
    std::function<void(ScriptedPeer&)> greet;
    const char* mailFrom;
    const char* wantEncoding;
  } cases[] = {
      {"8BITMIME listed",
       [](ScriptedPeer& p) {
         // The keyword is in lower case and on a middle line: the client must ignore case and look
         // at all lines of the reply, not only the last.
         p.Send("220 hi\r\n").ExpectLine("EHLO 127.0.0.1").Send("250-hi\r\n250-8bitmime\r\n250 SIZE\r\n");
       },
       "MAIL FROM:<sender@example.jp> BODY=8BITMIME", "Content-Transfer-Encoding: 8bit\r\n"},
      {"8BITMIME on the last line",
       [](ScriptedPeer& p) { p.Send("220 hi\r\n").ExpectLine("EHLO 127.0.0.1").Send("250-hi\r\n250 8BITMIME\r\n"); },
       "MAIL FROM:<sender@example.jp> BODY=8BITMIME", "Content-Transfer-Encoding: 8bit\r\n"},
      {"not listed",
       [](ScriptedPeer& p) { p.Send("220 hi\r\n").ExpectLine("EHLO 127.0.0.1").Send("250-hi\r\n250 8BITMIMEX\r\n"); },
       "MAIL FROM:<sender@example.jp>", "Content-Transfer-Encoding: base64\r\n"},
      {"EHLO refused, HELO taken",
       [](ScriptedPeer& p) {
         // HELO follows on the same connection after the 502. Its answer announces no extensions,
         // so the mail has to be made of 7-bit characters, hence base64.
         p.Send("220 hi\r\n").ExpectLine("EHLO 127.0.0.1").Send("502 no\r\n").ExpectLine("HELO 127.0.0.1")
             .Send("250 hi\r\n");
       },
       "MAIL FROM:<sender@example.jp>", "Content-Transfer-Encoding: base64\r\n"},
  };
  for (const Case& c : cases) {
    ScriptedPeer peer;
    c.greet(peer);
    peer.ExpectLine(c.mailFrom).Send("250 ok\r\n").ExpectLine("RCPT TO:<rcpt@example.jp>").Send("250 ok\r\n")
        .ExpectLine("DATA").Send("354 go\r\n").ReadUntil("\r\n.\r\n").Send("250 queued\r\n");
    ServeQuit(peer);
    CSmtpClient client;
    ASSERT_EQ(StartSession(peer, client), 1) << c.name;
    RecordBuilder record;
    // The body needs a character that ISO-2022-JP as used here cannot carry. Plain kana would go
    // out as 7bit in every case, and the EHLO answer would make no difference.
    record.Set(&MessageRecord::to, "rcpt@example.jp").Set(&MessageRecord::body, "\x87\x40\r\n");  // ①
    EXPECT_EQ(client.SendMail(&record.Record(), nullptr), 1) << c.name;
    client.Disconnect();
    EXPECT_TRUE(peer.Finish()) << c.name << ": " << peer.FailureText();
    EXPECT_NE(peer.Received().find(c.wantEncoding), std::string::npos) << c.name;
  }
}

// All cases share one rule: a session that could not be opened is closed without QUIT, so no
// wantReceived ends in one.
TEST_F(SmtpSessionTest, RefusedSessionsCloseTheConnection) {
  const OpenFailureCase cases[] = {
      {"greeting 421", [](ScriptedPeer& p) { p.Send("421 busy\r\n").ExpectClientClose(); }, "",
       CSmtpClient::kOpenRefused, "greeting", "421 busy"},
      {"EHLO and HELO refused",
       [](ScriptedPeer& p) {
         // A 500 to EHLO leads to a second try with HELO. The step and reply kept are those of the
         // last refusal, HELO and 501, not the first.
         p.Send("220 hi\r\n").ExpectLine("EHLO 127.0.0.1").Send("500 what\r\n")
             .ExpectLine("HELO 127.0.0.1").Send("501 no\r\n").ExpectClientClose();
       },
       "EHLO 127.0.0.1\r\nHELO 127.0.0.1\r\n", CSmtpClient::kOpenRefused, "HELO", "501 no"},
      {"EHLO refused for a while",
       [](ScriptedPeer& p) {
         // A 421 says the service is going away, so HELO is not tried and EHLO remains the failed
         // step.
         p.Send("220 hi\r\n").ExpectLine("EHLO 127.0.0.1").Send("421 later\r\n").ExpectClientClose();
       },
       "EHLO 127.0.0.1\r\n", CSmtpClient::kOpenRefused, "EHLO", "421 later"},
      {"sender refused",
       [](ScriptedPeer& p) {
         // ReadLine accepts any line here; the exact MAIL FROM is checked below through the
         // received bytes.
         p.Send("220 hi\r\n").ExpectLine("EHLO 127.0.0.1").Send("250 ok\r\n").ReadLine()
             .Send("553 not yours\r\n").ExpectClientClose();
       },
       kSessionOpenBytes, CSmtpClient::kOpenRefused, "MAIL FROM", "553 not yours"},
      {"server closes before greeting", [](ScriptedPeer& p) { p.Close(); }, "", CSmtpClient::kOpenNoReply,
       "greeting", "SMTP Timeout"},
  };
  // Each case has its own peer and client, so nothing carries over. The peer must also have run
  // its script to the end, which shows that the client closed the connection.
  for (const OpenFailureCase& c : cases) {
    ScriptedPeer peer;
    c.script(peer);
    CSmtpClient client;
    EXPECT_EQ(StartSession(peer, client), 0) << c.name;
    EXPECT_EQ(client.m_bOpen, 0) << c.name;
    EXPECT_FALSE(client.IsConnected()) << c.name;
    EXPECT_TRUE(peer.Finish()) << c.name << ": " << peer.FailureText();
    EXPECT_EQ(peer.Received(), c.wantReceived) << c.name;
    EXPECT_EQ(client.m_nOpenFailure, c.wantFailure) << c.name;
    EXPECT_STREQ(client.m_pszStep, c.wantStep) << c.name;
    EXPECT_EQ(client.m_strLastReply, c.wantReply) << c.name;
  }
}

TEST_F(SmtpSessionTest, UnreachableServerKeepsTheSystemsReason) {
  CSmtpClient client;
  ServerSettings settings{};
  // A port with no listener makes the connect fail at once instead of running into the timeout.
  const int port = vtest::FreeLoopbackPort();
  std::snprintf(settings.smtpHost, sizeof settings.smtpHost, "127.0.0.1:%d", port);
  EXPECT_EQ(client.Start(nullptr, settings, kSender), 0);
  EXPECT_EQ(client.m_nOpenFailure, CSmtpClient::kOpenUnreachable);
  // The reason is kept both as a number and as text; the text is what ends up in the failure line
  // of a run.
  EXPECT_EQ(client.m_nLastError, kConnectRefused);
  EXPECT_EQ(client.m_strConnectReason, "Connection refused");
}

TEST_F(SmtpSessionTest, MendHeloNamesTheConfiguredHostWithoutItsPort) {
  const struct {
    ScriptedPeer::Family family;
    const char* host;  // the port is appended
    const char* wantHelo;
  } cases[] = {
      {ScriptedPeer::Family::kIPv4, "127.0.0.1", "EHLO 127.0.0.1"},
      {ScriptedPeer::Family::kIPv4, "localhost", "EHLO localhost"},
      {ScriptedPeer::Family::kIPv6, "[::1]", "EHLO [::1]"},
  };
  for (const auto& c : cases) {
    // A machine without an IPv6 loopback passes over that case and still tests the others.
    if (c.family == ScriptedPeer::Family::kIPv6 && !ScriptedPeer::HaveIPv6Loopback()) continue;
    ScriptedPeer::Options options;
    options.family = c.family;
    ScriptedPeer peer(options);
    peer.Send("220 hi\r\n").ExpectLine(c.wantHelo).Send("250 ok\r\n").ReadLine()
        .Send("250 ok\r\n");
    ServeQuit(peer);
    peer.Start();
    CSmtpClient client;
    // Gives for example "[::1]:2525". The client has to cut at the colon after the bracket, not at
    // those inside the address, and keep the brackets in EHLO.
    const std::string host = std::string(c.host) + ":" + std::to_string(peer.Port());
    EXPECT_EQ(client.OpenSession(host.c_str(), kSender), 1) << host;
    client.Disconnect();
    EXPECT_TRUE(peer.Finish()) << host << ": " << peer.FailureText();
  }
}

TEST_F(SmtpSessionTest, MailFromCarriesTheSendersAddress) {
  // The sender goes between the angle brackets as it stands if it has none of its own: the
  // trailing comment and the blanks stay, and an empty sender gives the null path. In the last
  // case the two characters CR LF become a single space.
  const struct {
    const char* sender;
    const char* wantLine;
  } cases[] = {
      {"taro@example.jp (Taro)", "MAIL FROM:<taro@example.jp (Taro)>"},
      {"", "MAIL FROM:<>"},
      {"   ", "MAIL FROM:<   >"},
      // A line break in the stored sender never ends the command line.
      {"taro@example.jp\r\nRSET", "MAIL FROM:<taro@example.jp RSET>"},
  };
  for (const auto& c : cases) {
    ScriptedPeer peer;
    peer.Send("220 hi\r\n").ExpectLine("EHLO 127.0.0.1").Send("250 ok\r\n")
        .ExpectLine(c.wantLine).Send("250 ok\r\n");
    ServeQuit(peer);
    peer.Start();
    CSmtpClient client;
    // OpenSession takes host and sender directly, so the cases need neither settings nor an owner
    // window.
    EXPECT_EQ(client.OpenSession(peer.HostWithPort().c_str(), c.sender), 1) << c.sender;
    client.Disconnect();
    EXPECT_TRUE(peer.Finish()) << c.sender << ": " << peer.FailureText();
  }
}

TEST_F(SmtpSessionTest, SendMailWireBytesAndFiling) {
  ScriptedPeer peer;
  // Recipients are offered in the order To, Cc, Bcc, one command each, with the display name
  // removed from "Taro".
  ServeSessionOpen(peer)
      .ExpectLine("RCPT TO:<taro@example.jp>").Send("250 ok\r\n")
      .ExpectLine("RCPT TO:<copy@example.jp>").Send("250 ok\r\n")
      .ExpectLine("RCPT TO:<hidden@example.jp>").Send("250 ok\r\n")
      .ExpectLine("DATA").Send("354 go ahead\r\n")
      .ReadUntil("\r\n.\r\n").Send("250 queued\r\n");
  ServeQuit(peer);
  CSmtpClient client;
  ASSERT_EQ(StartSession(peer, client), 1);

  RecordBuilder record;
  // The Bcc address must show up in RCPT TO and nowhere in the mail. The message id yields two
  // headers. The body tests dot doubling at line starts: "." goes out as ".." and "...more" as
  // "....more".
  record.Set(&MessageRecord::to, "\"Taro\" <taro@example.jp>")
      .Set(&MessageRecord::cc, "copy@example.jp")
      .Set(&MessageRecord::bcc, "hidden@example.jp")
      .Set(&MessageRecord::subject, "\x82\xa0")
      .Set(&MessageRecord::messageId, "<1@example.jp>")
      .Set(&MessageRecord::body, "\x82\xa0\r\n.\r\n...more\r\n");
  EXPECT_EQ(client.SendMail(&record.Record(), nullptr), 1);
  client.Disconnect();
  ASSERT_TRUE(peer.Finish()) << peer.FailureText();

  // Checked separately because WithoutDateLine also accepts a mail that has no Date line.
  EXPECT_NE(peer.Received().find("\r\nDate: "), std::string::npos);
  // The complete conversation is compared, so header order counts too. The character stored as the
  // bytes 82 a0 leaves as 24 22 between the two ISO-2022-JP escape sequences, in the body directly
  // and in the subject as base64.
  EXPECT_EQ(WithoutDateLine(peer.Received()),
            std::string(kSessionOpenBytes) +
                "RCPT TO:<taro@example.jp>\r\nRCPT TO:<copy@example.jp>\r\n"
                "RCPT TO:<hidden@example.jp>\r\nDATA\r\n"
                "To: \"Taro\" <taro@example.jp>\r\n"
                "Cc: copy@example.jp\r\n"
                "Subject: =?ISO-2022-JP?B?GyRCJCIbKEI=?=\r\n"
                "From: \"Sender\" <sender@example.jp>\r\n"
                "Message-Id: <1@example.jp>\r\n"
                "X-OVane-Id: <1@example.jp>\r\n"
                "X-Mailer: ovane Web-Mail\r\n"
                "Mime-Version: 1.0\r\n"
                "Content-Type: text/plain; charset=iso-2022-jp\r\n"
                "Content-Transfer-Encoding: 7bit\r\n"
                "\r\n"
                "\x1b$B$\"\x1b(B\r\n..\r\n....more\r\n.\r\nQUIT\r\n");
  // An empty step means nothing failed; it stays so through Disconnect.
  EXPECT_STREQ(client.m_pszStep, "");
}

// One answer pattern after an opened session, with the result, the reason and the bytes it has to
// lead to.
struct TransactionCase {
  const char* name;
  std::function<void(ScriptedPeer&)> script;  // after the session is open
  int wantResult;
  // A negative value means the reason is not checked.
  int wantFailure;
  // An empty string means the bytes are not compared.
  std::string wantAfterOpen;  // what the client sent after MAIL FROM
  const char* wantStep;       // the step that failed
};

TEST_F(SmtpSessionTest, ServerAnswersDecideWhetherTheMessageIsAccepted) {
  const std::string data = SimpleData();
  const TransactionCase cases[] = {
      {"the only recipient refused for good: RSET, no DATA",
       [](ScriptedPeer& p) {
         // The 550 means there is nobody left to send to. RSET clears the transaction, and the
         // connection stays good enough for an orderly QUIT.
         p.ReadLine().Send("550 no such user\r\n").ExpectLine("RSET").Send("250 reset\r\n");
         ServeQuit(p);
       },
       0, CSmtpClient::kSendAllRefused, "RCPT TO:<rcpt@example.jp>\r\nRSET\r\nQUIT\r\n", "RCPT TO"},
      {"a recipient refused for now: RSET, no DATA",
       [](ScriptedPeer& p) {
         // Differs from the case above only in the 4xx code, and that alone changes the result
         // from refused to deferred.
         p.ReadLine().Send("450 mailbox busy\r\n").ExpectLine("RSET").Send("250 reset\r\n");
         ServeQuit(p);
       },
       0, CSmtpClient::kSendDeferred, "RCPT TO:<rcpt@example.jp>\r\nRSET\r\nQUIT\r\n", "RCPT TO"},
      {"DATA refused: nothing more is sent",
       [](ScriptedPeer& p) {
         // After a refused DATA no byte of the mail may follow, since the server would read it as
         // commands. No RSET is sent here either, just QUIT.
         p.ReadLine().Send("250 ok\r\n").ExpectLine("DATA").Send("554 no recipients\r\n");
         ServeQuit(p);
       },
       0, CSmtpClient::kSendDataRefused, "RCPT TO:<rcpt@example.jp>\r\nDATA\r\nQUIT\r\n", "DATA"},
      {"end of data refused",
       [](ScriptedPeer& p) {
         // The refusal comes after the full mail was sent, so the expected bytes include it. The
         // session survives, and QUIT still follows.
         p.ReadLine().Send("250 ok\r\n").ExpectLine("DATA").Send("354 go\r\n")
             .ReadUntil("\r\n.\r\n").Send("554 rejected as spam\r\n");
         ServeQuit(p);
       },
       0, CSmtpClient::kSendRejected, "RCPT TO:<rcpt@example.jp>\r\nDATA\r\n" + data + "QUIT\r\n",
       "the end of data"},
      {"server closes after DATA",
       [](ScriptedPeer& p) {
         // The peer goes away in the middle of the transfer, so the case fixes only the result and
         // the step, not the reason or the bytes.
         p.ReadLine().Send("250 ok\r\n").ExpectLine("DATA").Send("354 go\r\n").Close();
       },
       0, -1, "", "the end of data"},
  };
  for (const TransactionCase& c : cases) {
    ScriptedPeer peer;
    ServeSessionOpen(peer);
    c.script(peer);
    CSmtpClient client;
    ASSERT_EQ(StartSession(peer, client), 1) << c.name;
    RecordBuilder record = SimpleRecord();
    EXPECT_EQ(client.SendMail(&record.Record(), nullptr), c.wantResult) << c.name;
    if (c.wantFailure >= 0) {
      EXPECT_EQ(client.m_nSendFailure, c.wantFailure) << c.name;
    }
    client.Disconnect();
    EXPECT_TRUE(peer.Finish()) << c.name << ": " << peer.FailureText();
    if (!c.wantAfterOpen.empty()) {
      EXPECT_EQ(WithoutDateLine(peer.Received()), kSessionOpenBytes + c.wantAfterOpen) << c.name;
    }
    EXPECT_STREQ(client.m_pszStep, c.wantStep) << c.name;
  }
}

TEST_F(SmtpSessionTest, MendUncomposableRecordSendsNoCommand) {
  ScriptedPeer peer;
  ServeSessionOpen(peer);
  ServeQuit(peer);
  CSmtpClient client;
  ASSERT_EQ(StartSession(peer, client), 1);
  RecordBuilder record;
  // The first address is fine, the second has a local part of 600 characters. The whole record
  // must fail, not just the bad recipient.
  record.Set(&MessageRecord::to, "ok@example.jp\n" + std::string(600, 'a') + "@example.jp");
  EXPECT_EQ(client.SendMail(&record.Record(), nullptr), 0);
  EXPECT_EQ(client.m_nSendFailure, CSmtpClient::kSendCompose);
  client.Disconnect();
  ASSERT_TRUE(peer.Finish()) << peer.FailureText();
  // Composing comes before the first RCPT TO, so the good address was not announced either, and
  // the open session simply ends with QUIT.
  EXPECT_EQ(peer.Received(), std::string(kSessionOpenBytes) + "QUIT\r\n");
  EXPECT_STREQ(client.m_pszStep, "composing");
}

// A narrow path to the server, as on a slow link: little room in flight, so the send
// queue fills and stays full while the server reads.
void NarrowSendPath(CSmtpClient& client) {
  // The socket exists only once the session is open, so this is called after StartSession.
  int sendBuffer = 4096;
  setsockopt(client.m_hSocket, SOL_SOCKET, SO_SNDBUF, &sendBuffer, sizeof sendBuffer);
}

// The largest message a record can hold, read by a server with a small window that takes
// its time: every byte must still arrive, in order.
RecordBuilder LargeRecord() {
  RecordBuilder record;
  std::string body;
  // A pass adds 27 bytes, or 29 with a line break, so stopping 80 bytes short of the field keeps
  // Set from cutting the text, perhaps in the middle of a two-byte character.
  while (body.size() + 80 < sizeof(MessageRecord::body)) {
    body += "\x93\xfa\x96\x7b\x8c\xea\x82\xcc\x96\x7b\x95\xb6 line of text, ";
    // Breaks fall where the length is a multiple of 7. Seven pieces make 189 bytes, which gives
    // the first line; with its break that is 191, and two more pieces reach 245. Lines after the
    // first are thus 54 bytes long.
    if (body.size() % 7 == 0) body += "\r\n";
  }
  record.Set(&MessageRecord::to, "rcpt@example.jp").Set(&MessageRecord::body, body);
  return record;
}

TEST_F(SmtpSessionTest, MendLargeMessageReachesASlowReaderWhole) {
  RecordBuilder record = LargeRecord();
  ComposedMail mail;
  // Composed here with the same arguments that SendMail will use, to learn how many bytes the peer
  // has to read.
  ASSERT_EQ(ComposeMail(record.Record(), nullptr, kSender, &mail), ComposeError::kNone);
  // Keeps the test meaningful: a message that fits into one socket buffer would not exercise
  // sending in parts.
  ASSERT_GT(mail.data.size(), static_cast<size_t>(kSocketBufferSize));

  ScriptedPeer::Options options;
  options.receiveBufferBytes = 4096;
  ScriptedPeer peer(options);
  // ReadSlowly is given an exact byte count. It holds although SendMail composes the mail anew,
  // because the Date line has the same length whatever the time.
  ServeSessionOpen(peer).ReadLine().Send("250 ok\r\n").ExpectLine("DATA").Send("354 go\r\n")
      .ReadSlowly(mail.data.size(), 4096, 5).Send("250 ok\r\n");
  ServeQuit(peer);
  CSmtpClient client;
  ASSERT_EQ(StartSession(peer, client), 1);
  NarrowSendPath(client);
  EXPECT_EQ(client.SendMail(&record.Record(), nullptr), 1);
  client.Disconnect();
  // Reading in small portions with pauses takes a while, so the peer gets a longer limit than in
  // the other tests.
  ASSERT_TRUE(peer.Finish(30000)) << peer.FailureText();
  std::string received = peer.Received();
  // Skips the six characters of the DATA command line, so that the mail itself begins at start.
  size_t start = received.find("DATA\r\n") + 6;
  // Composed again here, so its Date may be a second off: compared without it.
  const std::string want = WithoutDateLine(mail.data);
  // Only the first want.size() bytes are compared, as the QUIT line follows the mail.
  EXPECT_TRUE(WithoutDateLine(received.substr(start)).compare(0, want.size(), want) == 0)
      << "the message did not arrive whole and in order";
}

TEST_F(SmtpSessionTest, MendStalledHandoverFailsWithoutQuit) {
  // Half-width katakana double in size on the wire: about 64 KB of body.
  RecordBuilder record;
  // Each pass adds 52 bytes and the loop stops 60 short of the field, so Set does not cut the
  // body.
  std::string body;
  while (body.size() + 60 < sizeof(MessageRecord::body)) body += std::string(50, '\xb1') + "\r\n";
  record.Set(&MessageRecord::to, "rcpt@example.jp").Set(&MessageRecord::body, body);
  ScriptedPeer::Options options;
  // A small window here and a small send buffer on the client leave most of the mail without room
  // once the peer stops reading.
  options.receiveBufferBytes = 2048;
  ScriptedPeer peer(options);
  ServeSessionOpen(peer).ReadLine().Send("250 ok\r\n").ExpectLine("DATA").Send("354 go\r\n")
      .Delay(10000);  // reads nothing more
  CSmtpClient client;
  ASSERT_EQ(StartSession(peer, client), 1);
  NarrowSendPath(client);
  // Lowered only after the session is open, so it applies to the handover and not to connecting.
  // It is far shorter than the peer's delay, so the client gives up first.
  client.m_nCommandTimeout = 1;
  EXPECT_EQ(client.SendMail(&record.Record(), nullptr), 0);
  EXPECT_EQ(client.m_nSendFailure, CSmtpClient::kSendIncomplete);
  // Has to close without QUIT: in the middle of the data the server would take that line for
  // message text. The loss remains visible through ServerLost() afterwards.
  client.Disconnect();
  EXPECT_FALSE(client.IsConnected());
  EXPECT_TRUE(client.ServerLost());
  EXPECT_STREQ(client.m_pszStep, "the message data");
  // The peer is not asked to finish, as it is still in its delay; only what it has received so far
  // is looked at.
  EXPECT_EQ(peer.Received().find("QUIT"), std::string::npos);
}


// The client's reading of one reply: the expected code decides 1 or 0; without a reply line
// the reply holds the no-reply text and m_nLastWait tells why (no socket here, so a wait
// that finds nothing held has lost the server).
TEST(SmtpReplyWait, ExpectedCodeAndNoReply) {
  // `held` is what already lies in the receive buffer when the wait begins; the last three fields
  // are the return value, the reply text and m_nLastWait.
  struct Case {
    const char* name;
    std::string held;
    const char* code;
    int result;
    const char* reply;
    ReplyResult wait;
  };
  // Of a multi-line reply only the last line is returned. The code is compared as a prefix, so "3"
  // accepts 354. An empty line ends the wait as no reply, even though "250 late" lies right behind
  // it in the buffer.
  const Case cases[] = {
      {"expected code", "250-one\r\n250 two\r\n", "250", 1, "250 two", ReplyResult::kReplied},
      {"other code", "550 no such user\r\n", "250", 0, "550 no such user", ReplyResult::kReplied},
      {"code by its first digit", "354 go on\r\n", "3", 1, "354 go on", ReplyResult::kReplied},
      {"empty line", "\r\n250 late\r\n", "250", 0, "SMTP Timeout", ReplyResult::kNoReply},
      {"nothing", "", "250", 0, "SMTP Timeout", ReplyResult::kLost},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CSmtpClient client;
    // Puts the bytes where a receive would have left them, with the length and the closing NUL set
    // to match, so no connection is needed.
    std::memcpy(client.m_pRecvBuf, c.held.data(), c.held.size());
    client.m_nRecvLen = static_cast<int>(c.held.size());
    client.m_pRecvBuf[client.m_nRecvLen] = '\0';
    // One byte more than the longest reply line, for the NUL.
    char reply[kReplyLineMax + 1];
    EXPECT_EQ(client.WaitSmtpReply(c.code, reply, 5), c.result);
    EXPECT_STREQ(reply, c.reply);
    EXPECT_EQ(client.m_nLastWait, c.wait);
  }
}

}  // namespace
