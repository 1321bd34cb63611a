// Fuzz target: GetHeader over any header text. The first input byte picks the field name
// (low bits) and the form of the rest (high bit): the header as TOP left it, or numbers
// from which a header of plain fields is written (names in any case, values folded or
// not), whose expected value is known. The value must fit its buffer with a NUL (the
// caller's buffer has exactly the documented room), be the same in the caller's buffer
// and in the static one, and hold no line break of the header (it is unfolded); only a
// field missing or empty gives the empty text without writing the caller's buffer. For a
// written header: the first line with the name in any case gives the value, without the
// blanks around it.
#include <strings.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "pop3/header_fields.h"
#include "pop3/pop3_client.h"

namespace {

constexpr const char* kNames[] = {"Message-Id: ", "Subject: ", "From: ", "Date: ",
                                  "To: ", "Content-Type: ", "X-Mailer: ", "Received: "};
constexpr size_t kNameCount = sizeof kNames / sizeof kNames[0];

void Require(bool condition) {
  if (!condition) std::abort();
}

// The value as one NUL-terminated text of at most kHeaderValueMax - 1 bytes.
size_t CheckedLength(const char* value) {
  const void* end = std::memchr(value, '\0', kHeaderValueMax);
  Require(end != nullptr);
  return static_cast<size_t>(static_cast<const char*>(end) - value);
}

std::string Recased(const char* name, int variant) {
  std::string text(name);
  for (char& c : text) {
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!letter) continue;
    if (variant == 1) c = static_cast<char>(c | 0x20);
    if (variant == 2) c = static_cast<char>(c & ~0x20);
  }
  if (variant == 3) text[0] = static_cast<char>(text[0] ^ 0x20);
  return text;
}

bool SameNoCase(const std::string& a, const char* b) { return strcasecmp(a.c_str(), b) == 0; }

std::string Trimmed(const std::string& text) {
  const size_t first = text.find_first_not_of(" \t");
  if (first == std::string::npos) return "";
  return text.substr(first, text.find_last_not_of(" \t") + 1 - first);
}

// A header of plain fields written from the input: per field a control byte (name, case,
// fold), a length and that many value bytes, mapped to printable ASCII without '=' (so no
// encoded word) and without ESC. Sets *expected to what GetHeader(target) must give.
std::string WrittenHeader(const uint8_t* data, size_t size, const char* target, std::string* expected) {
  std::string header;
  bool decided = false;
  size_t i = 0;
  while (i + 1 < size) {
    const uint8_t control = data[i];
    const size_t length = std::min<size_t>(data[i + 1] % 40, size - i - 2);
    i += 2;
    std::string value;
    for (size_t k = 0; k < length; ++k, ++i) {
      char c = static_cast<char>(0x20 + data[i] % 0x5F);
      value.push_back(c == '=' ? '-' : c);
    }
    const std::string name = Recased(kNames[control % kNameCount], (control >> 3) & 3);
    std::string line = value;
    std::string unfolded = value;
    if ((control & 0x20) && !value.empty()) {
      // Folded in the middle: the line end and every blank after it read as one blank.
      const size_t middle = value.size() / 2;
      const std::string blanks = (control & 0x40) ? "\t " : " ";
      line = value.substr(0, middle) + "\r\n" + blanks + value.substr(middle);
      const size_t rest = value.find_first_not_of(" \t", middle);
      unfolded = value.substr(0, middle) + " " + (rest == std::string::npos ? "" : value.substr(rest));
    }
    header += name + line + "\r\n";
    if (!decided && SameNoCase(name, target)) {
      *expected = Trimmed(unfolded);
      decided = true;
    }
  }
  if (!decided) *expected = "";
  return header + "\r\n";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  static CPop3Client client;
  const char* name = kNames[data[0] % kNameCount];
  const bool written = (data[0] & 0x80) != 0;
  std::string expected;
  if (written) {
    client.m_strHeader = WrittenHeader(data + 1, size - 1, name, &expected);
  } else {
    client.m_strHeader.assign(reinterpret_cast<const char*>(data + 1), size - 1);
  }

  const char* shared = client.GetHeader(name, nullptr);
  const size_t length = CheckedLength(shared);
  // A private copy: the static buffer is overwritten by the next call.
  const std::unique_ptr<char[]> first(new char[length + 1]);
  std::memcpy(first.get(), shared, length + 1);

  // The caller's buffer, exactly kHeaderValueMax bytes so that any write beyond it is seen,
  // filled with a mark to tell whether it was written.
  const std::unique_ptr<char[]> own(new char[kHeaderValueMax]);
  std::memset(own.get(), 0x5A, kHeaderValueMax);
  const char* value = client.GetHeader(name, own.get());
  Require(CheckedLength(value) == length);
  Require(std::memcmp(value, first.get(), length) == 0);
  // A value goes to the caller's buffer; only a missing or empty field leaves it as it was
  // (a value that decodes to nothing is still written there).
  if (value != own.get()) Require(length == 0 && own[0] == 0x5A);

  // Unfolded: no LF of the header text reaches the value unless an encoded word made it,
  // and no CR of it at all when the value holds no encoded word.
  if (std::strstr(first.get(), "=?") == nullptr && std::strstr(client.m_strHeader.c_str(), "=?") == nullptr) {
    Require(std::memchr(first.get(), '\n', length) == nullptr);
    Require(std::memchr(first.get(), '\r', length) == nullptr);
  }
  if (written) Require(expected == first.get());
  return 0;
}
