// Server text parsing: host and optional port.
#include "net/host_text.h"

#include <string>
#include <utility>

namespace {

bool ParsePort(std::string_view digits, int* port) {
  if (digits.empty() || digits.size() > 5) return false;
  int value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  if (value < 1 || value > 65535) return false;
  *port = value;
  return true;
}

}  // namespace

bool ParseHostText(std::string_view text, int defaultPort, HostText* out) {
  HostText result;
  result.port = defaultPort;
  std::string_view rest;
  if (!text.empty() && text.front() == '[') {
    const size_t close = text.find(']');
    if (close == std::string_view::npos || close == 1) return false;
    result.host = std::string(text.substr(1, close - 1));
    if (result.host.find('[') != std::string::npos) return false;
    result.bracketed = true;
    rest = text.substr(close + 1);
  } else {
    const size_t first = text.find(':');
    const bool bareIPv6 = first != std::string_view::npos &&
                          text.find(':', first + 1) != std::string_view::npos;
    if (bareIPv6 || first == std::string_view::npos) {
      result.host = std::string(text);
    } else {
      result.host = std::string(text.substr(0, first));
      rest = text.substr(first);
    }
    if (text.find_first_of("[]") != std::string_view::npos) return false;
  }
  if (result.host.empty()) return false;
  if (!rest.empty()) {
    if (rest.front() != ':' || !ParsePort(rest.substr(1), &result.port)) return false;
  }
  if (result.port < 1 || result.port > 65535) return false;
  *out = std::move(result);
  return true;
}

std::string ServerText(std::string_view text, int defaultPort) {
  HostText target;
  if (!ParseHostText(text, defaultPort, &target)) return std::string(text);
  const bool v6 = target.host.find(':') != std::string::npos;
  return (v6 ? "[" + target.host + "]" : target.host) + ":" + std::to_string(target.port);
}
