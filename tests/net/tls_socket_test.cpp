// CMailSocket with TLS on, against the scripted peer speaking TLS on loopback: the
// handshake and its failures in words, replies and large sends through the session, bytes
// held inside the session that poll cannot see, and a peer that drops TCP without
// close_notify while decrypted lines are still held.
#include <gtest/gtest.h>

#include <string>

#include "net/mail_socket.h"
#include "tests/peer/scripted_peer.h"
#include "tests/peer/test_certs.h"
#include "toolkit/stop_request.h"

namespace {

using vtest::ScriptedPeer;

// Runs a mail socket over TLS against a scripted server thread on loopback and checks replies,
// sends, buffering and the wording of failures. A test first writes the whole server script, then
// starts the peer, connects in plain TCP and turns TLS on, trusting the test CA unless a case
// picks another. Steps and client calls must pair up, since each script step waits for its bytes
// or for the client to close. Finish tells whether the server side saw what its script expected.
struct TestSocket : CMailSocket {
  TestSocket() {
    m_nLoginTimeout = 5;
    m_nCommandTimeout = 5;
  }
};

// Every line ends a reply.
bool AnyLine(const char*, int) { return true; }
// Gives 1 only for kReplied; an empty line or a lost connection gives 0, so callers can assert on
// one number.
int WaitLine(CMailSocket& socket, char* reply) {
  return socket.WaitReply(AnyLine, reply, 5) == ReplyResult::kReplied ? 1 : 0;
}

class TlsSocketTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(certs.Ok()); }
  // Makes the handshake the first script step, so what a test chains on afterwards travels
  // encrypted. The certificate name picks the server's identity.
  ScriptedPeer& ServeTls(ScriptedPeer& peer, const char* cert = "server") {
    return peer.StartTls(certs.Cert(cert), certs.Key(cert));
  }
  // Starts the peer itself, so the script must be complete before this call. "localhost" is the
  // name the certificate is checked against.
  void ConnectTls(TestSocket& socket, ScriptedPeer& peer) {
    peer.Start();
    ASSERT_EQ(socket.Connect("localhost", peer.Port()), 1);
    ASSERT_EQ(socket.StartTls(certs.Ca().c_str()), 1) << socket.m_strTlsError;
    ASSERT_TRUE(socket.TlsOn());
  }
  const vtest::TestCerts& certs = vtest::TestCerts::Get();
};

TEST_F(TlsSocketTest, RepliesAndCommandsGoThroughTheSession) {
  ScriptedPeer peer;
  ServeTls(peer).Send("+OK ready\r\n").ExpectLine("CAPA").Send("+OK\r\nUSER\r\n.\r\n")
      .ExpectLine("QUIT").Send("+OK bye\r\n").CloseTls();
  TestSocket socket;
  ConnectTls(socket, peer);
  EXPECT_EQ(socket.TlsPeer().subject, "CN = localhost");
  char reply[kReplyLineMax + 1];
  ASSERT_EQ(WaitLine(socket, reply), 1);
  EXPECT_STREQ(reply, "+OK ready");
  socket.QueueSend("CAPA\r\n", -1);
  ASSERT_EQ(WaitLine(socket, reply), 1);
  char line[kReplyLineMax + 2];
  // "USER" counts 4: the stored newline is not part of the result. The next line is the lone "."
  // and counts 1.
  EXPECT_EQ(socket.ReadLine(line, kReplyLineMax, 5), 4);
  EXPECT_EQ(socket.ReadLine(line, kReplyLineMax, 5), 1);
  socket.QueueSend("QUIT\r\n", -1);
  ASSERT_EQ(WaitLine(socket, reply), 1);
  EXPECT_STREQ(reply, "+OK bye");
  EXPECT_TRUE(peer.Finish()) << peer.FailureText();
  // An orderly end, with CloseTls sending close_notify, must leave no error text behind.
  EXPECT_EQ(socket.m_strTlsError, "");
}

TEST_F(TlsSocketTest, ALargeSendArrivesWhole) {
  std::string block;
  // Numbered lines make a lost, repeated or swapped piece show up when the peer compares the whole
  // block.
  for (int i = 0; block.size() < 200000; ++i) block += "line " + std::to_string(i) + "\r\n";
  ScriptedPeer peer;
  ServeTls(peer).ExpectBytes(block).Send("250 ok\r\n").ExpectClientClose();
  TestSocket socket;
  ConnectTls(socket, peer);
  size_t done = 0;
  const uint64_t end = tk::GetTickCount64() + 10000;
  // QueueSend may take only part of what it is offered, so the offset moves by its result. Once
  // everything is queued, the loop goes on until the send buffer is empty as well. The ten-second
  // bound turns a stall into a failed assertion.
  while ((done < block.size() || socket.m_nSendLen > 0) && tk::GetTickCount64() < end) {
    if (done < block.size())
      done += static_cast<size_t>(socket.QueueSend(block.data() + done, static_cast<int>(block.size() - done)));
    else
      socket.FlushSend();
    socket.PumpWait(1);
  }
  ASSERT_EQ(done, block.size());
  char reply[kReplyLineMax + 1];
  EXPECT_EQ(WaitLine(socket, reply), 1);
  EXPECT_STREQ(reply, "250 ok");
  socket.Close();
  EXPECT_TRUE(peer.Finish()) << peer.FailureText();
}

TEST_F(TlsSocketTest, BytesHeldInsideTheSessionAreReportedReadable) {
  const std::string record(3000, 'x');
  ScriptedPeer peer;
  ServeTls(peer).Send(record).Silent();
  TestSocket socket;
  ConnectTls(socket, peer);
  // A nearly full receive buffer takes only part of the record; the rest stays decrypted
  // inside the session, where poll cannot see it.
  socket.m_nRecvLen = kSocketBufferSize - 1001;
  const uint64_t end = tk::GetTickCount64() + 5000;
  // Stops once at least 999 of the 3000 bytes have arrived, because the buffer started 1001 short
  // of its size.
  while (socket.m_nRecvLen < kSocketBufferSize - 2 && tk::GetTickCount64() < end) {
    socket.PumpWait(1);
    socket.ReceivePending();
  }
  // The growth of the buffer is what was taken from the record. It must lie strictly between 0 and
  // 3000, otherwise nothing would be left inside the session to test.
  const int first = socket.m_nRecvLen - (kSocketBufferSize - 1001);
  ASSERT_GT(first, 0);
  ASSERT_LT(first, 3000);
  socket.m_nRecvLen = 0;  // a reader took everything
  // One pump with a long bound: the read event for the held bytes is dispatched at once
  // (without it the pump would sleep the whole 20 s and leave the bytes inside).
  socket.PumpWait(20000);
  EXPECT_EQ(socket.m_nRecvLen, 3000 - first);
}

TEST_F(TlsSocketTest, LinesHeldWhenThePeerDropsTcpAreReadThenTheCutIsTold) {
  ScriptedPeer peer;
  ServeTls(peer).Send("+OK message follows\r\nSubject: one\r\nSubject: two\r\n").Close();
  TestSocket socket;
  ConnectTls(socket, peer);
  // Waiting for the script to end first ensures that the peer has already closed TCP when the
  // reading begins.
  ASSERT_TRUE(peer.Finish()) << peer.FailureText();
  // A reader that takes little at a time: 8 characters per line read.
  char line[kReplyLineMax + 2];
  std::string got;
  while (socket.ReadLine(line, 8, 5) > 0) got += line;
  // With 8 characters at a time the first line comes as "+OK mess", "age foll" and "ows" with its
  // newline; joined, the pieces must give back the text unchanged.
  EXPECT_EQ(got, "+OK message follows\nSubject: one\nSubject: two\n");
  EXPECT_TRUE(socket.InputEnded());
  EXPECT_EQ(socket.m_strTlsError, "TLS connection failed: unexpected eof while reading");
}

struct FailCase {
  const char* name;
  const char* host;
  const char* cert;
  const char* ca;  // "ca", "rogue", "missing"
  const char* want;
};

// Each case connects in plain TCP first, so a failure can only come from StartTls, which must
// return 0, keep the reason and drop the connection.
TEST_F(TlsSocketTest, HandshakeFailuresCloseTheConnectionWithTheirReason) {
  const FailCase cases[] = {
      {"wrong name", "localhost", "other", "ca", "certificate not accepted: hostname mismatch"},
      {"expired", "127.0.0.1", "expired", "ca", "certificate not accepted: certificate has expired"},
      {"unrelated CA", "localhost", "server", "rogue",
       "certificate not accepted: unable to get local issuer certificate"},
  };
  for (const FailCase& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedPeer peer;
    peer.StartTls(certs.Cert(c.cert), certs.Key(c.cert));
    peer.Start();
    TestSocket socket;
    ASSERT_EQ(socket.Connect(c.host, peer.Port()), 1);
    // Any value other than "ca" selects the unrelated CA.
    const std::string ca = std::string(c.ca) == "ca" ? certs.Ca() : certs.RogueCa();
    EXPECT_EQ(socket.StartTls(ca.c_str()), 0);
    EXPECT_EQ(socket.m_strTlsError, c.want);
    EXPECT_FALSE(socket.IsConnected());
  }
}

TEST_F(TlsSocketTest, APlainServerFailsTheHandshakeAtOnce) {
  ScriptedPeer peer;
  peer.Send("+OK plain POP3 here\r\n").ExpectClientClose();
  peer.Start();
  TestSocket socket;
  // Far above the ten-second limit checked below, so that a handshake which waits for its time-out
  // cannot pass.
  socket.m_nLoginTimeout = 30;
  ASSERT_EQ(socket.Connect("127.0.0.1", peer.Port()), 1);
  const uint64_t begun = tk::GetTickCount64();
  EXPECT_EQ(socket.StartTls(certs.Ca().c_str()), 0);
  EXPECT_LT(tk::GetTickCount64() - begun, 10000u) << "must not wait out the time-out";
  EXPECT_EQ(socket.m_strTlsError, "TLS handshake failed: wrong version number");
  // The script ends well only if the client closes its side after the failed handshake.
  EXPECT_TRUE(peer.Finish()) << peer.FailureText();
}

TEST_F(TlsSocketTest, ASilentServerTimesOutTheHandshake) {
  ScriptedPeer peer;
  peer.Silent();
  peer.Start();
  TestSocket socket;
  // The peer accepts and reads but never answers, so this short limit is what ends the handshake.
  socket.m_nLoginTimeout = 1;
  ASSERT_EQ(socket.Connect("127.0.0.1", peer.Port()), 1);
  EXPECT_EQ(socket.StartTls(certs.Ca().c_str()), 0);
  EXPECT_EQ(socket.m_strTlsError, "TLS handshake timed out");
}

TEST_F(TlsSocketTest, AStopRequestEndsAHandshakeWithASilentServerSoon) {
  ScriptedPeer peer;
  peer.Silent();
  peer.Start();
  TestSocket socket;
  socket.m_nLoginTimeout = 60;
  ASSERT_EQ(socket.Connect("127.0.0.1", peer.Port()), 1);
  // The stop is requested before the handshake begins, so StartTls has to notice a request that is
  // already pending.
  tk::RequestStop();
  const uint64_t begun = tk::GetTickCount64();
  EXPECT_EQ(socket.StartTls(certs.Ca().c_str()), 0);
  const uint64_t took = tk::GetTickCount64() - begun;
  // Cleared before the checks so that the request does not carry over into later tests.
  tk::ClearStopRequest();
  EXPECT_EQ(socket.m_strTlsError, "TLS handshake stopped: a stop was requested");
  EXPECT_LT(took, 10000u) << "the stop must not wait out the log-in time-out";
}

}  // namespace
