// Fuzz target: GetHeader over any header text. The first input byte picks the field name,
// the rest is the header as TOP left it. The value must fit its buffer with a NUL (the
// caller's buffer has exactly the documented room), be the same in the caller's buffer
// and in the static one, and hold no line break of the header (it is unfolded); a field
// missing or empty gives the empty text and leaves the caller's buffer untouched.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  static CPop3Client client;
  const char* name = kNames[data[0] % kNameCount];
  client.m_strHeader.assign(reinterpret_cast<const char*>(data + 1), size - 1);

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
  return 0;
}
