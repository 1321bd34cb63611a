// The POP3 protocol's words as this client speaks them (RFC 1939): command formats, the
// reply grammar (status line prefixes, what stands in for a reply that never came) and the
// default port. The end marker of a multi-line response is CPop3MessageReader's.
#pragma once

#include <strings.h>

namespace pop3 {

inline constexpr int kDefaultPort = 110;

// Command lines; each format takes one argument at most.
inline constexpr char kCmdUser[] = "USER %s\r\n";
inline constexpr char kCmdPass[] = "PASS %s\r\n";
inline constexpr char kCmdStat[] = "STAT\r\n";
inline constexpr char kCmdTop[] = "TOP %d 0\r\n";  // the header only
inline constexpr char kCmdRetr[] = "RETR %d\r\n";
inline constexpr char kCmdDele[] = "DELE %d\r\n";
inline constexpr char kCmdQuit[] = "QUIT\r\n";

// A status line begins with "+OK" or "-ERR", without regard to case; any other line (a
// banner, stray text) is no reply.
inline constexpr char kReplyOk[] = "+OK";
inline constexpr char kReplyErr[] = "-ERR";
inline bool IsPositive(const char* line) { return ::strncasecmp(line, kReplyOk, 3) == 0; }
inline bool IsNegative(const char* line) { return ::strncasecmp(line, kReplyErr, 4) == 0; }
inline bool IsStatusLine(const char* line, int /*length*/) { return IsPositive(line) || IsNegative(line); }
// What the client keeps as the reply when no status line came.
inline constexpr char kNoReply[] = "POP3 Timeout";

// What the reply buffer holds when a command could not be sent (no connection).
inline constexpr char kNotConnected[] = "POP3 not connected";

}  // namespace pop3
