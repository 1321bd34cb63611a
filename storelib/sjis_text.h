// Shift_JIS-aware text cutting and the record fields' bounded reads and writes. A cut
// never leaves the lead byte of a double-byte character without its trail byte.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace storelib {

// True for a Shift_JIS lead byte (0x81-0x9F, 0xE0-0xFC).
bool IsSjisLead(unsigned char byte);

// Length of the longest prefix of `text` of at most `limit` bytes that ends on a
// character boundary.
size_t SjisFitLength(std::string_view text, size_t limit);

// A record field's text: up to its NUL, and when the field has none, the part that fits
// in room - 1 bytes.
std::string ReadField(const char* field, size_t room);

// Writes `text` and a NUL into a field of `room` bytes, cut on a character boundary to
// fit, and zero-fills the rest.
void WriteField(char* field, size_t room, std::string_view text);

template <size_t N>
std::string ReadField(const char (&field)[N]) {
  return ReadField(field, N);
}
template <size_t N>
void WriteField(char (&field)[N], std::string_view text) {
  WriteField(field, N, text);
}

}  // namespace storelib
