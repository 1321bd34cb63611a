// Checks of the scripted peer itself, driven by a plain blocking client.
#include "tests/peer/scripted_peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>

namespace {

// A blocking loopback client: connects, writes, reads until EOF or a byte count.
class BlockingClient {
 public:
  explicit BlockingClient(int port, bool v6 = false) {
    m_fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
    // Bounds each recv() to five seconds. On expiry recv() returns -1, so Read hands back what it
    // has and the test's comparison fails instead of hanging.
    timeval tv{5, 0};
    ::setsockopt(m_fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    if (v6) {
      sockaddr_in6 a{};
      a.sin6_family = AF_INET6;
      a.sin6_addr = in6addr_loopback;
      a.sin6_port = htons(port);
      m_ok = ::connect(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    } else {
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      a.sin_port = htons(port);
      m_ok = ::connect(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    }
  }
  ~BlockingClient() { ::close(m_fd); }
  bool ok() const { return m_ok; }
  // ASSERT_EQ needs a function returning void; when it fails it leaves only Write, and the calling
  // test runs on.
  void Write(const std::string& s) { ASSERT_EQ(::send(m_fd, s.data(), s.size(), 0), (ssize_t)s.size()); }
  std::string Read(size_t count) {
    std::string out;
    char buf[4096];
    while (out.size() < count) {
      // The cap leaves bytes past count in the socket for the next call: after Read(8) takes the
      // greeting, ReadToEof still gets the rest. TCP may also deliver fewer bytes than asked,
      // hence the loop.
      ssize_t n = ::recv(m_fd, buf, std::min(sizeof buf, count - out.size()), 0);
      if (n <= 0) break;
      out.append(buf, n);
    }
    return out;
  }
  // The cast gives the largest size_t, a count that is not reached, so only EOF, an error or the
  // receive time-out ends the read.
  std::string ReadToEof() { return Read(static_cast<size_t>(-1)); }
  void Close() { ::shutdown(m_fd, SHUT_WR); }

 private:
  int m_fd = -1;
  bool m_ok = false;
};

TEST(ScriptedPeer, PlaysStepsAndRecordsWithoutOverreading) {
  vtest::ScriptedPeer peer;
  ASSERT_TRUE(peer.Listening());
  peer.Send("+OK hi\r\n")
      .ExpectLine("USER a")
      .ReadUntil("\r\n.\r\n")
      .ExpectLine("QUIT")  // sent in the same write as the block: must not be swallowed
      .SendSlowly("bye\r\n", 1)
      .Close();
  peer.Start();
  BlockingClient c(peer.Port());
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(c.Read(8), "+OK hi\r\n");
  c.Write("USER a\r\n");
  c.Write("line\r\n.\r\nQUIT\r\n");
  EXPECT_EQ(c.ReadToEof(), "bye\r\n");
  ASSERT_TRUE(peer.Finish()) << peer.FailureText();
  EXPECT_EQ(peer.Received(), "USER a\r\nline\r\n.\r\nQUIT\r\n");
}

TEST(ScriptedPeer, ReportsMismatchAndTimeout) {
  vtest::ScriptedPeer::Options o;
  // Nothing follows the one line sent, so ReadLine has to wait out this limit; 200 ms keeps that
  // shorter than the 5 s default.
  o.stepTimeoutMs = 200;
  vtest::ScriptedPeer peer(o);
  peer.ExpectLine("PASS x").ReadLine();
  peer.Start();
  BlockingClient c(peer.Port());
  c.Write("PASS y\r\n");
  EXPECT_FALSE(peer.Finish());
  auto failures = peer.Failures();
  // The mismatch does not end the script, so ReadLine still runs and adds its own time-out: two
  // failures, in step order.
  ASSERT_EQ(failures.size(), 2u) << peer.FailureText();
  EXPECT_NE(failures[0].find("PASS y"), std::string::npos);
  EXPECT_NE(failures[1].find("timed out"), std::string::npos);
}

TEST(ScriptedPeer, ExpectClientCloseAndSecondConnection) {
  vtest::ScriptedPeer peer;
  peer.ExpectClientClose().Accept().ExpectBytes("two").Close();
  peer.Start();
  {
    // The block bounds the client's life: its destructor closes the socket, which
    // ExpectClientClose waits for before Accept can run.
    BlockingClient first(peer.Port());
    first.Write("one");
  }
  BlockingClient second(peer.Port());
  second.Write("two");
  EXPECT_EQ(second.ReadToEof(), "");
  ASSERT_TRUE(peer.Finish()) << peer.FailureText();
  EXPECT_EQ(peer.Connections(), 2u);
  EXPECT_EQ(peer.ReceivedOn(0), "one");
  EXPECT_EQ(peer.ReceivedOn(1), "two");
}

TEST(ScriptedPeer, ListensOnIPv6Loopback) {
  if (!vtest::ScriptedPeer::HaveIPv6Loopback()) GTEST_SKIP() << "no ::1 here";
  vtest::ScriptedPeer::Options o;
  o.family = vtest::ScriptedPeer::Family::kIPv6;
  vtest::ScriptedPeer peer(o);
  EXPECT_EQ(peer.HostWithPort(), "[::1]:" + std::to_string(peer.Port()));
  peer.Send("220 v6\r\n").Close();
  peer.Start();
  BlockingClient c(peer.Port(), true);
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(c.ReadToEof(), "220 v6\r\n");
  EXPECT_TRUE(peer.Finish()) << peer.FailureText();
}

TEST(ScriptedPeer, DestructionStopsASilentScript) {
  auto peer = std::make_unique<vtest::ScriptedPeer>();
  peer->Silent();
  peer->Start();
  BlockingClient c(peer->Port());
  ASSERT_TRUE(c.ok());
  // This is unique_ptr's reset, which destroys the peer while c is still open. Silent() with 0 ms
  // has no time limit, so only the destructor can end the step here.
  peer.reset();  // must not hang
  EXPECT_EQ(c.ReadToEof(), "");
}

}  // namespace
