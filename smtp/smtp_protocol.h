// The SMTP protocol facts the client speaks: command formats, the reply grammar and the
// codes it waits for, the fixed header lines of every outgoing mail. One table, so the
// wire texts live in one place.
#pragma once

#include <strings.h>

#include <cstring>

namespace smtp {

inline constexpr int kDefaultPort = 25;

// Commands (printf formats where they take an argument).
inline constexpr const char* kCmdEhlo = "EHLO %s\r\n";
inline constexpr const char* kCmdHelo = "HELO %s\r\n";  // when the server refuses EHLO
inline constexpr const char* kCmdMailFrom = "MAIL FROM:<%s>\r\n";
// MAIL FROM to a server that listed 8BITMIME: the body may then go as 8bit (RFC 6152).
inline constexpr const char* kCmdMailFrom8Bit = "MAIL FROM:<%s> BODY=8BITMIME\r\n";
inline constexpr const char* kCmdRcptTo = "RCPT TO:<%s>\r\n";
inline constexpr const char* kCmdData = "DATA\r\n";
inline constexpr const char* kCmdQuit = "QUIT\r\n";
inline constexpr const char* kCmdRset = "RSET\r\n";
// The end of data: its line, after a CR LF that ends the last line of the message.
inline constexpr const char* kEndOfDataLine = ".\r\n";
inline constexpr const char* kCmdStarttls = "STARTTLS\r\n";
inline constexpr const char* kCmdAuthPlain = "AUTH PLAIN %s\r\n";  // the initial response
inline constexpr const char* kCmdAuthLogin = "AUTH LOGIN\r\n";

// EHLO keywords (RFC 3207, RFC 4954) and the mechanisms this client speaks, in the order
// it prefers them.
inline constexpr const char* kExtStarttls = "STARTTLS";
inline constexpr const char* kExtAuth = "AUTH";
inline constexpr const char* kMechPlain = "PLAIN";
inline constexpr const char* kMechLogin = "LOGIN";

// The end-of-reply rule: the last line of a reply is its code followed by a space
// ("250 done"); "250-..." continuation lines and lines of digits alone are dropped. The
// code may be missing (a line that begins with a space still ends the reply).
inline bool IsReplyEnd(const char* line, int length) {
  int digits = 0;
  while (digits < length && line[digits] >= '0' && line[digits] <= '9') ++digits;
  return digits < length && line[digits] == ' ';
}
// True when a line of an EHLO reply ("250-8BITMIME", "250 8BITMIME") lists 8BITMIME.
inline bool ListsEightBitMime(const char* line, int length) {
  constexpr int kKeyword = 4 + 8;  // "250-" or "250 ", then the keyword
  return length >= kKeyword && ::strncasecmp(line + 4, "8BITMIME", 8) == 0 &&
         (length == kKeyword || line[kKeyword] == ' ');
}
// True when the reply line begins with `code` (compared without regard to case).
inline bool ReplyHasCode(const char* line, const char* code) {
  return code != nullptr && ::strncasecmp(line, code, std::strlen(code)) == 0;
}

// A reply that refuses for now (4xx): the same command may work later.
inline bool IsTemporary(const char* reply) { return reply[0] == '4'; }

// Reply codes waited for.
inline constexpr const char* kReplyReady = "220";
inline constexpr const char* kReplyOk = "250";
inline constexpr const char* kReplyStartInput = "354";
inline constexpr const char* kReplyClosing = "221";
inline constexpr const char* kReplyAuthOk = "235";
inline constexpr const char* kReplyAuthMore = "334";  // its text is never read

// Why securing or authenticating a session failed, in words.
inline constexpr const char* kTextNoStarttls = "the server does not offer STARTTLS";
inline constexpr const char* kTextStarttlsRefused = "the server refused STARTTLS: ";
inline constexpr const char* kTextDataAfterStarttls = "the server sent data after its STARTTLS reply";
inline constexpr const char* kTextEhloRefused = "the server refused EHLO: ";
inline constexpr const char* kTextNoMechanism = "the server offers neither AUTH PLAIN nor AUTH LOGIN";
inline constexpr const char* kTextAuthWithoutTls = "a submission log-in needs TLS (the SMTP TLS mode is off)";
// What the client keeps as the reply when no reply line came.
inline constexpr const char* kNoReply = "SMTP Timeout";

// The steps of a session, as the failure words name them.
inline constexpr const char* kStepConnect = "connect";
inline constexpr const char* kStepGreeting = "greeting";
inline constexpr const char* kStepEhlo = "EHLO";
inline constexpr const char* kStepHelo = "HELO";
inline constexpr const char* kStepTls = "TLS";
inline constexpr const char* kStepStarttls = "STARTTLS";
inline constexpr const char* kStepLogin = "log-in";
inline constexpr const char* kStepMailFrom = "MAIL FROM";
inline constexpr const char* kStepRcptTo = "RCPT TO";
inline constexpr const char* kStepData = "DATA";
inline constexpr const char* kStepMessage = "the message data";
inline constexpr const char* kStepEndOfData = "the end of data";
inline constexpr const char* kStepCompose = "composing";

// Header fields of the outgoing mail, in the order they are written.
inline constexpr const char* kFieldTo = "To";
inline constexpr const char* kFieldCc = "Cc";
inline constexpr const char* kFieldSubject = "Subject";  // always, also when empty
inline constexpr const char* kFieldFrom = "From";
inline constexpr const char* kFieldDate = "Date";  // when the message is sent
inline constexpr const char* kFieldMessageId = "Message-Id";  // both only with an id
inline constexpr const char* kFieldOvaneId = "X-OVane-Id";
inline constexpr const char* kHdrMailer =
    "X-Mailer: ovane Web-Mail\r\n"
    "Mime-Version: 1.0\r\n";
// Content-Type and Content-Transfer-Encoding of the two ways a message is written.
inline constexpr const char* kHdrIso2022Jp =
    "Content-Type: text/plain; charset=iso-2022-jp\r\n"
    "Content-Transfer-Encoding: 7bit\r\n";
inline constexpr const char* kHdrUtf8Base64 =
    "Content-Type: text/plain; charset=UTF-8\r\n"
    "Content-Transfer-Encoding: base64\r\n";
inline constexpr const char* kHdrUtf8EightBit =
    "Content-Type: text/plain; charset=UTF-8\r\n"
    "Content-Transfer-Encoding: 8bit\r\n";
inline constexpr const char* kHdrEnd = "\r\n";

// ISO-2022-JP designations used when a long body line is broken inside a two-byte run.
inline constexpr const char* kEscTwoByte = "\x1b$B";
inline constexpr const char* kEscAscii = "\x1b(B";

}  // namespace smtp
