// Fuzz target: composition of an outgoing mail from any stored record. The input is cut
// at 0xFF bytes into To, Cc, Bcc, Subject, From, Message-Id and the body (each cut to its
// field); the first byte says whether the From text is given and whether the server
// offers 8BITMIME. ComposeMail must either
// refuse the record with `out` left empty, or give what the wire is promised: every line
// ends in CR LF, none is longer than 998 bytes, no bare CR or LF, a header block ending
// with its empty line, no line of the data that is a lone "." before the end of data,
// recipients without line breaks, the data ending "\r\n.\r\n", no encoded word over 75
// characters, and no 8-bit byte in the header (but for a stored Message-Id) or outside an
// 8bit body.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "jcode/header_words.h"
#include "smtp/mail_compose.h"
#include "store/records.h"

namespace {

void Require(bool condition) {
  if (!condition) std::abort();
}

template <size_t N>
void SetField(char (&field)[N], std::string_view text) {
  const size_t n = std::min(text.size(), N - 1);
  if (n > 0) std::memcpy(field, text.data(), n);
  field[n] = '\0';
}

// Each line of `text` ends in CR LF, holds no other CR or LF, and is at most 998 bytes.
void RequireWireLines(const std::string& text) {
  size_t at = 0;
  while (at < text.size()) {
    const size_t end = text.find("\r\n", at);
    Require(end != std::string::npos);
    Require(end - at <= kMaxWireLine);
    Require(text.find_first_of("\r\n", at) == end);
    at = end + 2;
  }
}

// The length of the encoded word "=?charset?B|Q?text?=" at `at`, or 0 when the text there
// does not have that form (a literal "=?" in a word the sender typed).
size_t EncodedWordLength(const std::string& text, size_t at) {
  auto skipToken = [&](size_t from) {
    while (from < text.size() && text[from] != '?' && static_cast<unsigned char>(text[from]) > ' ') ++from;
    return from;
  };
  size_t i = skipToken(at + 2);
  if (i == at + 2 || i + 3 > text.size() || text[i] != '?') return 0;
  if (text[i + 1] == '\0' || std::strchr("BbQq", text[i + 1]) == nullptr || text[i + 2] != '?') return 0;
  i = skipToken(i + 3);
  if (i + 1 >= text.size() || text[i] != '?' || text[i + 1] != '=') return 0;
  return i + 2 - at;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const bool withFrom = (data[0] & 1) != 0;
  std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  std::string_view parts[7];
  for (std::string_view& part : parts) {
    const size_t cut = rest.find('\xff');
    part = rest.substr(0, cut);
    rest = cut == std::string_view::npos ? std::string_view() : rest.substr(cut + 1);
  }

  auto record = std::make_unique<MessageRecord>();
  SetField(record->to, parts[0]);
  SetField(record->cc, parts[1]);
  SetField(record->bcc, parts[2]);
  SetField(record->subject, parts[3]);
  SetField(record->from, parts[4]);
  SetField(record->messageId, parts[5]);
  SetField(record->body, parts[6]);
  const std::string from(parts[4]);

  ComposedMail mail;
  mail.header = "stale";
  ComposeOptions options;
  options.date = 1797000000;  // a fixed Date, so each input composes alike
  options.eightBitMime = (data[0] & 2) != 0;
  const ComposeError error =
      ComposeMail(*record, withFrom ? from.c_str() : nullptr, "sender@example.jp", options, &mail);
  if (error != ComposeError::kNone) {
    Require(mail.recipients.empty() && mail.header.empty() && mail.data.empty());
    return 0;
  }
  Require(mail.data.size() >= mail.header.size() + 3);  // an empty body: header, then ".\r\n"
  Require(mail.data.compare(0, mail.header.size(), mail.header) == 0);
  Require(mail.header.size() >= 2 && mail.header.compare(mail.header.size() - 2, 2, "\r\n") == 0);
  Require(mail.header.find("\r\n\r\n") == mail.header.size() - 4 || mail.header == "\r\n");
  Require(mail.data.compare(mail.data.size() - 5, 5, "\r\n.\r\n") == 0);
  RequireWireLines(mail.data);
  // The end of data comes once, at the end.
  Require(mail.data.find("\r\n.\r\n") == mail.data.size() - 5);
  Require(mail.data.compare(0, 3, ".\r\n") != 0);
  // A stored Message-Id goes out as the store holds it; every other header text is encoded.
  const bool asciiId = std::all_of(parts[5].begin(), parts[5].end(), [](char c) { return c >= 0; });
  for (const std::string* text : {&mail.header, &mail.data}) {
    if (!asciiId || (text == &mail.data && mail.eightBit)) continue;
    for (unsigned char c : *text) Require(c < 0x80);
  }
  for (size_t at = mail.header.find("=?"); at != std::string::npos; at = mail.header.find("=?", at + 2)) {
    const size_t length = EncodedWordLength(mail.header, at);
    Require(length <= kMaxEncodedWord);
    at += length;
  }
  // (An entry ending in "<" gives an empty address, which the server then refuses.)
  for (const std::string& recipient : mail.recipients) {
    Require(recipient.find_first_of("\r\n") == std::string::npos);
  }
  return 0;
}
