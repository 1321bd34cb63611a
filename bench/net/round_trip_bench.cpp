// Round trips per second of "NOOP" and its one-line reply over loopback, for a plain
// blocking client (the floor: send, then recv until the line end) and for CMailSocket
// (QueueSend, then the reply wait through the nested pump and the poll-driven events).
// Both talk to the same echo server thread. Prints both rates and their ratio.
//
// Usage: bench_net [ROUND_TRIPS_PER_RUN] [RUN_PAIRS] (defaults 5000 and 21).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "net/mail_socket.h"
#include "pop3/pop3_protocol.h"

namespace {

using Clock = std::chrono::steady_clock;

// Answers every line of every connection with "+OK\r\n", one connection at a time.
class ReplyServer {
 public:
  ReplyServer() {
    m_listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(m_listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(m_listener, 4) != 0) {
      std::perror("bench_net: listen");
      std::exit(1);
    }
    socklen_t len = sizeof a;
    ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&a), &len);
    m_port = ntohs(a.sin_port);
    m_thread = std::thread([this] { Serve(); });
  }
  ~ReplyServer() {
    m_stop = true;
    ::shutdown(m_listener, SHUT_RDWR);
    ::close(m_listener);
    m_thread.join();
  }
  int Port() const { return m_port; }

 private:
  void Serve() {
    while (!m_stop) {
      const int fd = ::accept(m_listener, nullptr, nullptr);
      if (fd < 0) return;
      const int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      char buf[4096];
      for (;;) {
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        for (ssize_t i = 0; i < n; ++i) {
          if (buf[i] == '\n') ::send(fd, "+OK\r\n", 5, MSG_NOSIGNAL);
        }
      }
      ::close(fd);
    }
  }

  int m_listener = -1;
  int m_port = 0;
  std::atomic<bool> m_stop{false};
  std::thread m_thread;
};

double BlockingRun(int port, int trips) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    std::perror("bench_net: connect");
    std::exit(1);
  }
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  char buf[64];
  const auto start = Clock::now();
  for (int i = 0; i < trips; ++i) {
    ::send(fd, "NOOP\r\n", 6, 0);
    size_t got = 0;
    while (got == 0 || buf[got - 1] != '\n') {
      const ssize_t n = ::recv(fd, buf + got, sizeof buf - got, 0);
      if (n <= 0) std::exit(1);
      got += static_cast<size_t>(n);
    }
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  ::close(fd);
  return trips / seconds;
}

double MailSocketRun(int port, int trips) {
  CMailSocket s;
  const std::string host = "127.0.0.1:" + std::to_string(port);
  if (!s.Connect(host.c_str(), 110)) {
    std::fprintf(stderr, "bench_net: Connect failed (%d)\n", s.m_nLastError);
    std::exit(1);
  }
  char reply[kReplyLineMax + 1];
  const auto start = Clock::now();
  for (int i = 0; i < trips; ++i) {
    s.QueueSend("NOOP\r\n", -1);
    if (s.WaitReply(pop3::IsStatusLine, reply, 30) != ReplyResult::kReplied) {
      std::fprintf(stderr, "bench_net: no reply (%s)\n", reply);
      std::exit(1);
    }
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  s.Close();
  return trips / seconds;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int trips = argc > 1 ? std::atoi(argv[1]) : 5000;
  const int pairs = argc > 2 ? std::atoi(argv[2]) : 21;
  if (trips <= 0 || pairs <= 0) {
    std::fprintf(stderr, "usage: bench_net [ROUND_TRIPS_PER_RUN] [RUN_PAIRS]\n");
    return 2;
  }
  ReplyServer server;
  // Runs alternate, and each pair is compared on its own, so that load from elsewhere on
  // the machine falls on both sides alike; medians of all pairs.
  std::vector<double> floors, ours, ratios;
  for (int run = 0; run < pairs; ++run) {
    floors.push_back(BlockingRun(server.Port(), trips));
    ours.push_back(MailSocketRun(server.Port(), trips));
    ratios.push_back(floors.back() / ours.back());
  }
  std::printf("round trips/s, one-line command and reply over loopback "
              "(%d per run, median of %d run pairs)\n", trips, pairs);
  std::printf("  blocking client (floor): %10.0f\n", Median(floors));
  std::printf("  CMailSocket:             %10.0f\n", Median(ours));
  std::printf("  cost ratio (floor rate / ours, median of pairs): %.2fx\n", Median(ratios));
  return 0;
}
