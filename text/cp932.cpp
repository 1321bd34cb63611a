// Shift_JIS <-> other encodings through iconv.
#include "text/cp932.h"

#include <cerrno>
#include <cstdio>

#include "text/utf8.h"
#include "toolkit/vx_assert.h"

namespace text {
namespace {

// Converts text to and from CP932 through iconv. The four functions share CIconv::Convert, which
// stops with the input pointer at the first sequence it cannot take; the strict ones fail there,
// while SjisToUtf8 writes a replacement and goes on.
constexpr char kReplacement[] = "\xef\xbf\xbd";

}  // namespace

CIconv::CIconv(const char* to, const char* from) : m_cd(iconv_open(to, from)) {}

CIconv::~CIconv() {
  if (Ok()) iconv_close(m_cd);
}

void CIconv::Reset() {
  if (Ok()) iconv(m_cd, nullptr, nullptr, nullptr, nullptr);
}

int CIconv::Convert(const char** in, size_t* left, std::string* out) {
  VX_ASSERT(Ok(), "CIconv::Convert on a descriptor that did not open");
  char buffer[4096];
  while (*left > 0) {
    char* inPtr = const_cast<char*>(*in);
    char* outPtr = buffer;
    size_t outLeft = sizeof buffer;
    const size_t rc = iconv(m_cd, &inPtr, left, &outPtr, &outLeft);
    // Kept before the error is looked at, since iconv may have converted a good stretch before it
    // stopped.
    out->append(buffer, static_cast<size_t>(outPtr - buffer));
    *in = inPtr;
    // E2BIG only means that the buffer is full, so the loop goes round again with an empty one.
    if (rc == static_cast<size_t>(-1) && errno != E2BIG) return errno;
  }
  return 0;
}

bool Utf8ToSjis(std::string_view utf8, std::string* sjis, std::string* error) {
  CIconv cd("CP932", "UTF-8");
  if (!cd.Ok()) {
    *error = "the C library cannot convert UTF-8 to Shift_JIS (CP932)";
    return false;
  }
  sjis->clear();
  const char* in = utf8.data();
  size_t left = utf8.size();
  const int rc = cd.Convert(&in, &left, sjis);
  if (rc == 0) return true;
  const size_t at = static_cast<size_t>(in - utf8.data());
  size_t line = 1;
  for (size_t i = 0; i < at; ++i) line += utf8[i] == '\n';
  const Utf8Char c = DecodeUtf8At(utf8, at);
  char what[64];
  // EILSEQ covers both malformed input and a character without a counterpart; decoding at the stop
  // tells them apart.
  if (rc == EILSEQ && c.valid)
    std::snprintf(what, sizeof what, "U+%04lX has no Shift_JIS form",
                  static_cast<unsigned long>(c.codePoint));
  else
    std::snprintf(what, sizeof what, "not valid UTF-8");
  *error = std::string(what) + " (byte " + std::to_string(at + 1) + ", line " +
           std::to_string(line) + ")";
  return false;
}

std::optional<std::string> ToSjis(std::string_view text, const char* charset) {
  CIconv cd("CP932", charset);
  if (!cd.Ok()) return std::nullopt;
  std::string out;
  const char* in = text.data();
  size_t left = text.size();
  if (cd.Convert(&in, &left, &out) != 0) return std::nullopt;
  return out;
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
    const int rc = cd.Convert(&in, &left, &out);
    if (rc == 0) break;
    out += kReplacement;
    if (rc != EILSEQ) break;  // an incomplete character at the end
    // Skips a single byte, so the byte after a bad lead is tried again as the start of a
    // character.
    ++in;
    --left;
  }
  return out;
}

bool SjisCharToUtf8(std::string_view character, std::string* out) {
  static CIconv cd("UTF-8", "CP932");
  if (!cd.Ok()) return false;
  // The static descriptor outlives each call, so state left by an earlier failure is cleared
  // first.
  cd.Reset();
  std::string converted;
  const char* in = character.data();
  size_t left = character.size();
  if (cd.Convert(&in, &left, &converted) != 0) return false;
  *out += converted;
  return true;
}

}  // namespace text
