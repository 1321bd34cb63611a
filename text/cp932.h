// The edge between Shift_JIS (code page 932, inside the program) and the outside world's
// encodings, through the C library's iconv. Strict conversions refuse a text that has no
// exact form and say where; lenient ones show what does not convert as U+FFFD.
#pragma once

#include <iconv.h>

#include <optional>
#include <string>
#include <string_view>

namespace text {

// One iconv conversion descriptor, closed when it goes.
class CIconv {
 public:
  CIconv(const char* to, const char* from);
  ~CIconv();
  CIconv(const CIconv&) = delete;
  CIconv& operator=(const CIconv&) = delete;
  // False when the C library cannot convert between the two encodings.
  bool Ok() const { return m_cd != reinterpret_cast<iconv_t>(-1); }
  // Back to the initial shift state.
  void Reset();
  // Converts as much of `*in` (`*left` bytes) as it can, appending to `out`; `*in` and
  // `*left` are advanced to where it stopped. 0 when all of it converted, else iconv's
  // errno at the stop (EILSEQ: an invalid or unconvertible sequence; EINVAL: an incomplete
  // one at the end). Needs Ok().
  int Convert(const char** in, size_t* left, std::string* out);

 private:
  iconv_t m_cd;
};

// UTF-8 -> Shift_JIS, strictly. False: `error` names the character that has no Shift_JIS
// form (as U+XXXX), or the invalid UTF-8, and where it is (byte and line, from 1).
bool Utf8ToSjis(std::string_view utf8, std::string* sjis, std::string* error);

// Text in `charset` (an iconv name) -> Shift_JIS, strictly: empty when any character has
// no Shift_JIS form, the text is not valid in its encoding, or iconv knows no `charset`.
std::optional<std::string> ToSjis(std::string_view text, const char* charset);

// Shift_JIS -> UTF-8; every byte that does not convert becomes U+FFFD.
std::string SjisToUtf8(std::string_view sjis);

// One Shift_JIS character (one byte, or a lead and its trail byte) -> UTF-8 appended to
// `out`; false, with nothing appended, when it does not convert. Uses one descriptor for
// the process (single-threaded callers only).
bool SjisCharToUtf8(std::string_view character, std::string* out);

}  // namespace text
