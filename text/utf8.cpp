// UTF-8 decoding.
#include "text/utf8.h"

#include "toolkit/vx_assert.h"

namespace text {

Utf8Char DecodeUtf8At(std::string_view text, size_t at) {
  VX_ASSERT(at < text.size(), "DecodeUtf8At past the end of the text");
  const unsigned char lead = static_cast<unsigned char>(text[at]);
  const size_t length = lead < 0x80 ? 1 : (lead & 0xE0) == 0xC0 ? 2 : (lead & 0xF0) == 0xE0 ? 3
                        : (lead & 0xF8) == 0xF0 ? 4 : 0;
  const Utf8Char invalid{lead, 1, false};
  if (length == 0 || at + length > text.size()) return invalid;
  char32_t cp = length == 1 ? lead : lead & (0x7F >> length);
  for (size_t i = 1; i < length; ++i) {
    const unsigned char next = static_cast<unsigned char>(text[at + i]);
    if ((next & 0xC0) != 0x80) return invalid;
    cp = (cp << 6) | (next & 0x3F);
  }
  return {cp, length, true};
}

}  // namespace text
