// UTF-8 decoding.
#include "text/utf8.h"

#include "toolkit/vx_assert.h"

namespace text {

// Converts between UTF-8 bytes and code points, one character per call, keeping no state. Decoding
// reports a broken sequence as one byte, so a caller that advances by the returned length moves on
// to the next byte.
Utf8Char DecodeUtf8At(std::string_view text, size_t at) {
  VX_ASSERT(at < text.size(), "DecodeUtf8At past the end of the text");
  const unsigned char lead = static_cast<unsigned char>(text[at]);
  const size_t length = lead < 0x80 ? 1 : (lead & 0xE0) == 0xC0 ? 2 : (lead & 0xF0) == 0xE0 ? 3
                        : (lead & 0xF8) == 0xF0 ? 4 : 0;
  const Utf8Char invalid{lead, 1, false, false};
  if (length == 0 || at + length > text.size()) return invalid;
  // The mask drops the length bits: E2 82 AC has length 3, so E2 & 0x0F gives 2, and the two
  // following bytes make it 0x20AC.
  char32_t cp = length == 1 ? lead : lead & (0x7F >> length);
  for (size_t i = 1; i < length; ++i) {
    const unsigned char next = static_cast<unsigned char>(text[at + i]);
    if ((next & 0xC0) != 0x80) return invalid;
    cp = (cp << 6) | (next & 0x3F);
  }
  constexpr char32_t kLeast[] = {0, 0, 0x80, 0x800, 0x10000};  // by length: no overlong form
  // C0 80 decodes to 0, below the 0x80 least for two bytes: valid, but not well-formed.
  const bool wellFormed = cp >= kLeast[length] && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF);
  return {cp, length, true, wellFormed};
}

void AppendUtf8(std::string& out, char32_t codePoint) {
  VX_ASSERT(codePoint <= 0x10FFFF, "AppendUtf8 beyond U+10FFFF");
  const auto put = [&out](char32_t bits) { out += static_cast<char>(bits); };
  if (codePoint < 0x80) {
    put(codePoint);
  } else if (codePoint < 0x800) {
    put(0xC0 | (codePoint >> 6));
    put(0x80 | (codePoint & 0x3F));
  } else if (codePoint < 0x10000) {
    put(0xE0 | (codePoint >> 12));
    put(0x80 | ((codePoint >> 6) & 0x3F));
    put(0x80 | (codePoint & 0x3F));
  } else {
    put(0xF0 | (codePoint >> 18));
    put(0x80 | ((codePoint >> 12) & 0x3F));
    put(0x80 | ((codePoint >> 6) & 0x3F));
    put(0x80 | (codePoint & 0x3F));
  }
}

}  // namespace text
