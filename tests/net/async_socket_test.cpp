// The asynchronous-select layer over a socket pair: when read, write and close events are
// posted, and that they are not posted again while the reader has not come.
#include "toolkit/async_socket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>

#include <string>
#include <vector>

namespace {

constexpr tk::UINT kMsg = tk::WM_USER + 0x100;

// A window that records the events it is sent.
class EventWnd : public tk::CWnd {
 public:
  struct Event {
    long event;
    int error;
  };
  std::vector<Event> events;

  tk::LRESULT OnEvent(tk::WPARAM, tk::LPARAM lParam) {
    events.push_back({static_cast<long>(tk::LOWORD(lParam)), static_cast<int>(tk::HIWORD(lParam))});
    return 0;
  }

 protected:
  const tk::MessageMap* GetMessageMap() const override {
    static const tk::MessageMapEntry kEntries[] = {tk::OnMessageEntry<EventWnd>(kMsg, &EventWnd::OnEvent)};
    static const tk::MessageMap kMap{nullptr, kEntries};
    return &kMap;
  }
};

class AsyncSocketTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, m_fds), 0);
    ASSERT_TRUE(m_wnd.CreateEx("", nullptr));
  }
  void TearDown() override {
    if (m_fds[0] >= 0) tk::AsyncClose(m_fds[0]);
    if (m_fds[1] >= 0) ::close(m_fds[1]);
  }
  // Runs the idle wait and dispatches what it posted, a few rounds.
  void Pump(int rounds = 3) {
    for (int i = 0; i < rounds; ++i) {
      tk::Sleep(5);
      tk::MSG msg;
      while (tk::PeekMessage(&msg, 0, 0, 0, tk::PM_REMOVE)) tk::DispatchMessage(&msg);
    }
  }
  std::vector<long> Kinds() const {
    std::vector<long> k;
    for (auto e : m_wnd.events) k.push_back(e.event);
    return k;
  }

  int m_fds[2] = {-1, -1};
  EventWnd m_wnd;
};

TEST_F(AsyncSocketTest, ReadEventWaitsForTheReceiveAndCloseComesAfterTheData) {
  ASSERT_EQ(tk::AsyncSelect(m_fds[0], m_wnd.GetSafeHwnd(), kMsg, tk::kFdRead | tk::kFdClose), 0);
  ASSERT_EQ(::write(m_fds[1], "ab", 2), 2);
  ::close(m_fds[1]);
  m_fds[1] = -1;
  Pump();
  // One read event, however often the wait runs, until somebody receives.
  EXPECT_EQ(Kinds(), std::vector<long>({tk::kFdRead}));
  char buf[1];
  ASSERT_EQ(tk::AsyncRecv(m_fds[0], buf, 1), 1);
  Pump();
  EXPECT_EQ(Kinds(), std::vector<long>({tk::kFdRead, tk::kFdRead}));  // "b" is still unread
  ASSERT_EQ(tk::AsyncRecv(m_fds[0], buf, 1), 1);
  Pump();
  // Now the stream is empty and ended: exactly one close, with no error.
  ASSERT_EQ(Kinds(), std::vector<long>({tk::kFdRead, tk::kFdRead, tk::kFdClose}));
  EXPECT_EQ(m_wnd.events.back().error, 0);
}

TEST_F(AsyncSocketTest, WriteEventAfterConnectedSelectAndAfterASendThatWouldBlock) {
  ASSERT_EQ(tk::AsyncSelect(m_fds[0], m_wnd.GetSafeHwnd(), kMsg, tk::kFdWrite), 0);
  Pump();
  EXPECT_EQ(Kinds(), std::vector<long>({tk::kFdWrite}));  // connected and writable
  // Fill the pair until a send would block; no write event while it stays full.
  std::string block(65536, 'z');
  while (tk::AsyncSend(m_fds[0], block.data(), block.size()) > 0) {
  }
  Pump();
  EXPECT_EQ(Kinds().size(), 1u);
  // The other end reads everything: the socket takes data again, one write event.
  char sink[65536];
  while (::recv(m_fds[1], sink, sizeof sink, MSG_DONTWAIT) > 0) {
  }
  Pump();
  EXPECT_EQ(Kinds(), std::vector<long>({tk::kFdWrite, tk::kFdWrite}));
}

TEST_F(AsyncSocketTest, ClosedWatchPostsNothing) {
  ASSERT_EQ(tk::AsyncSelect(m_fds[0], m_wnd.GetSafeHwnd(), kMsg, tk::kFdRead | tk::kFdClose), 0);
  ASSERT_EQ(tk::AsyncSelect(m_fds[0], 0, 0, 0), 0);  // stop watching
  ASSERT_EQ(::write(m_fds[1], "x", 1), 1);
  Pump();
  EXPECT_TRUE(m_wnd.events.empty());
}

// TCP over loopback: a listener, and a non-blocking client socket connecting to it.
struct TcpPair {
  int listener = -1, client = -1, server = -1;
  sockaddr_in addr{};
  TcpPair() {
    listener = ::socket(AF_INET, SOCK_STREAM, 0);
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(listener, 1);
    socklen_t len = sizeof addr;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
    client = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
  }
  ~TcpPair() {
    for (int fd : {listener, server}) {
      if (fd >= 0) ::close(fd);
    }
    if (client >= 0) tk::AsyncClose(client);
  }
};

TEST_F(AsyncSocketTest, ConnectEventsCarryTheOutcome) {
  {
    TcpPair tcp;
    ASSERT_EQ(tk::AsyncSelect(tcp.client, m_wnd.GetSafeHwnd(), kMsg, tk::kFdConnect | tk::kFdWrite), 0);
    ::connect(tcp.client, reinterpret_cast<sockaddr*>(&tcp.addr), sizeof tcp.addr);
    Pump();
    ASSERT_EQ(Kinds(), std::vector<long>({tk::kFdConnect, tk::kFdWrite}));
    EXPECT_EQ(m_wnd.events[0].error, 0);
  }
  m_wnd.events.clear();
  TcpPair refused;
  ::close(refused.listener);  // nothing listens on the port any more
  refused.listener = -1;
  ASSERT_EQ(tk::AsyncSelect(refused.client, m_wnd.GetSafeHwnd(), kMsg,
                            tk::kFdConnect | tk::kFdWrite | tk::kFdRead | tk::kFdClose), 0);
  ::connect(refused.client, reinterpret_cast<sockaddr*>(&refused.addr), sizeof refused.addr);
  Pump();
  ASSERT_EQ(Kinds(), std::vector<long>({tk::kFdConnect}));  // and nothing after it
  EXPECT_EQ(m_wnd.events[0].error, ECONNREFUSED);
}

TEST_F(AsyncSocketTest, ResetIsOneCloseEventWithItsError) {
  TcpPair tcp;
  const int started = ::connect(tcp.client, reinterpret_cast<sockaddr*>(&tcp.addr), sizeof tcp.addr);
  ASSERT_TRUE(started == 0 || errno == EINPROGRESS);
  tcp.server = ::accept(tcp.listener, nullptr, nullptr);
  ASSERT_GE(tcp.server, 0);
  ASSERT_EQ(tk::AsyncSelect(tcp.client, m_wnd.GetSafeHwnd(), kMsg, tk::kFdRead | tk::kFdClose), 0);
  Pump();
  linger l{1, 0};
  ::setsockopt(tcp.server, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  ::close(tcp.server);
  tcp.server = -1;
  Pump();
  ASSERT_EQ(Kinds(), std::vector<long>({tk::kFdClose}));
  EXPECT_EQ(m_wnd.events[0].error, ECONNRESET);
}

// A server that accepts, speaks part of a line and resets before the client has looked at
// its connect: the connect worked (the outcome says so), the data comes, then one close.
// Whoever looks at the socket's error first takes it; the watch must not be left waiting
// for a connect that has already ended.
TEST_F(AsyncSocketTest, ConnectionResetBeforeItsConnectIsSeenStillDeliversItsData) {
  const struct {
    const char* name;
    bool errorTakenFirst;  // as the connection poll does when it looks first
    int closeError;
  } cases[] = {{"the watch sees the reset", false, ECONNRESET}, {"the error was taken before", true, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    m_wnd.events.clear();
    TcpPair tcp;
    ASSERT_EQ(tk::AsyncSelect(tcp.client, m_wnd.GetSafeHwnd(), kMsg,
                              tk::kFdConnect | tk::kFdRead | tk::kFdWrite | tk::kFdClose), 0);
    const int started = ::connect(tcp.client, reinterpret_cast<sockaddr*>(&tcp.addr), sizeof tcp.addr);
    ASSERT_TRUE(started == 0 || errno == EINPROGRESS);
    tcp.server = ::accept(tcp.listener, nullptr, nullptr);
    ASSERT_GE(tcp.server, 0);
    ASSERT_EQ(::send(tcp.server, "220 rea", 7, 0), 7);
    linger l{1, 0};
    ::setsockopt(tcp.server, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    ::close(tcp.server);
    tcp.server = -1;
    pollfd hangUp{tcp.client, POLLRDHUP, 0};
    ASSERT_EQ(::poll(&hangUp, 1, 10000), 1) << "the reset did not arrive";
    if (c.errorTakenFirst) {
      int error = 0;
      socklen_t len = sizeof error;
      ASSERT_EQ(::getsockopt(tcp.client, SOL_SOCKET, SO_ERROR, &error, &len), 0);
      EXPECT_EQ(error, ECONNRESET);
    }
    Pump();
    EXPECT_EQ(tk::AsyncConnectOutcome(tcp.client), 0);
    ASSERT_EQ(Kinds(), std::vector<long>({tk::kFdConnect, tk::kFdRead}));
    EXPECT_EQ(m_wnd.events[0].error, 0);
    char buf[16];
    ASSERT_EQ(tk::AsyncRecv(tcp.client, buf, sizeof buf), 7);
    EXPECT_EQ(std::string(buf, 7), "220 rea");
    Pump();
    ASSERT_EQ(Kinds(), std::vector<long>({tk::kFdConnect, tk::kFdRead, tk::kFdClose}));
    EXPECT_EQ(m_wnd.events[2].error, c.closeError);
  }
}

}  // namespace
