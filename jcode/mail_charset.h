// Which charset an outgoing mail is written in, and the conversions it needs: text that
// JIS X 0208 and ASCII can carry goes as ISO-2022-JP; anything else (IBM and NEC
// extensions, user-defined characters, bytes outside code page 932) as UTF-8, converted
// from code page 932 by text::SjisToUtf8.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

enum class MailCharset { kIso2022Jp, kUtf8 };

// The charset name as a MIME parameter and in encoded words.
const char* MailCharsetName(MailCharset charset);

// True when every character of the Shift_JIS text has a JIS X 0208 or ASCII form:
// ASCII bytes other than ESC, SO and SI; half-width katakana (written full-width);
// double-byte characters whose JIS X 0208 cell is assigned.
bool FitsIso2022Jp(std::string_view sjis);

// True for a double-byte Shift_JIS character whose JIS X 0208 cell is assigned.
bool IsJisX0208Char(unsigned char lead, unsigned char trail);

// The length of the character at `at`: 2 for a double-byte character (when its trail
// byte is there) and for a half-width kana with a mark that combines with it, else 1.
size_t SjisCharLength(std::string_view sjis, size_t at);
