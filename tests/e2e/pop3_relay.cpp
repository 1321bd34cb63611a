// The POP3 relay (see pop3_relay.h): one thread, poll() over the gateway's connection, the
// server's and a stop pipe; what the server says is passed on line by line.
#include "tests/e2e/pop3_relay.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

namespace e2e {
namespace {

// send() may take only part of the bytes, so the loop goes on from what was sent. MSG_NOSIGNAL
// turns a peer that has gone into a false return instead of a SIGPIPE that would end the test
// process. Empty input counts as success.
bool WriteAll(int fd, const std::string& bytes) {
  size_t sent = 0;
  while (sent < bytes.size()) {
    const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  return true;
}

std::string WithoutLineEnd(std::string line) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  return line;
}

}  // namespace

// Binding to port 0 lets the kernel choose a free port, which getsockname() reads back. The socket
// listens before the thread starts, so a client may connect as soon as the constructor returns. If
// a step fails, no thread runs and the port stays 0.
Pop3Relay::Pop3Relay(int upstreamPort, Options options) : m_upstreamPort(upstreamPort), m_options(std::move(options)) {
  m_listenFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (m_listenFd < 0 || ::bind(m_listenFd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(m_listenFd, 4) != 0 ||
      ::getsockname(m_listenFd, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
      ::pipe2(m_stopPipe, O_CLOEXEC) != 0) {
    return;
  }
  m_port = ntohs(address.sin_port);
  m_thread = std::thread([this] { Run(); });
}

Pop3Relay::~Pop3Relay() {
  // The byte is never read, so the pipe stays readable: it ends the poll() in Relay() and then the
  // one in Run(). The descriptors are closed only after the join, since the thread still polls
  // them.
  if (m_stopPipe[1] >= 0) (void)!::write(m_stopPipe[1], "x", 1);
  if (m_thread.joinable()) m_thread.join();
  for (int fd : {m_listenFd, m_stopPipe[0], m_stopPipe[1]}) {
    if (fd >= 0) ::close(fd);
  }
}

std::string Pop3Relay::HostWithPort() const { return "127.0.0.1:" + std::to_string(m_port); }

bool Pop3Relay::WaitHeld(int timeoutMs) {
  std::unique_lock lock(m_mutex);
  return m_changed.wait_for(lock, std::chrono::milliseconds(timeoutMs), [this] { return m_held; });
}

// Needs no notify: while holding, Relay() looks at the flag every 20 ms. Called before the hold
// point, it keeps replies from being held at all.
void Pop3Relay::Release() {
  std::lock_guard lock(m_mutex);
  m_released = true;
}

void Pop3Relay::Run() {
  for (;;) {
    pollfd fds[2] = {{m_listenFd, POLLIN, 0}, {m_stopPipe[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0 || fds[1].revents) return;
    const int client = ::accept4(m_listenFd, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    Relay(client);
    ::close(client);
  }
}

void Pop3Relay::Relay(int client) {
  const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(m_upstreamPort));
  if (server < 0 || ::connect(server, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    if (server >= 0) ::close(server);
    return;
  }
  std::string fromServer, fromClient, held;
  bool inCapa = false;
  int listings = 0;
  bool holding = false;
  char buffer[65536];
  for (;;) {
    if (holding) {
      std::lock_guard lock(m_mutex);
      if (m_released) {
        holding = false;
        if (!WriteAll(client, held)) break;
        held.clear();
      }
    }
    pollfd fds[3] = {{client, POLLIN, 0}, {server, POLLIN, 0}, {m_stopPipe[0], POLLIN, 0}};
    if (::poll(fds, 3, holding ? 20 : -1) < 0 || fds[2].revents) break;
    // Commands go upstream even during a hold; only the server's replies wait.
    if (fds[0].revents) {
      const ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
      if (n <= 0 || !WriteAll(server, std::string(buffer, static_cast<size_t>(n)))) break;
      fromClient.append(buffer, static_cast<size_t>(n));
      // A command split over two reads stays in fromClient until its line end arrives.
      for (size_t end; (end = fromClient.find('\n')) != std::string::npos; fromClient.erase(0, end + 1)) {
        std::string command = WithoutLineEnd(fromClient.substr(0, end));
        std::transform(command.begin(), command.end(), command.begin(), ::toupper);
        if (command == "CAPA") inCapa = true;
      }
    }
    if (fds[1].revents) {
      const ssize_t n = ::recv(server, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      fromServer.append(buffer, static_cast<size_t>(n));
      std::string out;
      bool close = false;
      for (size_t end; !close && (end = fromServer.find('\n')) != std::string::npos; fromServer.erase(0, end + 1)) {
        const std::string line = fromServer.substr(0, end + 1);
        const std::string bare = WithoutLineEnd(line);
        const auto& hidden = m_options.hiddenCapabilities;
        // The whole line must match, case included: "UIDL" hides "UIDL\r\n" but not "UIDL x\r\n".
        if (inCapa && std::find(hidden.begin(), hidden.end(), bare) != hidden.end()) continue;
        (holding ? held : out) += line;
        // A dot-stuffed "." in a message arrives as "..", so a bare "." is the end of a response.
        if (bare != ".") continue;
        inCapa = false;
        // With holdAfterListings 2, the second "." still goes into out, and the hold starts with
        // the line after it, even one from the same recv().
        if (++listings != m_options.holdAfterListings) continue;
        std::lock_guard lock(m_mutex);
        if (m_held) continue;  // one hold for the relay's life
        m_held = true;
        m_changed.notify_all();
        close = m_options.closeAtHold;
        holding = !close && !m_released;
      }
      // Written before a close, so the gateway still gets the response that reached the hold
      // point.
      if (!WriteAll(client, out) || close) break;
    }
  }
  ::close(server);
}

}  // namespace e2e
