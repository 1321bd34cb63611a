// The floors of the POP3 fetch benchmark: the least a client can do for each workload,
// writing nothing per message. Blocking socket, one buffered reader, no parsing beyond
// line ends and the Message-Id field. Modes:
//   seq   STAT, then TOP n 0 and RETR n for each message, one by one (the gateway's walk)
//   pipe  STAT, then RETR for each message, 64 commands ahead of their responses
//   uidl  STAT and UIDL (all a client that keeps ids needs for a mailbox it has seen)
//   stat  STAT only (an unchanged mailbox)
// Prints "count bytes keys": messages read, their bytes as unstuffed (which must equal
// STAT's size) and distinct Message-Ids; exits 3 when count or bytes disagree with STAT.
// Usage: pop3_floor_client MODE HOST PORT USER PASSWORD
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <strings.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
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
  // The lines of a multi-line response up to its "." line: their bytes as unstuffed, with
  // CR LF, added to *bytes, and the Message-Id field's value (when asked) into *key.
  bool Multiline(uint64_t* bytes, std::string* key) {
    std::string line;
    bool header = true;
    while (Line(line)) {
      if (line == ".") return true;
      const bool stuffed = line.size() > 1 && line[0] == '.';
      *bytes += line.size() - (stuffed ? 1 : 0) + 2;
      if (header && line.empty()) header = false;
      if (key && header && line.size() > 11 && strncasecmp(line.c_str(), "Message-Id:", 11) == 0)
        *key = line.substr(11);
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
    std::fprintf(stderr, "usage: %s seq|pipe|uidl|stat HOST PORT USER PASSWORD\n", argv[0]);
    return 2;
  }
  const std::string mode = argv[1];
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(std::atoi(argv[3])));
  if (fd < 0 || inet_pton(AF_INET, argv[2], &addr.sin_addr) != 1 ||
      connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    std::perror("connect");
    return 1;
  }
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  Connection c(fd);
  if (!c.Ok() || !c.Send(std::string("USER ") + argv[4] + "\r\n") || !c.Ok() ||
      !c.Send(std::string("PASS ") + argv[5] + "\r\n") || !c.Ok() || !c.Send("STAT\r\n")) {
    std::fprintf(stderr, "log-in failed\n");
    return 1;
  }
  std::string stat;
  if (!c.Line(stat) || stat.rfind("+OK ", 0) != 0) return 1;
  const int count = std::atoi(stat.c_str() + 4);
  const uint64_t size = std::strtoull(stat.c_str() + 4 + std::strcspn(stat.c_str() + 4, " "), nullptr, 10);
  int read = 0;
  uint64_t bytes = 0, ignored = 0;
  std::set<std::string> keys;
  std::string key;
  if (mode == "seq") {
    for (int i = 1; i <= count; ++i, ++read) {
      if (!c.Send("TOP " + std::to_string(i) + " 0\r\n") || !c.Ok() || !c.Multiline(&ignored, &key)) return 1;
      if (!c.Send("RETR " + std::to_string(i) + "\r\n") || !c.Ok() || !c.Multiline(&bytes, nullptr)) return 1;
      keys.insert(key);
    }
  } else if (mode == "pipe") {
    constexpr int kDepth = 64;
    int sent = 0;
    for (; read < count; ++read) {
      std::string batch;
      for (; sent < count && sent < read + kDepth; ++sent) batch += "RETR " + std::to_string(sent + 1) + "\r\n";
      if (!batch.empty() && !c.Send(batch)) return 1;
      if (!c.Ok() || !c.Multiline(&bytes, &key)) return 1;
      keys.insert(key);
    }
  } else if (mode == "uidl") {
    std::string line;
    if (!c.Send("UIDL\r\n") || !c.Ok()) return 1;
    while (c.Line(line) && line != ".") ++read;
    bytes = size;  // nothing is read but ids
  } else if (mode == "stat") {
    read = count;
    bytes = size;
  } else {
    std::fprintf(stderr, "unknown mode %s\n", mode.c_str());
    return 2;
  }
  c.Send("QUIT\r\n");
  c.Ok();
  std::printf("%d %llu %zu\n", read, static_cast<unsigned long long>(bytes), keys.size());
  return read == count && bytes == size ? 0 : 3;
}
