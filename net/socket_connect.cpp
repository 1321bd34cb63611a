// Connect: the host text parsed (host_text.h), the name resolved with getaddrinfo (a
// literal address is never looked up), and each address tried in turn with a
// non-blocking connect and the connection poll, which pumps messages while it waits.
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>

#include "net/host_text.h"
#include "net/mail_socket.h"
#include "net/socket_internal.h"
#include "toolkit/async_socket.h"
#include "toolkit/vx_assert.h"

namespace {

constexpr long kSocketEvents = tk::kFdRead | tk::kFdWrite | tk::kFdClose;

// How a connect whose socket polls ready ended: 0 when the connection was made, even if
// the server has reset it since (the reads then find what it sent, and the end); else
// the errno.
int ConnectOutcome(int fd) {
  int error = 0;
  socklen_t len = sizeof error;
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) != 0) return errno;
  // A reset of an established connection; a refusal is ECONNREFUSED.
  if (error == ECONNRESET || error == EPIPE) return 0;
  if (error != 0) return error;
  sockaddr_storage peer{};
  socklen_t peerLength = sizeof peer;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peerLength) == 0) return 0;
  // Ended already: the socket watch, inside the pump, may have taken the error first.
  const int seen = tk::AsyncConnectOutcome(fd);
  return seen >= 0 ? seen : ENOTCONN;
}

}  // namespace

int CMailSocket::Connect(const char* host, int port) {
  m_nLastError = kConnectOk;
  m_strConnectReason.clear();
  VX_ASSERT(host != nullptr, "Connect without a host text");
  if (IsConnected()) Close();
  net_internal::FreeClosedWindows();
  if (m_nSlot < 0) {
    m_nLastError = kConnectNoSlot;
    m_strConnectReason = "all connection slots are taken";
    return 0;
  }
  m_nRecvLen = 0;
  m_pRecvBuf[0] = '\0';
  m_nSendLen = 0;
  m_pTls.reset();
  m_strTlsError.clear();
  m_bTlsInputEnded = false;
  m_bCloseAfterTlsInput = false;
  m_bTlsReadPosted = false;

  HostText target;
  if (!ParseHostText(host, port, &target)) {
    m_nLastError = kConnectNoHost;
    m_strConnectReason = "not a host name or host:port";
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
  int lookup = ::getaddrinfo(target.host.c_str(), service.c_str(), &hints, &found);
  if (lookup != 0) {
    found = nullptr;
    if (!target.bracketed) {
      hints.ai_flags = AI_NUMERICSERV;
      lookup = ::getaddrinfo(target.host.c_str(), service.c_str(), &hints, &found);
      if (lookup != 0) found = nullptr;
    }
  }
  if (found == nullptr) {
    m_nLastError = kConnectNoHost;
    m_strConnectReason = lookup == EAI_SYSTEM ? std::strerror(errno) : ::gai_strerror(lookup);
    return 0;
  }
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> addresses(found, &::freeaddrinfo);

  // Each address in turn, each with the whole connect time-out: a family that fails (as
  // IPv6 often does) must not sink the connection. The last address's error stands.
  for (const addrinfo* a = addresses.get(); a != nullptr; a = a->ai_next) {
    if (ConnectAddress(a->ai_addr, a->ai_addrlen, m_nLoginTimeout)) {
      m_strHost = host;
      m_strConnectReason.clear();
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
    m_strConnectReason = std::strerror(errno);
    return 0;
  }
  // Each queued text is a whole command or block: send it at once.
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);

  // Bound to any local address, port 0: the system picks the port.
  sockaddr_storage localAddress{};
  socklen_t localLength = 0;
  if (address->sa_family == AF_INET6) {
    auto* local = reinterpret_cast<sockaddr_in6*>(&localAddress);
    local->sin6_family = AF_INET6;
    local->sin6_addr = in6addr_any;
    localLength = sizeof *local;
  } else {
    auto* local = reinterpret_cast<sockaddr_in*>(&localAddress);
    local->sin_family = AF_INET;
    local->sin_addr.s_addr = htonl(INADDR_ANY);
    localLength = sizeof *local;
  }
  if (::bind(fd, reinterpret_cast<sockaddr*>(&localAddress), localLength) != 0) {
    m_strConnectReason = std::strerror(errno);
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
    m_strConnectReason = "the socket could not be watched";
    return 0;
  }

  if (::connect(fd, address, length) == 0) return 1;
  if (errno != EINPROGRESS && errno != EINTR) {
    m_strConnectReason = std::strerror(errno);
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
      const int error = ConnectOutcome(fd);
      if (error == 0) return 1;
      m_strConnectReason = std::strerror(error);
      CloseSocketAndWindow();
      m_nLastError = kConnectRefused;
      return 0;
    }
    PumpWait(1);
    if (m_hSocket != fd) {  // closed from inside the pump
      m_nLastError = kConnectRefused;
      m_strConnectReason = "the connection was closed while it was being made";
      return 0;
    }
  } while (tk::GetTickCount64() < WaitDeadline(begun, deadline) && !tk::QuitPosted());
  CloseSocketAndWindow();
  m_nLastError = kConnectTimeout;
  m_strConnectReason = tk::QuitPosted() || tk::GetTickCount64() < deadline
                           ? "stopped while connecting"
                           : "no answer within " + std::to_string(timeoutSeconds) + " s";
  return 0;
}

