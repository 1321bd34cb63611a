// Terminal input to keys.
#include "toolkit/tty_keys.h"

#include <algorithm>
#include <cctype>

namespace tk {
namespace {

// Decodes one chunk of terminal input from front to back, each pass taking a key or an unknown
// byte off it. No state is kept between calls.
char Lower(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }
bool IsLetter(char c) { return std::isalpha(static_cast<unsigned char>(c)) != 0; }

}  // namespace

std::vector<TtyKey> DecodeTtyKeys(std::string_view bytes) {
  std::vector<TtyKey> keys;
  while (!bytes.empty()) {
    size_t used = 1;
    // Has to be tested before the general form below, which would take its first three bytes as an
    // arrow with code '2'.
    if (bytes.starts_with("\x1b[21~")) {
      used = 5;
      keys.push_back({TtyKey::kF10});
    } else if ((bytes.starts_with("\x1b[") || bytes.starts_with("\x1bO")) && bytes.size() >= 3) {
      used = 3;
      keys.push_back({TtyKey::kArrow, bytes[2]});
    } else if (bytes[0] == '\x1b' && bytes.size() >= 2 && IsLetter(bytes[1])) {
      used = 2;
      keys.push_back({TtyKey::kAltLetter, Lower(bytes[1])});
    } else if (bytes[0] == '\x1b') {
      keys.push_back({TtyKey::kEscape});
    } else if (bytes[0] == '\r' || bytes[0] == '\n') {
      keys.push_back({TtyKey::kEnter});
    } else if (IsLetter(bytes[0])) {
      keys.push_back({TtyKey::kLetter, Lower(bytes[0])});
    }
    // An unknown byte adds no key but is still removed, so the loop always ends.
    bytes.remove_prefix(std::min(used, bytes.size()));
  }
  return keys;
}

}  // namespace tk
