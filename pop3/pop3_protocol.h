// The POP3 protocol's words as this client speaks them (RFC 1939): command formats, the
// reply grammar (status line prefixes, what stands in for a reply that never came) and the
// default port. The end marker of a multi-line response is CPop3MessageReader's.
#pragma once

#include <strings.h>

#include <cstddef>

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
inline constexpr char kCmdCapa[] = "CAPA\r\n";
inline constexpr char kCmdStls[] = "STLS\r\n";
inline constexpr char kCmdUidl[] = "UIDL\r\n";  // every message's unique id

// The capability (RFC 2595) that offers STLS, and the line that ends a CAPA response.
inline constexpr char kCapStls[] = "STLS";
inline constexpr char kEndLine[] = ".";
inline constexpr int kCapaLinesMax = 200;  // more is no capability list
// The capabilities (RFC 2449) a walk makes use of, the longest unique id (RFC 1939) and
// the deepest command window sent ahead of its responses.
inline constexpr char kCapUidl[] = "UIDL";
inline constexpr char kCapPipelining[] = "PIPELINING";
inline constexpr size_t kUidMax = 70;
inline constexpr int kWindowMax = 64;

// Why a TLS step of the log-in failed, in words (the handshake's own are the socket's).
inline constexpr char kTextNoStls[] = "the server does not offer STLS";
inline constexpr char kTextStlsRefused[] = "the server refused STLS: ";
inline constexpr char kTextDataAfterStls[] = "the server sent data after its STLS reply";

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
