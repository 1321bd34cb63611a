// CMailSocket against the scripted loopback peer: connecting (literals, names, refusals,
// silence), the slot table, replies that arrive in pieces, peers that close, the full
// receive buffer, the send queue under a slow reader, Close and its drain, and quit.
// Time-outs are shortened through the members; a wait that must end early is given 5 s
// and checked to end well before that.
#include "net/mail_socket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "pop3/pop3_protocol.h"
#include "smtp/smtp_protocol.h"
#include "tests/peer/scripted_peer.h"
#include "toolkit/async_socket.h"

namespace {

using vtest::ScriptedPeer;

// A socket with short time-outs, as a test would set them on a client.
struct TestSocket : CMailSocket {
  explicit TestSocket(int loginSeconds = 5, int commandSeconds = 5) {
    m_nLoginTimeout = loginSeconds;
    m_nCommandTimeout = commandSeconds;
  }
};

uint64_t Now() { return tk::GetTickCount64(); }

// Pumps until `done` holds or ms pass.
template <class Done>
bool PumpUntil(CMailSocket& s, Done done, int ms = 5000) {
  const uint64_t end = Now() + ms;
  while (!done()) {
    if (Now() >= end) return false;
    s.PumpWait(1);
    s.ReceivePending();
  }
  return true;
}


std::string Pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('A' + (i * 7 + i / 251) % 57);
  return s;
}

// --- Connecting --------------------------------------------------------------------------

TEST(MailSocketConnect, TalksToAPeerGivenWithItsPort) {
  ScriptedPeer peer;
  peer.Send("+OK ready\r\n").ExpectLine("USER alice").Send("+OK go on\r\n").ExpectClientClose();
  peer.Start();
  TestSocket s;
  const std::string host = peer.HostWithPort();
  ASSERT_EQ(s.Connect(host.c_str(), 110), 1) << s.m_nLastError;
  EXPECT_EQ(s.m_nLastError, kConnectOk);
  EXPECT_EQ(s.m_strHost, host);
  EXPECT_TRUE(s.IsConnected());
  int nodelay = 0;
  socklen_t len = sizeof nodelay;
  ASSERT_EQ(::getsockopt(s.m_hSocket, IPPROTO_TCP, TCP_NODELAY, &nodelay, &len), 0);
  EXPECT_NE(nodelay, 0);

  char reply[kReplyLineMax + 1];
  EXPECT_EQ(s.WaitReply(pop3::IsStatusLine, reply, 5), ReplyResult::kReplied);
  EXPECT_STREQ(reply, "+OK ready");
  EXPECT_EQ(s.QueueSend("USER alice\r\n", -1), 12);
  EXPECT_EQ(s.WaitReply(pop3::IsStatusLine, reply, 5), ReplyResult::kReplied);
  EXPECT_STREQ(reply, "+OK go on");
  s.Close();
  EXPECT_FALSE(s.IsConnected());
  EXPECT_EQ(s.m_pNotifyWnd, nullptr);
  s.Close();  // a second Close does nothing
  ASSERT_TRUE(peer.Finish()) << peer.FailureText();
  EXPECT_EQ(peer.Received(), "USER alice\r\n");
}

TEST(MailSocketConnect, BracketedIPv6Literal) {
  if (!ScriptedPeer::HaveIPv6Loopback()) GTEST_SKIP() << "no ::1 on this host";
  ScriptedPeer::Options o;
  o.family = ScriptedPeer::Family::kIPv6;
  ScriptedPeer peer(o);
  peer.Send("220 six\r\n").ExpectClientClose();
  peer.Start();
  TestSocket s;
  ASSERT_EQ(s.Connect(peer.HostWithPort().c_str(), 25), 1) << s.m_nLastError;
  char reply[kReplyLineMax + 1];
  EXPECT_EQ(s.WaitReply(smtp::IsReplyEnd, reply, 5), ReplyResult::kReplied);
  EXPECT_STREQ(reply, "220 six");
  s.Close();
  EXPECT_TRUE(peer.Finish()) << peer.FailureText();
}

// "localhost" may give ::1 before 127.0.0.1; the peer listens on IPv4 only, so an address
// that refuses must be passed over for the next.
TEST(MailSocketConnect, NameTriesItsAddressesInTurn) {
  ScriptedPeer peer;
  peer.Send("+OK local\r\n").ExpectClientClose();
  peer.Start();
  TestSocket s;
  const std::string host = "localhost:" + std::to_string(peer.Port());
  if (!s.Connect(host.c_str(), 110)) {
    if (s.m_nLastError == kConnectNoHost) GTEST_SKIP() << "localhost does not resolve here";
    FAIL() << "error " << s.m_nLastError;
  }
  char reply[kReplyLineMax + 1];
  EXPECT_EQ(s.WaitReply(pop3::IsStatusLine, reply, 5), ReplyResult::kReplied);
  EXPECT_STREQ(reply, "+OK local");
}

// Regression: a refused connection used to be noticed only when the connect time-out was
// over; it ends the attempt at once.
TEST(MailSocketConnect, RefusedConnectIsNoticedAtOnce) {
  TestSocket s(/*loginSeconds=*/5);
  const std::string host = "127.0.0.1:" + std::to_string(vtest::FreeLoopbackPort());
  const uint64_t start = Now();
  EXPECT_EQ(s.Connect(host.c_str(), 110), 0);
  EXPECT_EQ(s.m_nLastError, kConnectRefused);
  EXPECT_LT(Now() - start, 2500u);
  EXPECT_FALSE(s.IsConnected());
  EXPECT_EQ(s.m_pNotifyWnd, nullptr);
}

// A listener whose backlog is full drops further SYNs: the peer stays silent, and only
// then does the connect time-out (here 1 s) run out.
TEST(MailSocketConnect, SilentPeerTimesOut) {
  int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(listener, 0), 0);
  socklen_t len = sizeof a;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
  std::vector<int> fillers;
  for (int i = 0; i < 4; ++i) {
    int f = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    ::connect(f, reinterpret_cast<sockaddr*>(&a), sizeof a);
    fillers.push_back(f);
  }
  ::usleep(50000);
  TestSocket s(/*loginSeconds=*/1);
  const std::string host = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
  const int got = s.Connect(host.c_str(), 110);
  for (int f : fillers) ::close(f);
  ::close(listener);
  if (got == 1) GTEST_SKIP() << "this kernel accepted beyond the backlog";
  EXPECT_EQ(s.m_nLastError, kConnectTimeout);
  EXPECT_FALSE(s.IsConnected());
}

// Regression: with standard input closed, the socket could be descriptor 0, which reads
// as "no connection", so a connection that had been made was unusable.
TEST(MailSocketConnect, ConnectsWithStandardInputClosed) {
  ScriptedPeer peer;
  peer.Send("+OK\r\n").ExpectClientClose();
  peer.Start();
  const int savedStdin = ::dup(0);
  ASSERT_GE(savedStdin, 0);
  ::close(0);
  TestSocket s;
  const int connected = s.Connect(peer.HostWithPort().c_str(), 110);
  const bool usable = s.IsConnected();
  char reply[kReplyLineMax + 1];
  const int replied = connected ? s.WaitReply(pop3::IsStatusLine, reply, 5) == ReplyResult::kReplied : false;
  s.Close();
  ::dup2(savedStdin, 0);
  ::close(savedStdin);
  EXPECT_EQ(connected, 1);
  EXPECT_TRUE(usable);
  EXPECT_EQ(replied, 1);
}

TEST(MailSocketConnect, BadHostTextsMakeNoConnection) {
  for (const char* host : {"", "[not-an-address]", "127.0.0.1:0", "127.0.0.1:99999", "[::1"}) {
    SCOPED_TRACE(host);
    TestSocket s;
    EXPECT_EQ(s.Connect(host, 110), 0);
    EXPECT_EQ(s.m_nLastError, kConnectNoHost);
    EXPECT_FALSE(s.IsConnected());
  }
}

TEST(MailSocketConnect, SecondConnectDrainsAndClosesTheFirst) {
  ScriptedPeer first;
  first.Send("+OK one\r\n").ExpectLine("QUIT").ExpectClientClose();
  first.Start();
  ScriptedPeer second;
  second.Send("+OK two\r\n").ExpectClientClose();
  second.Start();
  TestSocket s;
  ASSERT_EQ(s.Connect(first.HostWithPort().c_str(), 110), 1);
  ASSERT_TRUE(PumpUntil(s, [&] { return s.m_nRecvLen > 0; }));  // "+OK one" held, unread
  s.QueueSend("QUIT\r\n", -1);
  ASSERT_EQ(s.Connect(second.HostWithPort().c_str(), 110), 1);
  EXPECT_EQ(s.m_nSendLen, 0);
  ASSERT_TRUE(first.Finish()) << first.FailureText();  // got QUIT, then the close
  char reply[kReplyLineMax + 1];
  EXPECT_EQ(s.WaitReply(pop3::IsStatusLine, reply, 5), ReplyResult::kReplied);
  EXPECT_STREQ(reply, "+OK two");  // nothing of the first connection is left
}

// --- The slot table ----------------------------------------------------------------------

TEST(MailSocketSlots, EleventhHasNoSlotAndTheLowestFreeSlotIsReused) {
  std::vector<std::unique_ptr<TestSocket>> sockets;
  for (int i = 0; i < kSocketSlots; ++i) {
    sockets.push_back(std::make_unique<TestSocket>());
    EXPECT_EQ(sockets.back()->m_nSlot, i);
    EXPECT_EQ(CMailSocket::SlotOwner(i), sockets.back().get());
  }
  TestSocket eleventh;
  EXPECT_EQ(eleventh.m_nSlot, -1);
  EXPECT_EQ(eleventh.Connect("127.0.0.1:1", 110), 0);
  EXPECT_EQ(eleventh.m_nLastError, kConnectNoSlot);

  sockets[3].reset();
  EXPECT_EQ(CMailSocket::SlotOwner(3), nullptr);
  // An event for an empty entry is ignored.
  EXPECT_EQ(CSocketNotifyWnd::DispatchSocketMsg(0, tk::MAKELPARAM(tk::kFdClose, 0), 3), 0);
  sockets[3] = std::make_unique<TestSocket>();
  EXPECT_EQ(sockets[3]->m_nSlot, 3);
}

TEST(MailSocketSlots, EventsOtherThanReadWriteCloseAreIgnored) {
  ScriptedPeer peer;
  peer.Silent();
  peer.Start();
  TestSocket s;
  ASSERT_EQ(s.Connect(peer.HostWithPort().c_str(), 110), 1);
  for (int event : {0, 4, 8, 16, 64}) {
    CSocketNotifyWnd::DispatchSocketMsg(0, tk::MAKELPARAM(event, 0), s.m_nSlot);
    EXPECT_TRUE(s.IsConnected()) << event;
  }
  CSocketNotifyWnd::DispatchSocketMsg(0, tk::MAKELPARAM(tk::kFdClose, 0), s.m_nSlot);
  EXPECT_FALSE(s.IsConnected());
}

// --- Replies arriving in pieces ----------------------------------------------------------

struct Arrival {
  const char* name;
  std::vector<std::string> pieces;  // sent with a pause between them
  int gapMs;
};

TEST(MailSocketReplies, AnyArrivalPatternGivesTheSameReplies) {
  const std::string stream = "220-hello\r\n220 ready\r\n250 ok\r\n";
  std::vector<Arrival> arrivals = {
      {"whole", {stream}, 0},
      {"split between CR and LF", {"220-hello\r\n220 ready\r", "\n250 ok\r", "\n"}, 20},
      {"split inside lines", {"22", "0-hel", "lo\r\n220 re", "ady\r\n250", " ok\r\n"}, 20},
  };
  Arrival single{"single bytes", {}, 1};
  for (char c : stream) single.pieces.emplace_back(1, c);
  arrivals.push_back(single);

  for (const auto& a : arrivals) {
    SCOPED_TRACE(a.name);
    ScriptedPeer peer;
    for (size_t i = 0; i < a.pieces.size(); ++i) {
      if (i > 0) peer.Delay(a.gapMs);
      peer.Send(a.pieces[i]);
    }
    peer.Silent();
    peer.Start();
    TestSocket s;
    ASSERT_EQ(s.Connect(peer.HostWithPort().c_str(), 25), 1);
    char reply[kReplyLineMax + 1];
    EXPECT_EQ(s.WaitReply(smtp::IsReplyEnd, reply, 5), ReplyResult::kReplied);
    EXPECT_STREQ(reply, "220 ready");
    EXPECT_EQ(s.WaitReply(smtp::IsReplyEnd, reply, 5), ReplyResult::kReplied);
    EXPECT_STREQ(reply, "250 ok");
  }
}

TEST(MailSocketReplies, LineWithoutItsEndIsTakenAtTheDeadline) {
  ScriptedPeer peer;
  peer.Send("+OK hello").Silent();
  peer.Start();
  TestSocket s;
  ASSERT_EQ(s.Connect(peer.HostWithPort().c_str(), 110), 1);
  char reply[kReplyLineMax + 1];
  EXPECT_EQ(s.WaitReply(pop3::IsStatusLine, reply, 1), ReplyResult::kReplied);
  EXPECT_STREQ(reply, "+OK hello");
}

TEST(MailSocketReplies, SilenceIsNoReply) {
  ScriptedPeer peer;
  peer.Silent();
  peer.Start();
  TestSocket s;
  ASSERT_EQ(s.Connect(peer.HostWithPort().c_str(), 25), 1);
  char reply[kReplyLineMax + 1];
  EXPECT_EQ(s.WaitReply(smtp::IsReplyEnd, reply, 1), ReplyResult::kNoReply);
  EXPECT_STREQ(reply, "");
  EXPECT_TRUE(s.IsConnected());
}

// Regression: a reply wait on a connection that the peer has closed used to run out its
// whole time-out; it ends as soon as no complete line is left.
TEST(MailSocketReplies, ReplyWaitEndsOnceThePeerHasClosed) {
  struct Case {
    const char* name;
    std::string sent;
    ReplyResult firstResult;
    const char* firstReply;
  };
  const Case cases[] = {
      {"closed mid-line", "250-first\r\n250 trunc", ReplyResult::kLost, ""},
      {"closed after a whole reply", "250-first\r\n250 done\r\n", ReplyResult::kReplied, "250 done"},
      {"closed at once", "", ReplyResult::kLost, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedPeer peer;
    if (!c.sent.empty()) peer.Send(c.sent);
    peer.Close();
    peer.Start();
    TestSocket s(/*loginSeconds=*/5, /*commandSeconds=*/5);
    ASSERT_EQ(s.Connect(peer.HostWithPort().c_str(), 25), 1);
    char reply[kReplyLineMax + 1];
    const uint64_t start = Now();
    EXPECT_EQ(s.WaitReply(smtp::IsReplyEnd, reply, 5), c.firstResult);
    EXPECT_STREQ(reply, c.firstReply);
    EXPECT_EQ(s.WaitReply(smtp::IsReplyEnd, reply, 5), ReplyResult::kLost);
    EXPECT_STREQ(reply, "");
    EXPECT_LT(Now() - start, 2500u);
    EXPECT_TRUE(PumpUntil(s, [&] { return !s.IsConnected(); }));  // the close event closed it
  }
}

// Regression: the line-end search stopped at a NUL byte, and a line longer than the
// reader takes waited for a line end that could not change the result; both waited out
// the whole time-out. Neither waits now.
TEST(MailSocketReplies, ReadsWhoseResultIsFixedDoNotWait) {
  struct Case {
    const char* name;
    std::string sent;
    int result;
    std::string dest;  // what ReadLine stores before its NUL
  };
  const Case cases[] = {
      {"nul byte before the line end", std::string("+OK a\0b\r\n", 10), 7,
       std::string("+OK a\0b\n", 8)},
      {"over-long line, no line end yet", std::string(5000, 'x'), 4096, std::string(4096, 'x')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedPeer peer;
    peer.Send(c.sent).Silent();
    peer.Start();
    TestSocket s;
    ASSERT_EQ(s.Connect(peer.HostWithPort().c_str(), 110), 1);
    ASSERT_TRUE(PumpUntil(s, [&] { return s.m_nRecvLen >= static_cast<int>(c.sent.size()); }));
    std::string dest(kReplyLineMax + 2, '#');
    const uint64_t start = Now();
    EXPECT_EQ(s.ReadLine(dest.data(), kReplyLineMax, 5), c.result);
    EXPECT_LT(Now() - start, 2500u);
    EXPECT_EQ(dest.substr(0, c.dest.size()), c.dest);
  }
}

// --- Buffers under load --------------------------------------------------------------------

TEST(MailSocketBuffers, FullReceiveBufferIsResumedByLaterReads) {
  const std::string data = Pattern(40000);
  ScriptedPeer peer;
  peer.Send(data).Silent();
  peer.Start();
  TestSocket s;
  ASSERT_EQ(s.Connect(peer.HostWithPort().c_str(), 110), 1);
  ASSERT_TRUE(PumpUntil(s, [&] { return s.m_nRecvLen >= kSocketBufferSize - 512; }));
  EXPECT_LE(s.m_nRecvLen, kSocketBufferSize - 1);
  EXPECT_EQ(s.m_pRecvBuf[s.m_nRecvLen], '\0');
  EXPECT_EQ(s.ReceivePending(), 0);  // full: the rest waits in the socket
  for (int i = 0; i < 20; ++i) s.PumpWait(1);
  EXPECT_GE(s.m_nRecvLen, kSocketBufferSize - 512);

  std::string got;
  char chunk[8192];
  const uint64_t end = Now() + 5000;
  while (got.size() < data.size() && Now() < end) {
    const int n = s.ReadChunk(chunk, sizeof chunk);
    if (n == 0) s.PumpWait(1);
    got.append(chunk, n);
  }
  EXPECT_EQ(got.size(), data.size());
  EXPECT_TRUE(got == data);
}

TEST(MailSocketBuffers, SendQueueFillsUnderASlowReaderAndDeliversEveryByteInOrder) {
  const std::string data = Pattern(4 * 1024 * 1024);
  ScriptedPeer::Options o;
  o.receiveBufferBytes = 4096;
  ScriptedPeer peer(o);
  peer.ReadSlowly(data.size(), 256 * 1024, 1).ExpectClientClose();
  peer.Start();
  TestSocket s;
  ASSERT_EQ(s.Connect(peer.HostWithPort().c_str(), 25), 1);
  size_t sent = 0;
  int shortQueues = 0;
  const uint64_t end = Now() + 20000;
  while (sent < data.size() && Now() < end) {
    const int want = static_cast<int>(std::min<size_t>(data.size() - sent, 100000));
    const int n = s.QueueSend(data.data() + sent, want);
    ASSERT_GE(n, 0);
    ASSERT_LE(s.m_nSendLen, kSocketBufferSize);
    if (n < want) {
      ++shortQueues;
      s.PumpWait(1);
    }
    sent += static_cast<size_t>(n);
  }
  ASSERT_EQ(sent, data.size());
  EXPECT_GT(shortQueues, 0) << "the queue never filled";
  s.Close();  // drains what is still queued
  ASSERT_TRUE(peer.Finish(20000)) << peer.FailureText();
  const std::string got = peer.Received();
  EXPECT_EQ(got.size(), data.size());
  EXPECT_TRUE(got == data);
}

// Queues blocks against a peer that reads nothing until a whole block is refused: the
// queue is full and the socket takes nothing. Returns the bytes queued in all.
size_t FillQueue(CMailSocket& s) {
  const std::string block(16384, 'q');
  size_t total = 0;
  const uint64_t end = Now() + 5000;
  while (Now() < end) {
    const int n = s.QueueSend(block.data(), static_cast<int>(block.size()));
    if (n == 0) break;
    total += static_cast<size_t>(n);
    if (n < static_cast<int>(block.size())) s.PumpWait(1);
  }
  return total;
}

TEST(MailSocketClose, DrainIsBoundedByTheCommandTimeout) {
  ScriptedPeer::Options o;
  o.receiveBufferBytes = 4096;
  ScriptedPeer peer(o);
  peer.Silent();
  peer.Start();
  TestSocket s(/*loginSeconds=*/5, /*commandSeconds=*/1);
  ASSERT_EQ(s.Connect(peer.HostWithPort().c_str(), 25), 1);
  FillQueue(s);
  ASSERT_EQ(s.m_nSendLen, kSocketBufferSize);  // full, and the socket took nothing more
  const uint64_t start = Now();
  s.Close();
  EXPECT_LT(Now() - start, 5000u);
  EXPECT_EQ(s.m_nSendLen, 0);
  EXPECT_FALSE(s.IsConnected());
}

// A close event dispatched inside Close's own drain, and one that closes the connection
// from inside the notification window's handler: socket and window end exactly once
// (the sanitizers see any double close or use of a freed window).
TEST(MailSocketClose, CloseEventsInsideTheDrainAndInsideTheHandler) {
  ScriptedPeer::Options o;
  o.receiveBufferBytes = 4096;
  ScriptedPeer peer(o);
  peer.Delay(1000).ExpectClientClose();  // then reads everything, up to the close
  peer.Start();
  TestSocket s(/*loginSeconds=*/5, /*commandSeconds=*/10);
  ASSERT_EQ(s.Connect(peer.HostWithPort().c_str(), 25), 1);
  const size_t queued = FillQueue(s);
  ASSERT_GT(s.m_nSendLen, 0);
  const int fd = s.m_hSocket;
  tk::PostMessage(s.m_pNotifyWnd->GetSafeHwnd(), WM_SOCKET_EVENT + s.m_nSlot,
                  static_cast<tk::WPARAM>(fd), tk::MAKELPARAM(tk::kFdClose, 0));
  s.Close();
  EXPECT_FALSE(s.IsConnected());
  ASSERT_TRUE(peer.Finish()) << peer.FailureText();
  EXPECT_EQ(peer.Received().size(), queued);  // the drain delivered every queued byte

  ScriptedPeer second;
  second.Send("+OK bye\r\n").Close();
  second.Start();
  ASSERT_EQ(s.Connect(second.HostWithPort().c_str(), 110), 1);
  // The peer's close arrives as a close event, handled inside the window's own handler.
  EXPECT_TRUE(PumpUntil(s, [&] { return !s.IsConnected(); }));
  char reply[kReplyLineMax + 1];
  EXPECT_EQ(s.WaitReply(pop3::IsStatusLine, reply, 5), ReplyResult::kReplied);  // data received before the close stays readable
  EXPECT_STREQ(reply, "+OK bye");
  s.PumpWait(1);
}

// --- Programming errors --------------------------------------------------------------

TEST(MailSocketAssertions, SlotsOutsideTheTableAreBugs) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(CSocketNotifyWnd::DispatchSocketMsg(0, 0, kSocketSlots), "outside the table");
  EXPECT_DEATH(CMailSocket::SlotOwner(-1), "outside the connection table");
}

// --- Quit --------------------------------------------------------------------------------

TEST(MailSocketQuit, QuitEndsWaitsAndStillEndsTheMainLoop) {
  ScriptedPeer peer;
  peer.Silent();
  peer.Start();
  TestSocket s(/*loginSeconds=*/5, /*commandSeconds=*/5);
  ASSERT_EQ(s.Connect(peer.HostWithPort().c_str(), 110), 1);
  tk::PostQuitMessage(7);
  const uint64_t start = Now();
  char reply[kReplyLineMax + 1];
  EXPECT_EQ(s.WaitReply(pop3::IsStatusLine, reply, 5), ReplyResult::kStopped);
  EXPECT_STREQ(reply, "");
  s.PumpWait(5000);
  EXPECT_LT(Now() - start, 2500u);
  EXPECT_TRUE(tk::QuitPosted());
  tk::MSG msg;
  EXPECT_FALSE(tk::GetMessage(&msg, 0, 0, 0));  // the main loop ends
  EXPECT_EQ(msg.wParam, 7u);
  EXPECT_FALSE(tk::QuitPosted());
}

}  // namespace
