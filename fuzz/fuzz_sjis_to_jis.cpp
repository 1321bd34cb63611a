// Fuzz target: SjisToJis on any bytes. The result must end outside a run, in ASCII (for a
// text without ESC bytes of its own, its last escape is ESC ( B), and JisToSjis must give
// back the Shift_JIS bytes of a text that has no malformed pair, half-width katakana, escape
// or shift byte.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "jcode/jis_codec.h"

namespace {

// Well-formed double-byte codes of JIS X 0208 and ASCII other than ESC, SO and SI only (the
// decoder reads SO and SI as the shifts of half-width katakana).
bool RoundTrips(const std::string& text) {
  for (size_t i = 0; i < text.size(); ++i) {
    auto b = static_cast<unsigned char>(text[i]);
    if (b == 0x1B || b == 0x0E || b == 0x0F || (b >= 0x80 && !CJisCodec::IsSjisLeadByte(b))) return false;
    if (!CJisCodec::IsSjisLeadByte(b)) continue;
    if (b > 0xEF || i + 1 == text.size()) return false;
    auto t = static_cast<unsigned char>(text[++i]);
    if (t < 0x40 || t == 0x7F || t > 0xFC) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  text.resize(std::strlen(text.c_str()));

  CJisCodec codec;
  std::string jis = codec.SjisToJis(text.c_str());
  if (codec.InRun()) std::abort();
  const size_t lastEscape = jis.rfind('\x1b');
  if (text.find('\x1b') == std::string::npos && lastEscape != std::string::npos &&
      jis.compare(lastEscape, 3, "\x1b(B") != 0)
    std::abort();

  if (RoundTrips(text)) {
    CJisCodec back;
    auto out = std::make_unique<char[]>(jis.size() + 2);
    back.JisToSjis(jis.c_str(), out.get(), 1);
    if (text != out.get()) std::abort();
  }
  return 0;
}
