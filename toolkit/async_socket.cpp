// The asynchronous-select emulation: one poll source holding every watched socket and the
// re-enabling state of its events.
#include "toolkit/async_socket.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <unordered_map>

namespace tk {
namespace {

struct Watch {
  HWND window = 0;
  UINT message = 0;
  long events = 0;
  bool connected = false;       // false: a connect may still be in progress
  bool readOutstanding = false; // a read event was posted and no receive followed yet
  bool writeArmed = false;      // a send would have blocked; post a write event when it can
  bool closePosted = false;     // the one close event is out; the socket is watched no more
  int connectOutcome = -1;      // -1: not seen yet; else 0 (made) or the connect's errno
  int lostError = 0;            // made, then reset before the outcome was seen: its errno
};

class AsyncSockets final : public PollSource {
 public:
  // Registered with the idle wait only while it watches a socket, so nothing is left
  // registered when the statics of the process go away.
  ~AsyncSockets() override = default;

  void Set(int fd, HWND window, UINT message, long events) {
    Watch w;
    w.window = window;
    w.message = message;
    w.events = events;
    sockaddr_storage peer{};
    socklen_t len = sizeof peer;
    w.connected = ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) == 0;
    if (auto it = m_watches.find(fd); it != m_watches.end()) {
      w.readOutstanding = it->second.readOutstanding;
      w.closePosted = it->second.closePosted;
      w.connected = w.connected || it->second.connected;
      w.connectOutcome = it->second.connectOutcome;
      w.lostError = it->second.lostError;
    }
    // A socket that is already connected is writable now: say so, as for a fresh connect.
    w.writeArmed = w.connected;
    m_watches[fd] = w;
    if (!m_registered) {
      RegisterPollSource(this);
      m_registered = true;
    }
  }

  void Remove(int fd) {
    m_watches.erase(fd);
    if (m_watches.empty() && m_registered) {
      UnregisterPollSource(this);
      m_registered = false;
    }
  }
  Watch* Find(int fd) {
    auto it = m_watches.find(fd);
    return it == m_watches.end() ? nullptr : &it->second;
  }

  void AddPollFds(std::vector<pollfd>& fds) override {
    for (const auto& [fd, w] : m_watches) {
      short want = 0;
      if (!w.connected) {
        // The read hang-up tells a connection made and already ended from one not begun.
        want = POLLOUT | POLLRDHUP;
      } else if (!w.closePosted) {
        if (!w.readOutstanding && (w.events & (kFdRead | kFdClose))) want |= POLLIN | POLLRDHUP;
        if (w.writeArmed && (w.events & kFdWrite)) want |= POLLOUT;
      }
      if (want != 0) fds.push_back({fd, want, 0});
    }
  }

  void OnPollReady(const pollfd& pfd) override {
    Watch* w = Find(pfd.fd);
    if (w == nullptr) return;
    const int fd = pfd.fd;
    if (!w->connected) {
      OnConnectReady(fd, *w, pfd.revents);
      return;
    }
    if (pfd.revents & (POLLIN | POLLRDHUP | POLLERR | POLLHUP)) OnReadable(fd, *w, pfd.revents);
    // The read side may have posted the close event; a closed socket gets no write event.
    w = Find(fd);
    // An error or hang-up also ends a blocked send's wait, so the sender learns of it.
    if (w != nullptr && !w->closePosted && w->writeArmed &&
        (pfd.revents & (POLLOUT | POLLERR | POLLHUP))) {
      w->writeArmed = false;
      if (w->events & kFdWrite) Post(fd, *w, kFdWrite, 0);
    }
  }

 private:
  static void Post(int fd, const Watch& w, long event, int error) {
    tk::PostMessage(w.window, w.message, static_cast<WPARAM>(fd),
                    MAKELPARAM(static_cast<UINT>(event), static_cast<UINT>(error)));
  }

  static void OnConnectReady(int fd, Watch& w, short revents) {
    int error = 0;
    socklen_t len = sizeof error;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) != 0) error = errno;
    // A reset of an established connection (a refusal is ECONNREFUSED): the connect
    // worked, and the server has gone since. The data it sent and the close come next.
    bool ended = error == ECONNRESET || error == EPIPE;
    if (ended) {
      w.lostError = error;
      error = 0;
    } else if (error == 0) {
      sockaddr_storage peer{};
      socklen_t plen = sizeof peer;
      if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &plen) != 0) {
        // Ended already (its error taken by whoever looked first), or no connect started
        // yet: an unconnected socket polls as writable, but shows no read hang-up.
        if (!(revents & POLLRDHUP)) return;
        ended = true;
      }
    }
    w.connected = true;  // established, or failed for good
    w.connectOutcome = error;
    if (w.events & kFdConnect) Post(fd, w, kFdConnect, error);
    if (error != 0) {
      w.closePosted = true;  // nothing more will come from this socket
      return;
    }
    if (ended) return;  // nothing can be written any more
    if (w.events & kFdWrite) Post(fd, w, kFdWrite, 0);
  }

  static void OnReadable(int fd, Watch& w, short revents) {
    if (!(revents & (POLLRDHUP | POLLERR | POLLHUP))) {
      // Data and no end: no need to look further.
      if (w.events & kFdRead) {
        w.readOutstanding = true;
        Post(fd, w, kFdRead, 0);
      }
      return;
    }
    // The peer has ended or reset: data still unread comes first, the close after it.
    char byte;
    ssize_t n = ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n > 0) {
      if (w.readOutstanding) return;  // the reader has yet to come for what it was told of
      if (w.events & kFdRead) {
        w.readOutstanding = true;
        Post(fd, w, kFdRead, 0);
      } else {
        // Nobody reads it, so nobody could ever see the close: report it now.
        w.closePosted = true;
        if (w.events & kFdClose) Post(fd, w, kFdClose, w.lostError);
      }
      return;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
    w.closePosted = true;
    if (w.events & kFdClose) Post(fd, w, kFdClose, n == 0 ? w.lostError : errno);
  }

  std::unordered_map<int, Watch> m_watches;
  bool m_registered = false;
};

AsyncSockets& Sockets() {
  static AsyncSockets sockets;
  return sockets;
}

}  // namespace

int AsyncSelect(int fd, HWND window, UINT message, long events) {
  if (fd < 0) {
    errno = EBADF;
    return -1;
  }
  if (events == 0) {
    Sockets().Remove(fd);
    return 0;
  }
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return -1;
  Sockets().Set(fd, window, message, events);
  return 0;
}

int AsyncConnectOutcome(int fd) {
  const Watch* w = Sockets().Find(fd);
  return w != nullptr ? w->connectOutcome : -1;
}

ssize_t AsyncRecv(int fd, void* buffer, size_t length) {
  if (Watch* w = Sockets().Find(fd)) w->readOutstanding = false;
  return ::recv(fd, buffer, length, MSG_DONTWAIT);
}

ssize_t AsyncSend(int fd, const void* data, size_t length) {
  ssize_t n = ::send(fd, data, length, MSG_DONTWAIT | MSG_NOSIGNAL);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
    if (Watch* w = Sockets().Find(fd)) w->writeArmed = true;
  }
  return n;
}

int AsyncClose(int fd) {
  Sockets().Remove(fd);
  return ::close(fd);
}

}  // namespace tk
