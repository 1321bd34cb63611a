// UTF-8 <-> Shift_JIS through the C library's iconv (code page 932).
#include "tools/text_edge.h"

#include <iconv.h>

#include <cerrno>
#include <cstdio>

namespace vordexctl {
namespace {

constexpr char kReplacement[] = "\xef\xbf\xbd";

// One iconv conversion descriptor, closed when it goes.
class CIconv {
 public:
  CIconv(const char* to, const char* from) : m_cd(iconv_open(to, from)) {}
  ~CIconv() {
    if (Ok()) iconv_close(m_cd);
  }
  CIconv(const CIconv&) = delete;
  CIconv& operator=(const CIconv&) = delete;
  bool Ok() const { return m_cd != reinterpret_cast<iconv_t>(-1); }

  // Converts as much as it can; returns iconv's errno at the stop (0 when all converted).
  // `in` and `left` are advanced to where it stopped.
  int Convert(const char** in, size_t* left, std::string* out) {
    char buffer[4096];
    while (*left > 0) {
      char* inPtr = const_cast<char*>(*in);
      char* outPtr = buffer;
      size_t outLeft = sizeof buffer;
      size_t rc = iconv(m_cd, &inPtr, left, &outPtr, &outLeft);
      out->append(buffer, static_cast<size_t>(outPtr - buffer));
      *in = inPtr;
      if (rc == static_cast<size_t>(-1) && errno != E2BIG) return errno;
    }
    return 0;
  }

 private:
  iconv_t m_cd;
};

// The code point of the UTF-8 sequence at `at`, or -1 when it is not valid UTF-8.
long CodePointAt(std::string_view text, size_t at) {
  auto byte = [&](size_t i) { return i < text.size() ? static_cast<unsigned char>(text[i]) : 0u; };
  unsigned lead = byte(at);
  int length = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : (lead >> 3) == 0x1E ? 4 : 0;
  if (length == 0) return -1;
  long cp = length == 1 ? lead : lead & (0x7F >> length);
  for (int i = 1; i < length; ++i) {
    if ((byte(at + i) & 0xC0) != 0x80) return -1;
    cp = (cp << 6) | (byte(at + i) & 0x3F);
  }
  return cp;
}

}  // namespace

bool Utf8ToSjis(std::string_view utf8, std::string* sjis, std::string* error) {
  CIconv cd("CP932", "UTF-8");
  if (!cd.Ok()) {
    *error = "the C library cannot convert UTF-8 to Shift_JIS (CP932)";
    return false;
  }
  sjis->clear();
  const char* in = utf8.data();
  size_t left = utf8.size();
  int rc = cd.Convert(&in, &left, sjis);
  if (rc == 0) return true;
  size_t at = static_cast<size_t>(in - utf8.data());
  size_t line = 1;
  for (size_t i = 0; i < at; ++i) line += utf8[i] == '\n';
  long cp = rc == EILSEQ ? CodePointAt(utf8, at) : -1;
  char what[64];
  if (cp >= 0)
    std::snprintf(what, sizeof what, "U+%04lX has no Shift_JIS form", cp);
  else
    std::snprintf(what, sizeof what, "not valid UTF-8");
  *error = std::string(what) + " (byte " + std::to_string(at + 1) + ", line " +
           std::to_string(line) + ")";
  return false;
}

std::string SjisToUtf8(std::string_view sjis) {
  std::string out;
  CIconv cd("UTF-8", "CP932");
  if (!cd.Ok()) {
    for (unsigned char c : sjis) out += c < 0x80 ? std::string(1, static_cast<char>(c)) : kReplacement;
    return out;
  }
  const char* in = sjis.data();
  size_t left = sjis.size();
  while (left > 0) {
    int rc = cd.Convert(&in, &left, &out);
    if (rc == 0) break;
    out += kReplacement;
    if (rc != EILSEQ) break;  // an incomplete character at the end
    ++in;
    --left;
  }
  return out;
}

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
