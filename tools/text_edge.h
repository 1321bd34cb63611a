// vordexctl's terminal edge: UTF-8 output made safe for a terminal. The conversions
// between UTF-8 and Shift_JIS are the text toolbox's (text/cp932.h).
#pragma once

#include <string>
#include <string_view>

namespace vordexctl {

// Text for a terminal: control characters (C0 other than tab and line feed, C1, DEL)
// become U+FFFD; a CR before LF is dropped. With singleLine, tab and line ends become blanks.
std::string ForTerminal(std::string_view utf8, bool singleLine);

}  // namespace vordexctl
