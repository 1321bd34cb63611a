// StoreCopyText and the record field helpers.
#include "storelib/sjis_text.h"

#include <cstring>

#include "store/store.h"
#include "text/sjis.h"

namespace storelib {

std::string ReadField(const char* field, size_t room) {
  size_t length = strnlen(field, room);
  std::string_view text(field, length);
  // Without a NUL the last byte is given up too, so the result fits back into a field of the same
  // room.
  if (length == room) text = text.substr(0, text::SjisFitLength(text, room - 1));
  return std::string(text);
}

void WriteField(char* field, size_t room, std::string_view text) {
  if (room == 0) return;
  // Text after an embedded NUL is dropped; one byte of the room is kept for the terminator.
  size_t length = text::SjisFitLength(text.substr(0, text.find('\0')), room - 1);
  std::memcpy(field, text.data(), length);
  std::memset(field + length, 0, room - length);
}

}  // namespace storelib

// `dst` needs limit + 1 bytes, as the NUL is not counted in `limit`.
void StoreCopyText(char* dst, const char* src, int limit) {
  if (!dst) return;
  if (!src || limit <= 0) {
    dst[0] = '\0';
    return;
  }
  std::string_view text(src, strnlen(src, static_cast<size_t>(limit) + 1));
  size_t length = text::SjisFitLength(text, static_cast<size_t>(limit));
  std::memcpy(dst, src, length);
  dst[length] = '\0';
}
