// The floor of the POP3 fetch benchmark: the least a client can do to send the gateway's
// commands (STAT, then TOP n 0 and RETR n for each message, QUIT) and keep each message,
// written to DIR/N.eml as received. Blocking socket, one buffered reader, no parsing
// beyond finding line ends. Usage: pop3_floor_client HOST PORT USER PASSWORD DIR
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

namespace {

class Connection {
 public:
  explicit Connection(int fd) : m_fd(fd) {}
  ~Connection() { close(m_fd); }

  bool Send(const std::string& line) {
    size_t sent = 0;
    while (sent < line.size()) {
      ssize_t n = write(m_fd, line.data() + sent, line.size() - sent);
      if (n <= 0) return false;
      sent += static_cast<size_t>(n);
    }
    return true;
  }
  // One line without its CR LF; false when the connection ended.
  bool Line(std::string& out) {
    for (;;) {
      const void* lf = std::memchr(m_buf + m_pos, '\n', m_len - m_pos);
      if (lf) {
        size_t end = static_cast<const char*>(lf) - m_buf;
        out.assign(m_buf + m_pos, end - m_pos);
        if (!out.empty() && out.back() == '\r') out.pop_back();
        m_pos = end + 1;
        return true;
      }
      if (!Fill()) return false;
    }
  }
  bool Ok() {
    std::string line;
    return Line(line) && line.rfind("+OK", 0) == 0;
  }
  // The lines of a multi-line response up to its "." line, each with CR LF, into `out`
  // (when not null).
  bool Multiline(std::FILE* out) {
    std::string line;
    while (Line(line)) {
      if (line == ".") return true;
      if (out) {
        std::fwrite(line.data(), 1, line.size(), out);
        std::fwrite("\r\n", 1, 2, out);
      }
    }
    return false;
  }

 private:
  bool Fill() {
    if (m_pos > 0) {
      std::memmove(m_buf, m_buf + m_pos, m_len - m_pos);
      m_len -= m_pos;
      m_pos = 0;
    }
    if (m_len == sizeof m_buf) return false;
    ssize_t n = read(m_fd, m_buf + m_len, sizeof m_buf - m_len);
    if (n <= 0) return false;
    m_len += static_cast<size_t>(n);
    return true;
  }
  int m_fd;
  char m_buf[1 << 16];
  size_t m_len = 0, m_pos = 0;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6) {
    std::fprintf(stderr, "usage: %s HOST PORT USER PASSWORD DIR\n", argv[0]);
    return 2;
  }
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(std::atoi(argv[2])));
  if (fd < 0 || inet_pton(AF_INET, argv[1], &addr.sin_addr) != 1 ||
      connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    std::perror("connect");
    return 1;
  }
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  Connection c(fd);
  if (!c.Ok() || !c.Send(std::string("USER ") + argv[3] + "\r\n") || !c.Ok() ||
      !c.Send(std::string("PASS ") + argv[4] + "\r\n") || !c.Ok() || !c.Send("STAT\r\n")) {
    std::fprintf(stderr, "log-in failed\n");
    return 1;
  }
  std::string stat;
  if (!c.Line(stat) || stat.rfind("+OK ", 0) != 0) return 1;
  const int count = std::atoi(stat.c_str() + 4);
  for (int i = 1; i <= count; ++i) {
    if (!c.Send("TOP " + std::to_string(i) + " 0\r\n") || !c.Ok() || !c.Multiline(nullptr)) return 1;
    std::string path = std::string(argv[5]) + "/" + std::to_string(i) + ".eml";
    std::FILE* out = std::fopen(path.c_str(), "wb");
    if (!out) return 1;
    bool ok = c.Send("RETR " + std::to_string(i) + "\r\n") && c.Ok() && c.Multiline(out);
    std::fclose(out);
    if (!ok) return 1;
  }
  c.Send("QUIT\r\n");
  c.Ok();
  std::printf("%d\n", count);
  return 0;
}
