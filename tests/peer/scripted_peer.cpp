// The scripted loopback server: listener set-up, the script thread and its steps.
#include "tests/peer/scripted_peer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <utility>

namespace vtest {
namespace {

// Plays a scripted server on loopback for client tests. Chained calls fill a list of steps, then
// one thread accepts a client and runs them in order until a step returns false or a stop is asked
// for. The list is read without a lock, so it must be complete before Start. The listener exists
// from construction, so the port is known and clients can connect before the thread accepts them.
// Received bytes, failure texts and the end of the script are shared under one mutex, with a
// condition variable to wake waiting tests. A stop flag and a pipe end the polling waits early.
int MakeListener(ScriptedPeer::Family family, int receiveBufferBytes, int* port) {
  const bool v6 = family == ScriptedPeer::Family::kIPv6;
  int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // Set before listen because accepted sockets inherit it. A small buffer makes a client's large
  // send back up sooner.
  if (receiveBufferBytes > 0) {
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBufferBytes, sizeof receiveBufferBytes);
  }
  // Large enough for either address family, and zeroed, so the port stays 0 and bind picks a free
  // one.
  sockaddr_storage addr{};
  socklen_t len = 0;
  if (v6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&addr);
    a->sin6_family = AF_INET6;
    a->sin6_addr = in6addr_loopback;
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
    len = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&addr);
    a->sin_family = AF_INET;
    a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    len = sizeof *a;
  }
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd, 8) != 0) {
    ::close(fd);
    return -1;
  }
  // getsockname reads this as the room available and then reports the port that bind chose.
  len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  *port = v6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port)
             : ntohs(reinterpret_cast<sockaddr_in*>(&addr)->sin_port);
  return fd;
}

// The text as C-like escapes; a long text shows only its length and its last 160 bytes.
std::string Printable(std::string_view s) {
  std::string out;
  constexpr size_t kShown = 160;
  if (s.size() > kShown) {
    out = "(" + std::to_string(s.size()) + " bytes) ...";
    s = s.substr(s.size() - kShown);
  }
  // Unsigned, so bytes from 0x80 up stay positive and can index the hex digits: 0xe9 gives digits
  // 14 and 9, printed as \xe9.
  for (unsigned char c : s) {
    if (c == '\r') out += "\\r";
    else if (c == '\n') out += "\\n";
    else if (c < 0x20 || c >= 0x7f) {
      static const char kHex[] = "0123456789abcdef";
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else out += static_cast<char>(c);
  }
  return out;
}

}  // namespace

ScriptedPeer::ScriptedPeer() : ScriptedPeer(Options{}) {}

ScriptedPeer::ScriptedPeer(const Options& options) : m_options(options) {
  // A failed listener leaves -1 here, which Run later reports as "no listener".
  m_listenFd = MakeListener(options.family, options.receiveBufferBytes, &m_port);
  // Without a pipe both ends become -1, an entry that poll ignores.
  if (::pipe2(m_stopPipe, O_CLOEXEC | O_NONBLOCK) != 0) m_stopPipe[0] = m_stopPipe[1] = -1;
}

// The flag is set before the byte is written, so a thread woken by the pipe finds it set. Nothing
// reads the byte back, so the pipe stays readable for every later poll. The join comes before the
// descriptors are closed because the thread still uses them.
ScriptedPeer::~ScriptedPeer() {
  m_stop = true;
  if (m_stopPipe[1] >= 0) {
    char b = 1;
    [[maybe_unused]] auto n = ::write(m_stopPipe[1], &b, 1);
  }
  if (m_thread.joinable()) m_thread.join();
  CloseConnection(false);
  if (m_listenFd >= 0) ::close(m_listenFd);
  for (int fd : m_stopPipe) {
    if (fd >= 0) ::close(fd);
  }
}

std::string ScriptedPeer::HostWithPort() const {
  if (m_options.family == Family::kIPv6) return "[::1]:" + std::to_string(m_port);
  return "127.0.0.1:" + std::to_string(m_port);
}

// Finds out by really binding a listener to ::1, then gives it up again.
bool ScriptedPeer::HaveIPv6Loopback() {
  int port = 0;
  int fd = MakeListener(Family::kIPv6, 0, &port);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

// Returns the peer itself so that steps can be chained.
ScriptedPeer& ScriptedPeer::Add(Step step) {
  m_steps.push_back(std::move(step));
  return *this;
}

ScriptedPeer& ScriptedPeer::Send(std::string bytes) { return Add({Op::kSend, std::move(bytes)}); }
ScriptedPeer& ScriptedPeer::SendSlowly(std::string bytes, int gapMs) {
  return Add({Op::kSendSlowly, std::move(bytes), 0, 0, gapMs});
}
ScriptedPeer& ScriptedPeer::ExpectLine(std::string expected) {
  return Add({Op::kExpectLine, std::move(expected)});
}
ScriptedPeer& ScriptedPeer::ReadLine() { return Add({Op::kReadLine, {}}); }
ScriptedPeer& ScriptedPeer::ReadUntil(std::string terminator) {
  return Add({Op::kReadUntil, std::move(terminator)});
}
ScriptedPeer& ScriptedPeer::ReadBytes(size_t count) { return Add({Op::kReadBytes, {}, count}); }
ScriptedPeer& ScriptedPeer::ExpectBytes(std::string expected) {
  // Taken before the move, which may leave the string empty.
  size_t n = expected.size();
  return Add({Op::kExpectBytes, std::move(expected), n});
}
ScriptedPeer& ScriptedPeer::ReadSlowly(size_t count, size_t chunk, int gapMs) {
  // A chunk of 0 becomes 1; otherwise the step would never count down to its end.
  return Add({Op::kReadSlowly, {}, count, chunk == 0 ? 1 : chunk, gapMs});
}
ScriptedPeer& ScriptedPeer::ExpectClientClose() { return Add({Op::kExpectClientClose, {}}); }
ScriptedPeer& ScriptedPeer::Delay(int ms) { return Add({Op::kDelay, {}, 0, 0, ms}); }
ScriptedPeer& ScriptedPeer::Silent(int ms) { return Add({Op::kSilent, {}, 0, 0, ms}); }
ScriptedPeer& ScriptedPeer::Close() { return Add({Op::kClose, {}}); }
ScriptedPeer& ScriptedPeer::Reset() { return Add({Op::kReset, {}}); }
ScriptedPeer& ScriptedPeer::Accept() { return Add({Op::kAccept, {}}); }
ScriptedPeer& ScriptedPeer::StartTls(std::string certFile, std::string keyFile, int maxVersion) {
  Step step{Op::kStartTls, std::move(certFile)};
  // The step's count field carries the highest protocol version here; 0 means no limit. The
  // certificate path is in text and the key path in text2.
  step.count = static_cast<size_t>(maxVersion);
  step.text2 = std::move(keyFile);
  return Add(std::move(step));
}
ScriptedPeer& ScriptedPeer::CloseTls() { return Add({Op::kCloseTls, {}}); }

void ScriptedPeer::Start() {
  if (m_thread.joinable()) return;
  m_thread = std::thread([this] { Run(); });
}

// Waits for the script to end and is true only when no failure was recorded. After a time-out the
// thread keeps running and is left for the destructor to stop.
bool ScriptedPeer::Finish(int timeoutMs) {
  std::unique_lock lock(m_mutex);
  bool ended = m_changed.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                                  [this] { return m_done.load(); });
  if (!ended) {
    m_failures.push_back("script did not finish within " + std::to_string(timeoutMs) + " ms");
    return false;
  }
  lock.unlock();
  if (m_thread.joinable()) m_thread.join();
  lock.lock();
  return m_failures.empty();
}

std::string ScriptedPeer::Received() const {
  std::lock_guard lock(m_mutex);
  return m_received;
}

// Connections count from 0 in the order they were accepted; an index past the last gives an empty
// string.
std::string ScriptedPeer::ReceivedOn(size_t index) const {
  std::lock_guard lock(m_mutex);
  return index < m_perConnection.size() ? m_perConnection[index] : std::string();
}

size_t ScriptedPeer::Connections() const {
  std::lock_guard lock(m_mutex);
  return m_perConnection.size();
}

std::vector<std::string> ScriptedPeer::Failures() const {
  std::lock_guard lock(m_mutex);
  return m_failures;
}

std::string ScriptedPeer::FailureText() const {
  std::string out;
  for (const auto& f : Failures()) out += f + "\n";
  return out;
}

// Counts bytes consumed by steps over all connections together, decrypted ones when TLS is on. The
// end of the script does not end this wait, only enough bytes or the time-out.
bool ScriptedPeer::WaitReceived(size_t count, int timeoutMs) const {
  std::unique_lock lock(m_mutex);
  return m_changed.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                            [&] { return m_received.size() >= count; });
}

// The steady clock keeps deadlines right when the system time is changed.
long long ScriptedPeer::NowMs() const {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// Takes the mutex itself, so the caller must not hold it; Finish, which does hold it, adds its
// text directly.
void ScriptedPeer::Fail(size_t stepIndex, const std::string& what) {
  std::lock_guard lock(m_mutex);
  m_failures.push_back("step " + std::to_string(stepIndex) + ": " + what);
}

// True after the full time, false when a stop was requested. The remaining time is worked out
// again on each round because poll may return early.
bool ScriptedPeer::SleepInterruptibly(int ms) {
  pollfd p{m_stopPipe[0], POLLIN, 0};
  long long end = NowMs() + ms;
  while (!m_stop) {
    long long left = end - NowMs();
    if (left <= 0) return true;
    ::poll(&p, 1, static_cast<int>(left));
  }
  return false;
}

// Runs on the script thread. The connection is not closed when the steps run out: without a
// closing step, the client stays connected until the peer is destroyed.
void ScriptedPeer::Run() {
  if (m_listenFd < 0) {
    Fail(0, "no listener");
  } else if (AcceptOne()) {
    for (size_t i = 0; i < m_steps.size() && !m_stop; ++i) {
      if (!RunStep(m_steps[i], i)) break;
    }
  }
  {
    // Set under the mutex so that Finish cannot miss the change between testing the flag and going
    // to sleep.
    std::lock_guard lock(m_mutex);
    m_done = true;
  }
  m_changed.notify_all();
}

// Serves both the first client and each later Accept step, so any earlier connection is closed
// first. Failures here are reported as step 0.
bool ScriptedPeer::AcceptOne() {
  CloseConnection(false);
  pollfd p[2] = {{m_listenFd, POLLIN, 0}, {m_stopPipe[0], POLLIN, 0}};
  if (::poll(p, 2, m_options.stepTimeoutMs) <= 0 || m_stop || !(p[0].revents & POLLIN)) {
    if (!m_stop) Fail(0, "no client connected");
    return false;
  }
  m_connFd = ::accept4(m_listenFd, nullptr, nullptr, SOCK_CLOEXEC);
  if (m_connFd < 0) {
    Fail(0, std::string("accept: ") + std::strerror(errno));
    return false;
  }
  // Without this, small writes such as the single bytes of SendSlowly could be merged before they
  // are sent.
  int one = 1;
  ::setsockopt(m_connFd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  std::lock_guard lock(m_mutex);
  // Reads append to the last entry, so it must exist before any step runs.
  m_perConnection.emplace_back();
  return true;
}

// Null pointers are accepted, so this may run at any time. Freeing the session sends no
// close_notify, so a plain Close looks to a TLS client like a cut connection.
void ScriptedPeer::EndTls() {
  SSL_free(m_ssl);
  m_ssl = nullptr;
  SSL_CTX_free(m_sslContext);
  m_sslContext = nullptr;
}

bool ScriptedPeer::AcceptTls(const Step& step, size_t stepIndex) {
  EndTls();
  ::signal(SIGPIPE, SIG_IGN);  // OpenSSL writes to the socket without MSG_NOSIGNAL
  m_sslContext = SSL_CTX_new(TLS_server_method());
  if (step.count != 0) {
    // An old protocol is offered only at the lowest security level.
    SSL_CTX_set_security_level(m_sslContext, 0);
    SSL_CTX_set_min_proto_version(m_sslContext, TLS1_VERSION);
    SSL_CTX_set_max_proto_version(m_sslContext, static_cast<int>(step.count));
  }
  if (SSL_CTX_use_certificate_chain_file(m_sslContext, step.text.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(m_sslContext, step.text2.c_str(), SSL_FILETYPE_PEM) != 1) {
    Fail(stepIndex, "TLS: cannot load " + step.text + " and " + step.text2);
    return false;
  }
  // The handshake blocks on the socket, for the step time-out at most.
  timeval limit{m_options.stepTimeoutMs / 1000, (m_options.stepTimeoutMs % 1000) * 1000};
  ::setsockopt(m_connFd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  m_ssl = SSL_new(m_sslContext);
  // The session does not own the descriptor; CloseConnection still has to close it.
  SSL_set_fd(m_ssl, m_connFd);
  if (SSL_accept(m_ssl) != 1) {
    char reason[256];
    ERR_error_string_n(ERR_get_error(), reason, sizeof reason);
    Fail(stepIndex, std::string("TLS handshake: ") + reason);
    EndTls();
    return false;
  }
  return true;
}

// Positive is a byte count, 0 an orderly end and -1 anything else. Under TLS only close_notify
// counts as orderly; a bare TCP end gives -1.
ssize_t ScriptedPeer::Receive(char* buffer, size_t length, bool peek) {
  if (m_ssl == nullptr) return ::recv(m_connFd, buffer, length, peek ? MSG_PEEK : 0);
  const int n = peek ? SSL_peek(m_ssl, buffer, static_cast<int>(length))
                     : SSL_read(m_ssl, buffer, static_cast<int>(length));
  return n > 0 ? n : (SSL_get_error(m_ssl, n) == SSL_ERROR_ZERO_RETURN ? 0 : -1);
}

void ScriptedPeer::CloseConnection(bool reset) {
  EndTls();
  if (m_connFd < 0) return;
  if (reset) {
    // Lingering for zero seconds makes close send a reset instead of the normal end of stream.
    linger l{1, 0};
    ::setsockopt(m_connFd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  }
  ::close(m_connFd);
  // Marks the connection as gone, so a second call does not close the descriptor again.
  m_connFd = -1;
}

bool ScriptedPeer::WaitReadable(long long deadlineMs) {
  // Bytes already decrypted inside the session are invisible to poll, so they are checked first.
  if (m_ssl != nullptr && SSL_pending(m_ssl) > 0) return true;
  pollfd p[2] = {{m_connFd, POLLIN, 0}, {m_stopPipe[0], POLLIN, 0}};
  while (!m_stop) {
    long long left = deadlineMs - NowMs();
    if (left < 0) return false;
    int n = ::poll(p, 2, static_cast<int>(left));
    // Any event counts, hang-up and error included, so that the following read can report the end.
    if (n > 0 && p[0].revents) return true;
  }
  return false;
}

// Looks at the waiting bytes without removing them, lets the step's function say how many belong
// to it, then consumes just that many. What follows stays queued for the next step and is not yet
// counted as received. One deadline covers the whole step, however many pieces arrive.
bool ScriptedPeer::ReadUntilDone(std::string& text, size_t stepIndex, const char* what,
                                 const TakeFn& done) {
  const long long deadline = NowMs() + m_options.stepTimeoutMs;
  char buf[16384];
  for (;;) {
    if (!WaitReadable(deadline)) {
      if (!m_stop) Fail(stepIndex, std::string(what) + ": timed out after \"" +
                                       Printable(text) + "\"");
      return false;
    }
    ssize_t peeked = Receive(buf, sizeof buf, true);
    if (peeked <= 0) {
      Fail(stepIndex, std::string(what) + ": client closed after \"" + Printable(text) + "\"");
      return false;
    }
    Take take = done(std::string_view(text), std::string_view(buf, peeked));
    ssize_t got = Receive(buf, take.bytes, false);
    if (got > 0) {
      text.append(buf, got);
      std::lock_guard lock(m_mutex);
      m_received.append(buf, got);
      m_perConnection.back().append(buf, got);
    }
    m_changed.notify_all();
    if (take.finished) return true;
  }
}

bool ScriptedPeer::WriteAll(std::string_view bytes, size_t stepIndex) {
  const long long deadline = NowMs() + m_options.stepTimeoutMs;
  if (m_ssl != nullptr) {
    // One record for the whole text (a blocking write on the socket).
    if (bytes.empty() || SSL_write(m_ssl, bytes.data(), static_cast<int>(bytes.size())) > 0) return true;
    Fail(stepIndex, "TLS send failed");
    return false;
  }
  while (!bytes.empty()) {
    // Never blocks, so the wait below can also watch the stop pipe and the deadline. A client that
    // has gone gives an error here instead of a signal that would end the process.
    ssize_t n = ::send(m_connFd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      bytes.remove_prefix(n);
      continue;
    }
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
      Fail(stepIndex, std::string("send: ") + std::strerror(errno));
      return false;
    }
    pollfd p[2] = {{m_connFd, POLLOUT, 0}, {m_stopPipe[0], POLLIN, 0}};
    long long left = deadline - NowMs();
    if (m_stop || left < 0) {
      if (!m_stop) Fail(stepIndex, "send: timed out");
      return false;
    }
    ::poll(p, 2, static_cast<int>(left));
  }
  return true;
}

// False ends the script. A mismatch in an expect step is only recorded and returns true, so the
// later steps still run and the client is not left without its replies.
bool ScriptedPeer::RunStep(const Step& step, size_t i) {
  std::string text;
  switch (step.op) {
    case Op::kSend:
      return WriteAll(step.text, i);
    case Op::kSendSlowly:
      for (size_t k = 0; k < step.text.size(); ++k) {
        // The pause comes between bytes only: three bytes have two gaps.
        if (k > 0 && !SleepInterruptibly(step.ms)) return false;
        if (!WriteAll(std::string_view(step.text).substr(k, 1), i)) return false;
      }
      return true;
    case Op::kExpectLine:
    case Op::kReadLine: {
      auto line = [](std::string_view, std::string_view peek) {
        // For waiting bytes "CAPA\r\nQUIT\r\n" the newline is at 5, so 6 bytes are taken and QUIT
        // is left for the next step.
        size_t lf = peek.find('\n');
        return lf == std::string_view::npos ? Take{peek.size(), false} : Take{lf + 1, true};
      };
      if (!ReadUntilDone(text, i, "line", line)) return false;
      if (step.op == Op::kExpectLine) {
        std::string got = text.substr(0, text.size() - 1);
        // One CR is dropped, so a line ended by CRLF or by a bare LF matches the same expected
        // text.
        if (!got.empty() && got.back() == '\r') got.pop_back();
        if (got != step.text) {
          Fail(i, "expected line \"" + Printable(step.text) + "\", got \"" + Printable(got) +
                      "\"");
        }
      }
      return true;
    }
    case Op::kReadUntil: {
      const std::string& term = step.text;
      auto until = [&term](std::string_view sofar, std::string_view peek) {
        // Search the tail of what was read joined with the peeked bytes.
        size_t keep = sofar.size() < term.size() ? sofar.size() : term.size() - 1;
        // A terminator may be split between reads, so up to its length less one is kept from the
        // bytes already consumed.
        std::string window(sofar.substr(sofar.size() - keep));
        window.append(peek);
        size_t at = window.find(term);
        if (at == std::string::npos) return Take{peek.size(), false};
        // With the terminator "\r\n.\r\n", "abc\r\n" consumed and ".\r\nQUIT" waiting, 4 bytes are
        // kept and the match is at 2. Then 2 + 5 - 4 = 3 new bytes are taken and QUIT stays.
        return Take{at + term.size() - keep, true};
      };
      return term.empty() || ReadUntilDone(text, i, "read until terminator", until);
    }
    case Op::kReadBytes:
    case Op::kExpectBytes: {
      const size_t want = step.count;
      auto bytes = [want](std::string_view sofar, std::string_view peek) {
        // With 10 wanted and 4 already read, 6 are needed; if 8 are waiting, 2 stay behind.
        size_t need = want - sofar.size();
        return peek.size() >= need ? Take{need, true} : Take{peek.size(), false};
      };
      if (want > 0 && !ReadUntilDone(text, i, "read bytes", bytes)) return false;
      if (step.op == Op::kExpectBytes && text != step.text) {
        Fail(i, "expected \"" + Printable(step.text) + "\", got \"" + Printable(text) + "\"");
      }
      return true;
    }
    case Op::kReadSlowly: {
      size_t left = step.count;
      while (left > 0) {
        if (!SleepInterruptibly(step.ms)) return false;
        // The last piece may be shorter: 10 bytes in chunks of 4 are read as 4, 4 and 2, with a
        // pause before each.
        size_t chunk = step.chunk < left ? step.chunk : left;
        auto bytes = [chunk](std::string_view sofar, std::string_view peek) {
          size_t need = chunk - sofar.size();
          return peek.size() >= need ? Take{need, true} : Take{peek.size(), false};
        };
        // The function above measures this text against a single chunk, so it must start empty
        // each time.
        text.clear();
        if (!ReadUntilDone(text, i, "read slowly", bytes)) return false;
        left -= chunk;
      }
      return true;
    }
    case Op::kExpectClientClose:
    case Op::kSilent: {
      // Both steps read and record whatever comes until the client closes. They differ when time
      // runs out: Silent has then succeeded, while ExpectClientClose records a failure.
      const bool silent = step.op == Op::kSilent;
      const long long deadline =
          silent ? (step.ms > 0 ? NowMs() + step.ms : -1) : NowMs() + m_options.stepTimeoutMs;
      char buf[16384];
      for (;;) {
        // A negative deadline means Silent was given no positive time; it then allows an hour of
        // quiet, counted afresh after each arrival. A real deadline is not extended by incoming
        // bytes.
        bool ready = deadline < 0 ? WaitReadable(NowMs() + 3600000) : WaitReadable(deadline);
        if (!ready) {
          if (m_stop) return false;
          if (silent) return true;
          Fail(i, "client did not close");
          return false;
        }
        ssize_t n = Receive(buf, sizeof buf, false);
        if (n <= 0) return true;  // EOF or reset: the client has closed
        std::lock_guard lock(m_mutex);
        m_received.append(buf, n);
        m_perConnection.back().append(buf, n);
        m_changed.notify_all();
      }
    }
    case Op::kDelay:
      return SleepInterruptibly(step.ms);
    case Op::kClose:
      CloseConnection(false);
      return true;
    case Op::kReset:
      CloseConnection(true);
      return true;
    case Op::kAccept:
      return AcceptOne();
    case Op::kStartTls:
      return AcceptTls(step, i);
    case Op::kCloseTls:
      // Sends close_notify before TCP ends, which is what sets this step apart from Close.
      if (m_ssl != nullptr) SSL_shutdown(m_ssl);
      CloseConnection(false);
      return true;
  }
  return false;
}

// Binds to port 0 to have the system choose a port, then releases it. No listener stands behind
// the number, and it is not reserved after the return.
int FreeLoopbackPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof addr;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length);
  ::close(fd);
  return ntohs(addr.sin_port);
}

}  // namespace vtest
