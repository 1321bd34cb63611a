// The connection side of CMailSocket: the slot table, the notification window, Connect
// with name resolution and the connection poll, the send queue, receiving, Close with its
// bounded drain, and the nested pump. All socket I/O is in FlushSend, ReceivePending and
// Close (and the connect itself).
#include "net/mail_socket.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <vector>

#include "net/host_text.h"
#include "toolkit/async_socket.h"
#include "toolkit/stop_request.h"

namespace {

std::array<CMailSocket*, kSocketSlots> g_slots{};  // entry s: the object whose m_nSlot is s

int g_defaultLoginTimeout = 120;
int g_defaultCommandTimeout = 30;

constexpr long kSocketEvents = tk::kFdRead | tk::kFdWrite | tk::kFdClose;

// Notification handlers running now. A window closed inside one of them is destroyed at
// once (no more messages reach it) but its object is freed only once no handler is on the
// stack, so no handler ever returns into a freed window.
int g_dispatchDepth = 0;
std::vector<std::unique_ptr<CSocketNotifyWnd>>& ClosedWindows() {
  static std::vector<std::unique_ptr<CSocketNotifyWnd>> windows;
  return windows;
}
void FreeClosedWindows() {
  if (g_dispatchDepth == 0) ClosedWindows().clear();
}

bool WouldBlock(int error) { return error == EAGAIN || error == EWOULDBLOCK || error == EINTR; }

}  // namespace

// --- The notification window ---------------------------------------------------------

CSocketNotifyWnd::~CSocketNotifyWnd() = default;

bool CSocketNotifyWnd::CreateHidden() { return CreateEx("", nullptr, tk::RECT{0, 0, 1, 1}); }

tk::LRESULT CSocketNotifyWnd::DispatchSocketMsg(tk::WPARAM wParam, tk::LPARAM lParam, int slot) {
  if (slot < 0 || slot >= kSocketSlots) return 0;
  CMailSocket* owner = g_slots[slot];
  if (owner == nullptr) return 0;
  const tk::HWND window = owner->m_pNotifyWnd ? owner->m_pNotifyWnd->GetSafeHwnd() : 0;
  ++g_dispatchDepth;
  owner->OnSocketEvent(window, wParam, static_cast<int>(tk::LOWORD(lParam)),
                       static_cast<int>(tk::HIWORD(lParam)));
  --g_dispatchDepth;
  return 0;
}

#define VORDEX_SOCKET_HANDLER(n)                                                    \
  tk::LRESULT CSocketNotifyWnd::OnSocketMsg##n(tk::WPARAM wParam, tk::LPARAM lParam) { \
    return DispatchSocketMsg(wParam, lParam, n);                                   \
  }
VORDEX_SOCKET_HANDLER(0)
VORDEX_SOCKET_HANDLER(1)
VORDEX_SOCKET_HANDLER(2)
VORDEX_SOCKET_HANDLER(3)
VORDEX_SOCKET_HANDLER(4)
VORDEX_SOCKET_HANDLER(5)
VORDEX_SOCKET_HANDLER(6)
VORDEX_SOCKET_HANDLER(7)
VORDEX_SOCKET_HANDLER(8)
VORDEX_SOCKET_HANDLER(9)
#undef VORDEX_SOCKET_HANDLER

const tk::MessageMap* CSocketNotifyWnd::GetMessageMap() const {
  using W = CSocketNotifyWnd;
  static const tk::MessageMapEntry kEntries[] = {
      tk::OnMessageEntry<W>(WM_SOCKET_EVENT + 0, &W::OnSocketMsg0),
      tk::OnMessageEntry<W>(WM_SOCKET_EVENT + 1, &W::OnSocketMsg1),
      tk::OnMessageEntry<W>(WM_SOCKET_EVENT + 2, &W::OnSocketMsg2),
      tk::OnMessageEntry<W>(WM_SOCKET_EVENT + 3, &W::OnSocketMsg3),
      tk::OnMessageEntry<W>(WM_SOCKET_EVENT + 4, &W::OnSocketMsg4),
      tk::OnMessageEntry<W>(WM_SOCKET_EVENT + 5, &W::OnSocketMsg5),
      tk::OnMessageEntry<W>(WM_SOCKET_EVENT + 6, &W::OnSocketMsg6),
      tk::OnMessageEntry<W>(WM_SOCKET_EVENT + 7, &W::OnSocketMsg7),
      tk::OnMessageEntry<W>(WM_SOCKET_EVENT + 8, &W::OnSocketMsg8),
      tk::OnMessageEntry<W>(WM_SOCKET_EVENT + 9, &W::OnSocketMsg9),
  };
  static const tk::MessageMap kMap{nullptr, kEntries};
  return &kMap;
}

// --- Construction and the slot table ---------------------------------------------------

CMailSocket::CMailSocket()
    : m_recvStorage(new char[kSocketBufferSize]), m_sendStorage(new char[kSocketBufferSize]) {
  m_pRecvBuf = m_recvStorage.get();
  m_pSendBuf = m_sendStorage.get();
  m_pRecvBuf[0] = '\0';
  m_nLoginTimeout = g_defaultLoginTimeout;
  m_nCommandTimeout = g_defaultCommandTimeout;
  for (int s = 0; s < kSocketSlots; ++s) {
    if (g_slots[s] == nullptr) {
      g_slots[s] = this;
      m_nSlot = s;
      break;
    }
  }
}

CMailSocket::~CMailSocket() {
  Close();
  if (m_nSlot >= 0) g_slots[m_nSlot] = nullptr;
  FreeClosedWindows();
}

CMailSocket* CMailSocket::SlotOwner(int slot) {
  return slot >= 0 && slot < kSocketSlots ? g_slots[slot] : nullptr;
}

void CMailSocket::SetDefaultTimeouts(int loginSeconds, int commandSeconds) {
  g_defaultLoginTimeout = loginSeconds;
  g_defaultCommandTimeout = commandSeconds;
}
int CMailSocket::DefaultLoginTimeout() { return g_defaultLoginTimeout; }
int CMailSocket::DefaultCommandTimeout() { return g_defaultCommandTimeout; }

// --- Connect ---------------------------------------------------------------------------

int CMailSocket::Connect(const char* host, int port) {
  m_nLastError = kConnectOk;
  if (IsConnected()) Close();
  FreeClosedWindows();
  if (m_nSlot < 0) {
    m_nLastError = kConnectNoSlot;
    return 0;
  }
  m_nRecvLen = 0;
  m_pRecvBuf[0] = '\0';
  m_nSendLen = 0;

  HostText target;
  if (host == nullptr || !ParseHostText(host, port, &target)) {
    m_nLastError = kConnectNoHost;
    return 0;
  }
  const std::string service = std::to_string(target.port);
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  hints.ai_family = target.bracketed ? AF_INET6 : AF_UNSPEC;
  // A literal address is taken as it is; only a name is looked up.
  hints.ai_flags = AI_NUMERICSERV | AI_NUMERICHOST;
  addrinfo* found = nullptr;
  if (::getaddrinfo(target.host.c_str(), service.c_str(), &hints, &found) != 0) {
    found = nullptr;
    if (!target.bracketed) {
      hints.ai_flags = AI_NUMERICSERV;
      if (::getaddrinfo(target.host.c_str(), service.c_str(), &hints, &found) != 0) found = nullptr;
    }
  }
  if (found == nullptr) {
    m_nLastError = kConnectNoHost;
    return 0;
  }
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> addresses(found, &::freeaddrinfo);

  // Each address in turn, each with the whole connect time-out: a family that fails (as
  // IPv6 often does) must not sink the connection. The last address's error stands.
  for (const addrinfo* a = addresses.get(); a != nullptr; a = a->ai_next) {
    if (ConnectAddress(a->ai_addr, a->ai_addrlen, m_nLoginTimeout)) {
      m_strHost = host;
      return 1;
    }
    if (tk::QuitPosted()) break;
  }
  return 0;
}

int CMailSocket::ConnectAddress(const sockaddr* address, socklen_t length, int timeoutSeconds) {
  m_nLastError = kConnectOk;
  int fd = ::socket(address->sa_family, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
  if (fd == 0) {
    // With standard input closed the socket can be descriptor 0, which m_hSocket reads as
    // "no connection": move it up.
    const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 1);
    ::close(fd);
    fd = moved;
  }
  if (fd < 0) {
    m_nLastError = kConnectSocket;
    return 0;
  }
  // Each queued text is a whole command or block: send it at once.
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);

  std::memset(&m_localAddr, 0, sizeof m_localAddr);
  socklen_t localLength = 0;
  if (address->sa_family == AF_INET6) {
    auto* local = reinterpret_cast<sockaddr_in6*>(&m_localAddr);
    local->sin6_family = AF_INET6;
    local->sin6_addr = in6addr_any;
    localLength = sizeof *local;
  } else {
    auto* local = reinterpret_cast<sockaddr_in*>(&m_localAddr);
    local->sin_family = AF_INET;
    local->sin_addr.s_addr = htonl(INADDR_ANY);
    localLength = sizeof *local;
  }
  if (::bind(fd, reinterpret_cast<sockaddr*>(&m_localAddr), localLength) != 0) {
    ::close(fd);
    m_nLastError = kConnectBind;
    return 0;
  }
  m_hSocket = fd;
  m_bPeerClosed = false;
  m_bSendFailed = false;

  auto window = std::make_unique<CSocketNotifyWnd>();
  const bool created = window->CreateHidden();
  m_pNotifyWnd = window.release();
  if (!created || tk::AsyncSelect(fd, m_pNotifyWnd->GetSafeHwnd(),
                                  WM_SOCKET_EVENT + static_cast<tk::UINT>(m_nSlot),
                                  kSocketEvents) != 0) {
    CloseSocketAndWindow();
    m_nLastError = kConnectAsyncSelect;
    return 0;
  }

  std::memset(&m_remoteAddr, 0, sizeof m_remoteAddr);
  std::memcpy(&m_remoteAddr, address, std::min<size_t>(length, sizeof m_remoteAddr));
  if (::connect(fd, address, length) == 0) return 1;
  if (errno != EINPROGRESS && errno != EINTR) {
    CloseSocketAndWindow();
    m_nLastError = kConnectRefused;
    return 0;
  }

  // The connection poll. A refusal shows as an error on the socket and ends the poll at
  // once; only a peer that stays silent lasts the whole time-out.
  const uint64_t begun = tk::GetTickCount64();
  const uint64_t deadline = begun + static_cast<uint64_t>(timeoutSeconds) * 1000;
  do {
    pollfd p{fd, POLLOUT, 0};
    const int ready = ::poll(&p, 1, 0);
    if (ready < 0 && errno != EINTR) break;
    if (ready > 0) {
      int error = 0;
      socklen_t len = sizeof error;
      ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len);
      sockaddr_storage peer{};
      socklen_t peerLength = sizeof peer;
      // getpeername also tells a failure whose error was already taken from the socket.
      if (error == 0 && ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peerLength) == 0)
        return 1;
      CloseSocketAndWindow();
      m_nLastError = kConnectRefused;
      return 0;
    }
    PumpWait(1);
    if (m_hSocket != fd) {  // closed from inside the pump
      m_nLastError = kConnectRefused;
      return 0;
    }
  } while (tk::GetTickCount64() < WaitDeadline(begun, deadline) && !tk::QuitPosted());
  CloseSocketAndWindow();
  m_nLastError = kConnectTimeout;
  return 0;
}

// --- Close -----------------------------------------------------------------------------

uint64_t CMailSocket::CapDeadline(uint64_t begun, uint64_t deadline) {
  const uint64_t requestedAt = tk::StopRequestedAt();
  if (requestedAt == 0) return deadline;
  return std::min(deadline, std::max(begun, requestedAt) + kStopGraceMs);
}

int CMailSocket::DrainTimeoutSeconds() const {
  return m_nCommandTimeout > 0 ? m_nCommandTimeout : g_defaultCommandTimeout;
}

void CMailSocket::Close() {
  if (!IsConnected()) return;
  // A close event dispatched inside the drain below: the outer Close finishes the job.
  if (m_bClosing) return;
  m_bClosing = true;
  // Drain, bounded: a peer that takes nothing more cannot hold the close for ever.
  const uint64_t begun = tk::GetTickCount64();
  const uint64_t deadline = begun + static_cast<uint64_t>(DrainTimeoutSeconds()) * 1000;
  while (m_nSendLen > 0 && !m_bSendFailed && !tk::QuitPosted()) {
    FlushSend();
    if (m_nSendLen == 0 || tk::GetTickCount64() >= WaitDeadline(begun, deadline)) break;
    PumpWait(1);
  }
  m_nSendLen = 0;  // what could not leave is dropped
  CloseSocketAndWindow();
  m_bClosing = false;
}

void CMailSocket::CloseSocketAndWindow() {
  if (IsConnected()) tk::AsyncClose(m_hSocket);
  m_hSocket = 0;
  if (m_pNotifyWnd != nullptr) {
    std::unique_ptr<CSocketNotifyWnd> window(m_pNotifyWnd);
    m_pNotifyWnd = nullptr;
    window->DestroyWindow();
    if (g_dispatchDepth > 0) ClosedWindows().push_back(std::move(window));
  }
}

// --- Sending and receiving -------------------------------------------------------------

int CMailSocket::QueueSend(const char* data, int length) {
  if (data == nullptr) return 0;
  if (length < 0) length = static_cast<int>(std::strlen(data));
  if (!IsConnected()) return 0;
  int accepted = 0;
  for (;;) {
    const int n = std::min(kSocketBufferSize - m_nSendLen, length - accepted);
    if (n > 0) {
      std::memcpy(m_pSendBuf + m_nSendLen, data + accepted, n);
      m_nSendLen += n;
      accepted += n;
    }
    if (FlushSend() <= 0 || accepted >= length) break;
  }
  return accepted;
}

int CMailSocket::FlushSend() {
  if (!IsConnected() || m_nSendLen <= 0 || m_bSendFailed) return 0;
  const ssize_t sent = tk::AsyncSend(m_hSocket, m_pSendBuf, static_cast<size_t>(m_nSendLen));
  if (sent <= 0) {
    // Would block: the write event comes when the socket takes data again. Anything else
    // (the peer reset or shut down) means the queue can never leave.
    if (sent < 0 && !WouldBlock(errno)) m_bSendFailed = true;
    return 0;
  }
  const int n = static_cast<int>(sent);
  std::memmove(m_pSendBuf, m_pSendBuf + n, static_cast<size_t>(m_nSendLen - n));
  m_nSendLen -= n;
  return n;
}

int CMailSocket::ReceivePending() {
  if (!IsConnected()) return 0;
  // Leave the data in the socket until readers have made room.
  if (kSocketBufferSize - m_nRecvLen <= 512) return 0;
  const ssize_t got = tk::AsyncRecv(m_hSocket, m_pRecvBuf + m_nRecvLen,
                                    static_cast<size_t>(kSocketBufferSize - 1 - m_nRecvLen));
  if (got <= 0) {
    if (got == 0 || !WouldBlock(errno)) m_bPeerClosed = true;
    return 0;
  }
  m_nRecvLen += static_cast<int>(got);
  m_pRecvBuf[m_nRecvLen] = '\0';
  return static_cast<int>(got);
}

void CMailSocket::OnSocketEvent(tk::HWND, tk::WPARAM, int event, int) {
  switch (event) {
    case tk::kFdRead:
      ReceivePending();
      break;
    case tk::kFdWrite:
      FlushSend();
      break;
    case tk::kFdClose:
      Close();
      break;
    default:
      break;
  }
}

// --- The nested pump -------------------------------------------------------------------

void CMailSocket::PumpWait(unsigned int milliseconds) {
  FreeClosedWindows();
  const uint64_t deadline = tk::GetTickCount64() + milliseconds;
  for (;;) {
    // A quit stays for the outermost loop; every wait ends once one is posted.
    if (tk::QuitPosted()) return;
    tk::MSG msg;
    if (tk::PeekMessage(&msg, 0, 0, 0, tk::PM_NOREMOVE)) {
      if (!tk::GetMessage(&msg, 0, 0, 0)) {
        tk::PostQuitMessage(static_cast<int>(msg.wParam));
        return;
      }
      tk::DispatchMessage(&msg);
      // Something happened: let the waiter look at its condition again.
      return;
    }
    const uint64_t now = tk::GetTickCount64();
    if (now >= deadline) return;
    // Returns as soon as a socket, key or signal is ready, or the time is up.
    tk::Sleep(static_cast<tk::UINT>(deadline - now));
    if (tk::GetTickCount64() >= deadline && !tk::PeekMessage(&msg, 0, 0, 0, tk::PM_NOREMOVE))
      return;
  }
}
