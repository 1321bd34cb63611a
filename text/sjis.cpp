// Shift_JIS character boundaries.
#include "text/sjis.h"

#include <cstring>

namespace text {

size_t SjisFitLength(std::string_view text, size_t limit) {
  if (text.size() <= limit) return text.size();  // no character can cross the limit
  size_t pos = 0;
  while (pos < text.size()) {
    const size_t width = IsSjisLeadByte(text[pos]) && pos + 1 < text.size() ? 2 : 1;
    if (pos + width > limit) break;
    pos += width;
  }
  return pos;
}

void SjisCut(char* text, size_t limit) {
  // One byte past the limit is enough to decide the last character's width.
  const std::string_view head(text, strnlen(text, limit + 1));
  text[SjisFitLength(head, limit)] = '\0';
}

}  // namespace text
