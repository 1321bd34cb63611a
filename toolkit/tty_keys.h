// The keys the terminal frontend knows, decoded from what the terminal sends: F10, the
// arrows (CSI or SS3 form), Alt+letter (ESC and the letter), Esc, Enter, a letter.
// Other bytes are no key.
#pragma once

#include <string_view>
#include <vector>

namespace tk {

struct TtyKey {
  enum Kind { kF10, kArrow, kAltLetter, kEscape, kEnter, kLetter };
  Kind kind;
  char code = 0;  // an arrow: 'A' up, 'B' down, 'C' right, 'D' left; a letter: lower case
  bool operator==(const TtyKey&) const = default;
};

std::vector<TtyKey> DecodeTtyKeys(std::string_view bytes);

}  // namespace tk
