// Fuzz target: the text toolbox on any bytes. A Shift_JIS fit never exceeds its limit,
// ends on a character boundary and grows with the limit, and SjisCut cuts where it says;
// a UTF-8 step stays inside the text and takes 1 to 4 bytes; the lenient Shift_JIS to
// UTF-8 conversion always gives valid UTF-8; a strict conversion that succeeds gives
// Shift_JIS whose lenient conversion back needs no replacement; the decimals agree.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "text/cp932.h"
#include "text/decimal.h"
#include "text/sjis.h"
#include "text/utf8.h"

namespace {

void Require(bool condition) {
  if (!condition) std::abort();
}

bool ValidUtf8(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    const text::Utf8Char c = text::DecodeUtf8At(text, i);
    if (!c.valid) return false;
    i += c.length;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);

  // Character boundaries, for every limit up to the length and one past it.
  size_t previous = 0;
  for (size_t limit = 0; limit <= bytes.size() + 1; ++limit) {
    const size_t fit = text::SjisFitLength(bytes, limit);
    Require(fit <= limit && fit <= bytes.size() && fit >= previous);
    size_t at = 0;
    while (at < fit) at += text::IsSjisLeadByte(bytes[at]) && at + 1 < bytes.size() ? 2 : 1;
    Require(at == fit);
    previous = fit;
  }
  std::string terminated(bytes);
  const size_t nul = terminated.find('\0');
  const std::string_view head(terminated.data(), nul == std::string::npos ? terminated.size() : nul);
  const size_t limit = size > 0 ? data[0] : 0;
  const size_t want = text::SjisFitLength(head, limit);
  text::SjisCut(terminated.data(), limit);
  Require(std::string_view(terminated.c_str()) == head.substr(0, want));

  for (size_t i = 0; i < bytes.size(); ++i) {
    const text::Utf8Char c = text::DecodeUtf8At(bytes, i);
    Require(c.length >= 1 && c.length <= 4 && i + c.length <= bytes.size());
    if (!c.valid) Require(c.length == 1);
  }

  Require(ValidUtf8(text::SjisToUtf8(bytes)));
  std::string sjis, error;
  if (text::Utf8ToSjis(bytes, &sjis, &error)) {
    Require(text::SjisToUtf8(sjis).find("\xef\xbf\xbd") == std::string::npos ||
            bytes.find("\xef\xbf\xbd") != std::string_view::npos);
  } else {
    Require(!error.empty());
  }

  const std::string number(head);
  int value = 0;
  if (text::IntDecimal(number.c_str(), &value)) Require(value == text::ClampedDecimal(number.c_str()));
  return 0;
}
