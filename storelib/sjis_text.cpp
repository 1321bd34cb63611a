// Shift_JIS character boundaries, StoreCopyText and the record field helpers.
#include "storelib/sjis_text.h"

#include <cstring>

#include "store/store.h"

namespace storelib {

bool IsSjisLead(unsigned char byte) {
  return (byte >= 0x81 && byte <= 0x9F) || (byte >= 0xE0 && byte <= 0xFC);
}

size_t SjisFitLength(std::string_view text, size_t limit) {
  size_t pos = 0;
  while (pos < text.size()) {
    size_t width = IsSjisLead(static_cast<unsigned char>(text[pos])) && pos + 1 < text.size() ? 2 : 1;
    if (pos + width > limit) break;
    pos += width;
  }
  return pos;
}

std::string ReadField(const char* field, size_t room) {
  size_t length = strnlen(field, room);
  std::string_view text(field, length);
  if (length == room) text = text.substr(0, SjisFitLength(text, room - 1));
  return std::string(text);
}

void WriteField(char* field, size_t room, std::string_view text) {
  if (room == 0) return;
  size_t length = SjisFitLength(text.substr(0, text.find('\0')), room - 1);
  std::memcpy(field, text.data(), length);
  std::memset(field + length, 0, room - length);
}

}  // namespace storelib

void StoreCopyText(char* dst, const char* src, int limit) {
  if (!dst) return;
  if (!src || limit <= 0) {
    dst[0] = '\0';
    return;
  }
  std::string_view text(src, strnlen(src, static_cast<size_t>(limit) + 1));
  size_t length = storelib::SjisFitLength(text, static_cast<size_t>(limit));
  std::memcpy(dst, src, length);
  dst[length] = '\0';
}
