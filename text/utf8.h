// UTF-8, one character at a time. Decoding: a sequence is valid when its lead byte is
// 0x00-0x7F, 0xC0-0xDF, 0xE0-0xEF or 0xF0-0xF7 and the continuation bytes it announces
// (0x80-0xBF) are all there; it is also well-formed (RFC 3629) when it is not an overlong
// form, not a surrogate and not beyond U+10FFFF.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace text {

struct Utf8Char {
  char32_t codePoint;  // the byte itself when not valid
  size_t length;       // bytes taken: 1 when not valid
  bool valid;
  bool wellFormed;
};

// The sequence starting at `at` (at < text.size()).
Utf8Char DecodeUtf8At(std::string_view text, size_t at);

// Appends the UTF-8 form of `codePoint` (at most U+10FFFF) to `out`.
void AppendUtf8(std::string& out, char32_t codePoint);

}  // namespace text
