// Text for a terminal: control characters made harmless.
#include "tools/text_edge.h"

namespace vordexctl {
namespace {

constexpr char kReplacement[] = "\xef\xbf\xbd";

}  // namespace

std::string ForTerminal(std::string_view utf8, bool singleLine) {
  std::string out;
  out.reserve(utf8.size());
  for (size_t i = 0; i < utf8.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(utf8[i]);
    if (c == '\r' && i + 1 < utf8.size() && utf8[i + 1] == '\n') continue;
    // C1 controls (U+0080-U+009F) can drive a terminal as well.
    if (c == 0xC2 && i + 1 < utf8.size() && static_cast<unsigned char>(utf8[i + 1]) < 0xA0 &&
        static_cast<unsigned char>(utf8[i + 1]) >= 0x80) {
      out += kReplacement;
      ++i;
      continue;
    }
    if (c == '\t' || c == '\n') {
      out += singleLine ? ' ' : static_cast<char>(c);
    } else if (c < 0x20 || c == 0x7F) {
      out += singleLine && c == '\r' ? std::string(" ") : std::string(kReplacement);
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

}  // namespace vordexctl
