// Fuzz target: ComposeMail on records made of any bytes (To, Cc, Subject, From and body
// taken from the input, NUL-separated). Whatever they hold, a composed mail keeps the
// wire's rules: CR LF line ends only, no line over 998 bytes, no encoded word over 75
// characters, no 8-bit byte outside an 8bit body, and the end-of-data line right after
// the last line end.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "jcode/header_words.h"
#include "smtp/mail_compose.h"

namespace {

void Require(bool condition) {
  if (!condition) std::abort();
}

template <size_t N>
void SetField(char (&field)[N], const std::string& text) {
  std::memset(field, 0, N);
  std::memcpy(field, text.data(), std::min(text.size(), N - 1));
}

bool EightBit(const std::string& text) {
  for (unsigned char c : text) {
    if (c >= 0x80) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::vector<std::string> parts(1);
  for (size_t i = 1; i < size; ++i) {
    if (data[i] == 0 && parts.size() < 5) {
      parts.emplace_back();
    } else if (data[i] != 0) {
      parts.back().push_back(static_cast<char>(data[i]));
    }
  }
  parts.resize(5);
  static MessageRecord record;
  SetField(record.to, parts[0]);
  SetField(record.cc, parts[1]);
  SetField(record.subject, parts[2]);
  SetField(record.body, parts[4]);
  ComposeOptions options;
  options.date = 1797582776;
  options.eightBitMime = (data[0] & 1) != 0;

  ComposedMail mail;
  if (ComposeMail(record, parts[3].c_str(), "sender@example.jp", options, &mail) != ComposeError::kNone) {
    Require(mail.data.empty() && mail.recipients.empty());
    return 0;
  }
  const std::string& wire = mail.data;
  Require(wire.size() >= 3 && wire.compare(wire.size() - 3, 3, ".\r\n") == 0);
  Require(!EightBit(mail.header));
  Require(mail.eightBit || !EightBit(wire));
  for (size_t at = 0; at < wire.size();) {
    const size_t end = wire.find("\r\n", at);
    Require(end != std::string::npos);
    const std::string line = wire.substr(at, end - at);
    Require(line.size() <= kMaxWireLine && line.find_first_of("\r\n") == std::string::npos);
    at = end + 2;
  }
  for (size_t at = mail.header.find("=?"); at != std::string::npos; at = mail.header.find("=?", at + 2)) {
    const size_t end = mail.header.find("?=", mail.header.find('?', mail.header.find('?', at + 2) + 1) + 1);
    Require(end != std::string::npos && end + 2 - at <= kMaxEncodedWord);
    at = end;
  }
  return 0;
}
