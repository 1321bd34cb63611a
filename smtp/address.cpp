// Address extraction over a bounded copy of the text (see address.h).
#include "smtp/address.h"

#include <cstring>

#include "jcode/jis_codec.h"

namespace {
bool IsLead(char byte) { return CJisCodec::IsSjisLeadByte(static_cast<unsigned char>(byte)) != 0; }
}  // namespace

const char* ExtractAddressInto(const char* text, char* buffer, size_t size) {
  size_t length = strnlen(text, size);
  if (length >= size) return nullptr;
  std::memcpy(buffer, text, length + 1);

  char* result = nullptr;
  char* p = buffer;
  while (*p != '\0') {
    if (IsLead(*p)) {
      if (p[1] == '\0') break;
      p += 2;
    } else if (*p == '"') {
      ++p;
      while (*p != '\0' && *p != '"') p += (IsLead(*p) && p[1] != '\0') ? 2 : 1;
      if (*p == '\0') break;  // unclosed quote: runs to the end
      ++p;
    } else if (*p == '<') {
      result = p + 1;
      if (char* close = std::strchr(result, '>')) *close = '\0';
      break;
    } else if (*p == ' ') {
      ++p;
    } else {
      if (result == nullptr) result = p;
      ++p;
    }
  }
  return result;
}
