// Received text in any charset to CP932 (Shift_JIS with the NEC and IBM extensions), the
// store's encoding. ISO-2022-JP goes through the project's own codec (so NEC and IBM
// characters inside it survive), Shift_JIS and its aliases pass unchanged, every other
// charset goes through iconv. Nothing fails: a character with no CP932 form, or a byte
// that is not valid in its charset, becomes the geta mark 〓 (0x81AC), never a wrong
// character; NUL bytes are dropped, as they would end the stored text.
#pragma once

#include <string>
#include <string_view>

namespace mime {

inline constexpr std::string_view kGeta = "\x81\xAC";

// Text labelled `charset` (any case, quotes and an RFC 2231 language allowed; empty or
// US-ASCII: unlabelled) in CP932.
std::string ToCp932(std::string_view bytes, std::string_view charset);
// Unlabelled text: ISO-2022-JP when it holds one of its escape sequences, else UTF-8 when
// it is valid UTF-8, else Shift_JIS as it is.
std::string UnlabelledToCp932(std::string_view bytes);
// The same text as UTF-8 (for parsers that read UTF-8 only); unconvertible characters
// become U+3013 〓.
std::string ToUtf8(std::string_view bytes, std::string_view charset);

bool IsUtf8(std::string_view bytes);
std::string Utf8ToCp932(std::string_view utf8);
std::string Cp932ToUtf8(std::string_view cp932);

// CP932 text with every lead byte that lacks its trail byte made the mark.
std::string SanitizeCp932(std::string_view cp932);

// Cuts CP932 text to at most `limit` bytes without splitting a double-byte character.
std::string_view CutCp932(std::string_view text, size_t limit);

}  // namespace mime
