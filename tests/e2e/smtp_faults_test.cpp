// The vordex binary against SMTP servers that misbehave: silent, gone after the greeting,
// gone in the middle of a reply line, after DATA or in the middle of the data, replies of
// 100 KB lines, NUL and 8-bit bytes, an unterminated last line, one byte at a time. After
// each, the outbox and the sent folder are checked, and a second run against a sound
// server must send what is left, each message once.
#include <chrono>
#include <functional>
#include <ostream>
#include <string>

#include "tests/e2e/e2e_fixture.h"

namespace e2e {
namespace {

using vtest::ScriptedPeer;

std::string MailFrom() { return std::string("MAIL FROM:<") + kSender + ">"; }
std::string RcptTo() { return std::string("RCPT TO:<") + kRecipient + ">"; }

// The message session up to the end of data, as the server reads it.
ScriptedPeer& ServeUpToEndOfData(ScriptedPeer& peer) {
  return ServeOpen(peer).ExpectLine(RcptTo()).Send("250 ok\r\n").ExpectLine("DATA")
      .Send("354 go\r\n").ReadUntil("\r\n.\r\n");
}

struct SmtpFault {
  const char* name;
  std::function<void(ScriptedPeer&)> script;  // the whole script, from the first connection
  bool filed;      // the message was accepted and left the outbox
  int status;      // vordex's exit status
  const char* words;  // what standard error says after "vordex: taro: SMTP host:port: ";
                      // null: nothing
};
void PrintTo(const SmtpFault& fault, std::ostream* os) { *os << fault.name; }

const std::string k100K(100 * 1024, 'x');

const SmtpFault kFaults[] = {
    // The test session of the phase start fails: nothing is sent.
    {"AcceptsAndNeverSpeaks", [](ScriptedPeer& p) { p.Silent(); }, false, 5,
     "greeting failed: no reply within 2 s"},
    {"ClosesAfterTheGreeting", [](ScriptedPeer& p) { p.Send("220 ready\r\n").Close(); }, false, 5,
     "EHLO failed: the server closed the connection"},
    {"DropsInTheMiddleOfTheHeloReply",
     [](ScriptedPeer& p) { p.Send("220 ready\r\n").ExpectLine("EHLO 127.0.0.1").Send("25").Close(); },
     false, 5, "EHLO failed: the server closed the connection"},
    // However soon the reset comes, the connection was made: it is the greeting that fails.
    {"ResetsInTheMiddleOfTheGreeting", [](ScriptedPeer& p) { p.Send("220 rea").Reset(); }, false, 5,
     "greeting failed: the server closed the connection"},
    {"EightBitInTheReplyCode",
     [](ScriptedPeer& p) { p.Send("2\xff" "0 ready\r\n").ExpectClientClose(); }, false, 5,
     "greeting failed: no reply within 2 s"},

    // The message's own session fails: the message stays in the outbox. A server that
    // cannot be used is 5; one lost in the middle of the message, or refusing it, is 6.
    {"MessageSessionNeverSpeaks",
     [](ScriptedPeer& p) { ServeTestSession(p).Silent(); }, false, 5, "greeting failed: no reply within 2 s"},
    {"MendDropsInTheMiddleOfTheRcptReply",
     [](ScriptedPeer& p) {
       ServeOpen(ServeTestSession(p)).ExpectLine(RcptTo()).Send("250 o").Close();
     },
     false, 6, "connection lost during RCPT TO: the server closed the connection"},
    {"MendDropsAfterData",
     [](ScriptedPeer& p) {
       ServeOpen(ServeTestSession(p)).ExpectLine(RcptTo()).Send("250 ok\r\n").ExpectLine("DATA").Close();
     },
     false, 6, "connection lost during DATA: the server closed the connection"},
    {"MendResetsInTheMiddleOfTheData",
     [](ScriptedPeer& p) {
       ServeOpen(ServeTestSession(p)).ExpectLine(RcptTo()).Send("250 ok\r\n").ExpectLine("DATA")
           .Send("354 go\r\n").ReadBytes(40).Reset();
     },
     false, 6, "connection lost during the "},
    {"MendDropsAfterTheEndOfDataWithoutAReply",
     [](ScriptedPeer& p) { ServeUpToEndOfData(ServeTestSession(p)).Close(); }, false, 6,
     "connection lost during the end of data: the server closed the connection"},
    {"MendDropsInTheMiddleOfTheFinalReply",
     [](ScriptedPeer& p) { ServeUpToEndOfData(ServeTestSession(p)).Send("25").Close(); }, false, 6,
     "connection lost during the end of data: the server closed the connection"},
    // An acceptance that was never finished is no acceptance.
    {"MendUnterminatedFinalReplyThenClose",
     [](ScriptedPeer& p) { ServeUpToEndOfData(ServeTestSession(p)).Send("250 ok").Close(); }, false, 6,
     "connection lost during the end of data: the server closed the connection"},
    // An acceptance that the server keeps open without its line end is taken at the
    // reply time-out.
    {"UnterminatedFinalReplyLeftOpen",
     [](ScriptedPeer& p) { ServeUpToEndOfData(ServeTestSession(p)).Send("250 ok").Silent(3000); },
     true, 0, nullptr},
    {"FinalReplyRefused",
     [](ScriptedPeer& p) { ServeQuit(ServeUpToEndOfData(ServeTestSession(p)).Send("554 no\r\n")); },
     false, 6, "\"m1\" refused at the end of data: 554 no (it stays in the outbox)"},
    {"RecipientDeferred",
     [](ScriptedPeer& p) {
       ServeOpen(ServeTestSession(p)).ExpectLine(RcptTo()).Send("450 4.2.1 mailbox busy\r\n").ExpectLine("RSET")
           .Send("250 reset\r\n");
       ServeQuit(p);
     },
     false, 6, "\"m1\" refused at RCPT TO <"},
    {"DataRefused",
     [](ScriptedPeer& p) {
       ServeOpen(ServeTestSession(p)).ExpectLine(RcptTo()).Send("250 ok\r\n").ExpectLine("DATA")
           .Send("554 5.7.1 rejected\r\n");
       ServeQuit(p);
     },
     false, 6, "\"m1\" refused at DATA: 554 5.7.1 rejected"},

    // Odd but sound servers: the message goes through.
    {"HundredKilobyteGreetingLine",
     [](ScriptedPeer& p) {
       p.Send("220 " + k100K + "\r\n").ExpectLine("EHLO 127.0.0.1").Send("250 hi\r\n")
           .ExpectLine(MailFrom()).Send("250 ok\r\n");
       ServeMessage(ServeQuit(p).Accept(), true);
     },
     true, 0, nullptr},
    {"HundredKilobyteContinuationLines",
     [](ScriptedPeer& p) {
       p.Send("220-" + k100K + "\r\n220-" + k100K + "\r\n220 ready\r\n")
           .ExpectLine("EHLO 127.0.0.1").Send("250-" + k100K + "\r\n250 hi\r\n")
           .ExpectLine(MailFrom()).Send("250 ok\r\n");
       ServeMessage(ServeQuit(p).Accept(), true);
     },
     true, 0, nullptr},
    {"HundredKilobyteFinalReply",
     [](ScriptedPeer& p) {
       ServeQuit(ServeUpToEndOfData(ServeTestSession(p)).Send("250 " + k100K + "\r\n"));
     },
     true, 0, nullptr},
    {"NulAndEightBitBytesInReplies",
     [](ScriptedPeer& p) {
       p.Send(std::string("220 \0r\xe9\xff" "dy\r\n", 10)).ExpectLine("EHLO 127.0.0.1")
           .Send(std::string("250-\0\0\r\n250 \x80\x81\r\n", 16))
           .ExpectLine(MailFrom()).Send("250 ok\r\n");
       ServeQuit(p).Accept();
       ServeOpen(p).ExpectLine(RcptTo()).Send(std::string("250 \0\r\n", 7)).ExpectLine("DATA")
           .Send("354 \xfe\r\n").ReadUntil("\r\n.\r\n").Send(std::string("250 q\0\xff\r\n", 9));
       ServeQuit(p);
     },
     true, 0, nullptr},
    {"OneByteAtATime",
     [](ScriptedPeer& p) {
       for (int session = 0; session < 2; ++session) {
         if (session == 1) p.Accept();
         p.SendSlowly("220-slow\r\n220 ready\r\n", 1).ExpectLine("EHLO 127.0.0.1")
             .SendSlowly("250 hi\r\n", 1).ExpectLine(MailFrom()).SendSlowly("250 ok\r\n", 1);
         if (session == 1) {
           p.ExpectLine(RcptTo()).SendSlowly("250 ok\r\n", 1).ExpectLine("DATA")
               .SendSlowly("354 go\r\n", 1).ReadUntil("\r\n.\r\n").SendSlowly("250 queued\r\n", 1);
         }
         p.ExpectLine("QUIT").SendSlowly("221 bye\r\n", 1).ExpectClientClose();
       }
     },
     true, 0, nullptr},
};

class SmtpFaultRun : public GatewayRun, public ::testing::WithParamInterface<SmtpFault> {};

TEST_P(SmtpFaultRun, OutboxKeepsWhatTheServerDidNotAcceptWhole) {
  const SmtpFault& fault = GetParam();
  AddUser();
  AddOutbox("m1");
  ScriptedPeer peer;
  fault.script(peer);
  peer.Start();
  SetSmtpHost(peer.HostWithPort());

  const ProcessResult r = RunVordex();
  EXPECT_EQ(r.status, fault.status) << r.err;
  if (fault.words != nullptr) {
    const std::string server = "vordex: taro: SMTP " + peer.HostWithPort() + ": ";
    EXPECT_NE(r.err.find(server), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(fault.words), std::string::npos) << r.err;
  } else {
    EXPECT_EQ(r.err.find("vordex:"), std::string::npos) << r.err;
  }
  if (fault.filed) {
    EXPECT_TRUE(peer.Finish()) << peer.FailureText();
    const std::string data = peer.ReceivedOn(1);
    EXPECT_NE(data.find("Body of m1\r\n.\r\n"), std::string::npos) << "the message arrived whole";
    EXPECT_TRUE(Outbox().empty());
    EXPECT_EQ(Sent(), std::vector<std::string>{"m1"});
  } else {
    EXPECT_EQ(Outbox(), std::vector<std::string>{"m1"});
    EXPECT_TRUE(Sent().empty());
  }
  ExpectNextRunSendsTheRest();
}

INSTANTIATE_TEST_SUITE_P(Servers, SmtpFaultRun, ::testing::ValuesIn(kFaults),
                         [](const ::testing::TestParamInfo<SmtpFault>& c) { return c.param.name; });

// A server that keeps a reply going with continuation lines, a few at a time, for longer
// than the reply time-out: the wait must end at the time-out, not when the server stops.
TEST_F(GatewayRun, EndlessContinuationLinesEndAtTheReplyTimeOut) {
  AddUser();
  AddOutbox("m1");
  std::string stream;
  while (stream.size() < 7000) stream += "220-wait\r\n";  // about 7 s at 1 byte a millisecond
  ScriptedPeer peer;
  peer.SendSlowly(stream, 1).Close();
  peer.Start();
  SetSmtpHost(peer.HostWithPort());
  const auto start = std::chrono::steady_clock::now();
  const ProcessResult r = RunVordex();  // reply time-outs of 2 s
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(r.status, 5) << r.err;
  EXPECT_LT(took, std::chrono::seconds(5)) << "the wait outlived its time-out";
  EXPECT_EQ(Outbox(), std::vector<std::string>{"m1"});
}

}  // namespace
}  // namespace e2e
