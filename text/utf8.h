// UTF-8 decoding, one sequence at a time. A sequence is valid when its lead byte is
// 0x00-0x7F, 0xC0-0xDF, 0xE0-0xEF or 0xF0-0xF7 and the continuation bytes it announces
// (0x80-0xBF) are all there; overlong forms are not looked for.
#pragma once

#include <cstddef>
#include <string_view>

namespace text {

struct Utf8Char {
  char32_t codePoint;  // the byte itself when not valid
  size_t length;       // bytes taken: 1 when not valid
  bool valid;
};

// The sequence starting at `at` (at < text.size()).
Utf8Char DecodeUtf8At(std::string_view text, size_t at);

}  // namespace text
