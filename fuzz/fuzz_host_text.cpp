// Fuzz target: server texts (host, host:port, [v6]:port) through ParseHostText and
// ServerText. A text that parses gives a host without brackets, a port in 1..65535 (the
// default when none is written), and ServerText's form of it parses back to the same
// host and port. A text that does not parse leaves the result untouched.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "net/host_text.h"

namespace {

void Require(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const int defaultPort = 1 + data[0] * 257 % 65535;
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);

  HostText parsed;
  parsed.host = "untouched";
  parsed.port = -1;
  if (!ParseHostText(text, defaultPort, &parsed)) {
    Require(parsed.host == "untouched" && parsed.port == -1);
    Require(ServerText(text, defaultPort) == text);
    return 0;
  }
  Require(!parsed.host.empty());
  Require(parsed.host.find_first_of("[]") == std::string::npos);
  Require(parsed.port >= 1 && parsed.port <= 65535);
  Require(parsed.host.size() <= text.size());
  if (text.find(':') == std::string_view::npos) Require(parsed.port == defaultPort);

  // The form used in messages names the same server.
  const std::string shown = ServerText(text, defaultPort);
  HostText again;
  Require(ParseHostText(shown, defaultPort == 1 ? 2 : 1, &again));
  Require(again.host == parsed.host);
  Require(again.port == parsed.port);
  return 0;
}
