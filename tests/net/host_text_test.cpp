// Server texts: host and port splitting, good and bad rows side by side.
#include "net/host_text.h"

#include <gtest/gtest.h>

namespace {

// Two tables of server texts drive the parser and the message formatter, both with 110 as the
// default port. Parsing is judged first by its verdict, then by host, port and bracket flag. The
// formatter must write the port out even when it was left to the default.
struct HostCase {
  const char* text;
  bool ok;
  const char* host;
  int port;
  // Tells "[::1]" (true) from a bare "2001:db8::5" (false); host holds no brackets in either case.
  bool bracketed;
};

TEST(HostText, SplitsHostAndPort) {
  const HostCase cases[] = {
      {"mail.example.org", true, "mail.example.org", 110, false},
      {"mail.example.org:2110", true, "mail.example.org", 2110, false},
      {"192.0.2.1", true, "192.0.2.1", 110, false},
      {"192.0.2.1:25", true, "192.0.2.1", 25, false},
      {"[::1]", true, "::1", 110, true},
      {"[2001:db8::5]:995", true, "2001:db8::5", 995, true},
      {"2001:db8::5", true, "2001:db8::5", 110, false},  // bare IPv6: no port part
      {"", false, "", 0, false},
      {":25", false, "", 0, false},
      {"[::1", false, "", 0, false},
      {"[]:25", false, "", 0, false},
      {"[::1]25", false, "", 0, false},
      {"[[::1]:25", false, "", 0, false},
      {"[::1]:", false, "", 0, false},
      {"host:", false, "", 0, false},
      {"host:0", false, "", 0, false},
      {"host:65536", false, "", 0, false},
      {"host:12a", false, "", 0, false},
      {"host:-1", false, "", 0, false},
      {"ho]st", false, "", 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    HostText got;
    ASSERT_EQ(ParseHostText(c.text, 110, &got), c.ok);
    // The empty host and port 0 of a refused row are fillers, never compared with got.
    if (!c.ok) continue;
    EXPECT_EQ(got.host, c.host);
    EXPECT_EQ(got.port, c.port);
    EXPECT_EQ(got.bracketed, c.bracketed);
  }
}

}  // namespace

namespace {

// A bare "2001:db8::5" must gain brackets before ":110" is added, or the port would read as one
// more address group.
TEST(HostText, ServerTextForMessages) {
  const struct {
    const char* text;
    std::string want;
  } cases[] = {
      {"mail.example.org", "mail.example.org:110"},
      {"mail.example.org:2110", "mail.example.org:2110"},
      {"[2001:db8::5]:995", "[2001:db8::5]:995"},
      {"2001:db8::5", "[2001:db8::5]:110"},
      {"host:0", "host:0"},  // not a server text: shown as it is
  };
  for (const auto& c : cases) EXPECT_EQ(ServerText(c.text, 110), c.want) << c.text;
}

}  // namespace
