// vordexctl's encoding edge: UTF-8 from the command line and files to Shift_JIS for the
// store (strict: a text with no Shift_JIS form is refused), and Shift_JIS from the store to
// UTF-8 for output (lenient: what does not convert shows as U+FFFD).
#pragma once

#include <string>
#include <string_view>

namespace vordexctl {

// UTF-8 -> Shift_JIS (code page 932). False: `error` names the character that has no
// Shift_JIS form, or the invalid UTF-8, and where it is.
bool Utf8ToSjis(std::string_view utf8, std::string* sjis, std::string* error);

// Shift_JIS -> UTF-8; bytes that do not convert become U+FFFD.
std::string SjisToUtf8(std::string_view sjis);

// Text for a terminal: control characters (C0 other than tab and line feed, C1, DEL)
// become U+FFFD; a CR before LF is dropped. With singleLine, tab and line ends become blanks.
std::string ForTerminal(std::string_view utf8, bool singleLine);

}  // namespace vordexctl
