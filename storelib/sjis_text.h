// The record fields' bounded reads and writes, cut on Shift_JIS character boundaries
// (text/sjis.h), so a cut never leaves a lead byte without its trail byte.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace storelib {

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
