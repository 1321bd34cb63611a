// Header values as MIME encoded words: EncodeHeaderValue for outgoing unstructured
// values (see header_words.h), FindWordPrefix and DecodeWords for received ones. No state
// beyond the one growing result buffer of EncodeHeaderValue.
#include <cstring>
#include <string>

#include "jcode/base64_codec.h"
#include "jcode/header_words.h"
#include "jcode/jis_codec.h"
#include "jcode/mail_charset.h"

namespace {

constexpr int kPrefixCapacity = 100;
constexpr char kWordEnd[] = "?=";

char AsciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool StartsWithNoCase(const char* text, const char* prefix, size_t length) {
  for (size_t i = 0; i < length; ++i) {
    if (text[i] == '\0' || AsciiLower(text[i]) != AsciiLower(prefix[i])) return false;
  }
  return true;
}

bool IsFoldingSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return 0;
}

// Q text between a prefix and its "?=". A zero byte is not written: it would end the
// value there.
char* DecodeQ(const char* p, const char* end, char* out) {
  while (p < end) {
    if (*p == '=' && end - p >= 2 && p[1] == '=') {
      *out++ = '=';
      p += 2;
    } else if (*p == '=' && end - p >= 3) {
      int value = HexPairValue(p[1], p[2]);
      if (value != 0) *out++ = static_cast<char>(value);
      p += 3;
    } else if (*p == '_') {
      *out++ = ' ';
      ++p;
    } else {
      *out++ = *p++;
    }
  }
  return out;
}

// The words of a value that share one prefix, and where each one ends.
class WordMatcher {
 public:
  WordMatcher(const char* value, const char* prefix, size_t prefixLength)
      : m_prefix(prefix), m_nPrefixLength(prefixLength) {
    // The last "?=" of the value: a word can only start early enough to end before it.
    for (const char* p = std::strstr(value, kWordEnd); p; p = std::strstr(p + 1, kWordEnd)) m_pLastEnd = p;
  }

  // The "?=" that ends a word starting at p, or null when no word starts there.
  const char* EndOfWordAt(const char* p) const {
    if (!m_pLastEnd || p + m_nPrefixLength > m_pLastEnd) return nullptr;
    if (!StartsWithNoCase(p, m_prefix, m_nPrefixLength)) return nullptr;
    return std::strstr(p + m_nPrefixLength, kWordEnd);
  }

  size_t PrefixLength() const { return m_nPrefixLength; }

 private:
  const char* m_prefix;
  size_t m_nPrefixLength;
  const char* m_pLastEnd = nullptr;
};

}  // namespace

const char* EncodeHeaderValue(const char* value) {
  static std::string encoded;
  std::string_view text = value ? value : "";
  const MailCharset charset = FitsIso2022Jp(text) ? MailCharset::kIso2022Jp : MailCharset::kUtf8;
  HeaderPieces pieces;
  AppendUnstructured(text, charset, &pieces);
  encoded = JoinPieces(pieces);
  return encoded.c_str();
}

int FindWordPrefix(const char* value, char* prefix, int* prefixLen, const char** wordStart) {
  const char* start = std::strstr(value, "=?");
  if (!start) return 0;
  const char* mark = std::strchr(start + 2, '?');
  if (!mark || mark[1] == '\0' || mark[2] != '?') return 0;

  int type = 3;
  if (mark[1] == 'B' || mark[1] == 'b') type = 1;
  if (mark[1] == 'Q' || mark[1] == 'q') type = 2;

  if (wordStart) *wordStart = start;
  size_t length = static_cast<size_t>(mark + 3 - start);
  if (prefix && prefixLen && *prefixLen > 0 && length < static_cast<size_t>(*prefixLen)) {
    std::memcpy(prefix, start, length);
    prefix[length] = '\0';
    *prefixLen = static_cast<int>(length);
  }
  return type;
}

char* DecodeWords(const char* value, char* out) {
  char prefix[kPrefixCapacity] = "";
  int prefixLen = kPrefixCapacity;
  const char* wordStart = nullptr;
  int type = FindWordPrefix(value, prefix, &prefixLen, &wordStart);
  if ((type != 1 && type != 2) || prefixLen >= kPrefixCapacity) {
    std::memmove(out, value, std::strlen(value) + 1);
    return out;
  }

  WordMatcher words(value, prefix, static_cast<size_t>(prefixLen));
  char* o = out;
  bool afterWord = false;
  for (const char* p = value; *p;) {
    if (const char* end = words.EndOfWordAt(p)) {
      const char* text = p + words.PrefixLength();
      if (type == 1) {
        CBase64Codec::DecodeBase64(text, end, o);
        o += std::strlen(o);
      } else {
        o = DecodeQ(text, end, o);
      }
      p = end + 2;
      afterWord = true;
      continue;
    }
    if (afterWord && IsFoldingSpace(*p)) {
      const char* next = p;
      while (IsFoldingSpace(*next)) ++next;
      if (words.EndOfWordAt(next)) {  // white space between two words is not text
        p = next;
        continue;
      }
    }
    *o++ = *p++;
    afterWord = false;
  }
  *o = '\0';
  return out;
}

int HexPairValue(char c1, char c2) { return 16 * HexDigitValue(c1) + HexDigitValue(c2); }
