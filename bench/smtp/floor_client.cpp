// The SMTP benchmark's floor: a minimal blocking client that sends prepared DATA streams,
// one session per message, with the gateway's commands (EHLO, MAIL FROM, RCPT TO, DATA,
// the stream, QUIT). No composition, no event loop: what the wire itself costs.
//
//   smtp_floor_client PORT DIR N    sends DIR/NNNN.wire to DIR/NNNN.rcpt, N messages
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

class Session {
 public:
  explicit Session(int port) {
    m_fd = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(m_fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    m_ok = ::connect(m_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~Session() { ::close(m_fd); }

  // Waits for the final line of a reply; true when it carries `code`.
  bool Reply(const char* code) {
    for (;;) {
      size_t end = m_in.find('\n');
      if (end == std::string::npos) {
        char buf[4096];
        ssize_t n = ::recv(m_fd, buf, sizeof buf, 0);
        if (n <= 0) return false;
        m_in.append(buf, static_cast<size_t>(n));
        continue;
      }
      std::string line = m_in.substr(0, end + 1);
      m_in.erase(0, end + 1);
      if (line.size() >= 4 && line[3] == '-') continue;
      return line.compare(0, 3, code) == 0;
    }
  }
  bool Write(const std::string& data) {
    size_t done = 0;
    while (done < data.size()) {
      ssize_t n = ::send(m_fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return false;
      done += static_cast<size_t>(n);
    }
    return true;
  }
  bool Command(const std::string& line, const char* code) { return Write(line) && Reply(code); }
  bool ok() const { return m_ok; }

 private:
  int m_fd = -1;
  bool m_ok = false;
  std::string m_in;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: smtp_floor_client PORT DIR N\n");
    return 2;
  }
  const int port = std::atoi(argv[1]);
  const std::string dir = argv[2];
  const int count = std::atoi(argv[3]);
  std::vector<std::string> wires, rcpts;
  for (int i = 0; i < count; ++i) {
    char stem[32];
    std::snprintf(stem, sizeof stem, "/%04d", i);
    wires.push_back(ReadFile(dir + stem + ".wire"));
    rcpts.push_back(ReadFile(dir + stem + ".rcpt"));
  }
  int failed = 0;
  for (int i = 0; i < count; ++i) {
    Session s(port);
    bool ok = s.ok() && s.Reply("220") && s.Command("EHLO 127.0.0.1\r\n", "250") &&
              s.Command("MAIL FROM:<gateway@example.jp> BODY=8BITMIME\r\n", "250") &&
              s.Command("RCPT TO:<" + rcpts[i] + ">\r\n", "250") &&
              s.Command("DATA\r\n", "354") && s.Command(wires[i], "250") &&
              s.Command("QUIT\r\n", "221");
    if (!ok) ++failed;
  }
  if (failed) std::fprintf(stderr, "smtp_floor_client: %d messages not accepted\n", failed);
  return failed ? 1 : 0;
}
