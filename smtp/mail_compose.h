// Composition of one outgoing mail from a stored message, with no I/O: the envelope
// recipients, the header block and the DATA stream (header, body, end of data), ready
// for the wire.
//
// A message whose texts (Subject, From, To and Cc entries, body) all fit JIS X 0208 and
// ASCII goes as ISO-2022-JP (7bit); any other as UTF-8, its body in base64, or as 8bit
// when the server takes 8BITMIME. Header values follow RFC 2047: encoded words of at most
// 75 characters for whole words or whole display names, folded within 78 characters
// where that can be done. The Date field tells when the mail was composed.
//
// What the wire gets, whatever the store holds:
// - every line ends in CR LF; a lone CR or LF in the body is a line end;
// - every line that begins with "." gets one more (transparency), so the server gives the
//   recipient the stored text;
// - no line is longer than 998 bytes: a longer body line is broken at a character
//   boundary, its two-byte run closed before the break and reopened after it;
// - the end-of-data line follows the last line end of the body: no empty line is added;
// - no CR or LF from a stored text reaches a header line or a command: in the Subject,
//   the From text, the Message-Id and the sender, each run of CR and LF bytes is replaced
//   by one space (as a folded header line unfolds).
// A record that cannot be composed within these rules (a header line over 998 bytes, an
// address entry too long for the address buffer) is refused whole: nothing is sent.
#pragma once

#include <cstddef>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include "jcode/mail_charset.h"
#include "store/records.h"

// Longest line on the wire, without its CR LF.
inline constexpr size_t kMaxWireLine = 998;

enum class ComposeError {
  kNone = 0,
  kHeaderLineTooLong,  // a header line (an encoded entry, Subject or From) over 998 bytes
  kEntryTooLong,       // an address entry longer than the address buffer holds
};

struct ComposedMail {
  std::vector<std::string> recipients;  // RCPT TO addresses: To, Cc, then Bcc entries
  std::string header;                   // the header block, ending with its empty line
  std::string data;                     // header + body + end of data, transparency done
  MailCharset charset = MailCharset::kIso2022Jp;
  bool eightBit = false;                // the body goes as 8bit (MAIL FROM needs BODY=8BITMIME)
};

struct ComposeOptions {
  std::time_t date = 0;        // the Date field's time; 0: now
  bool eightBitMime = false;   // the server listed 8BITMIME
};

// Position of the first `ch` in `text` outside double-byte characters, or null. A lead
// byte just before the terminator ends the walk.
const char* FindCharSjis(const char* text, int ch);

// The stored text with each run of CR and LF replaced by one space.
std::string HeaderSafeText(std::string_view text);

// Builds the whole mail for `record`. `from` is the header From text (null: `sender`).
// On failure `out` is left empty.
ComposeError ComposeMail(const MessageRecord& record, const char* from, const char* sender,
                         const ComposeOptions& options, ComposedMail* out);
inline ComposeError ComposeMail(const MessageRecord& record, const char* from, const char* sender,
                                ComposedMail* out) {
  return ComposeMail(record, from, sender, ComposeOptions{}, out);
}

// Adds the entries of one address list (separated by CR, LF or TAB): every entry holding
// an at sign gives a header line "name: encoded entry" (when name is given) and, when an
// address can be found in it, a recipient. Returns the number of recipients added, or -1
// with *error set.
int AddRecipients(ComposedMail* mail, const char* list, const char* name, ComposeError* error);

// ISO-2022-JP or UTF-8 text -> the DATA body on the wire (CR LF line ends, transparency,
// lines of at most 998 bytes, never broken inside a character), appended to `out`,
// without the end-of-data line.
void AppendWireBody(std::string_view text, std::string* out);

// The Date field's value for `when` in the local zone: "Fri, 18 Dec 2026 17:32:56 +0900".
std::string FormatMailDate(std::time_t when);

// True for "<" dot-atom-text "@" (dot-atom-text or "[" dtext "]") ">", all ASCII.
bool IsValidMessageId(std::string_view id);
