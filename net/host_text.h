// Splits a server text into the host to resolve and the port to use: a name, a dotted
// IPv4 address, or an IPv6 address in brackets, each optionally followed by ":port", which
// then replaces the protocol's port. A bare IPv6 address (two or more colons, no brackets)
// is taken whole, without a port.
#pragma once

#include <string>
#include <string_view>

struct HostText {
  std::string host;      // without brackets
  int port = 0;          // 1..65535
  bool bracketed = false;  // given as [address]: must be an IPv6 literal
};

// False for an empty host, unbalanced brackets, or a port that is not 1..65535 digits.
bool ParseHostText(std::string_view text, int defaultPort, HostText* out);

// The server as people write it in a message: "host:port", "[v6]:port", with the default
// port when the text has none. A text that does not parse is returned as it is.
std::string ServerText(std::string_view text, int defaultPort);
