// Base64 encoding and decoding, and the wrapping of ISO-2022-JP runs as encoded words.
#include "jcode/base64_codec.h"

#include <array>
#include <cstring>

#include "jcode/codec_alloc.h"

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<unsigned char, 256> MakeIndexTable() {
  std::array<unsigned char, 256> table{};
  for (int i = 0; i < 64; ++i) table[static_cast<unsigned char>(kAlphabet[i])] = static_cast<unsigned char>(i);
  return table;
}
constexpr std::array<unsigned char, 256> kIndex = MakeIndexTable();

constexpr char kWordPrefix[] = "=?ISO-2022-JP?B?";
constexpr char kWordSuffix[] = "?=";
constexpr size_t kWordPrefixLen = sizeof kWordPrefix - 1;
constexpr size_t kWordSuffixLen = sizeof kWordSuffix - 1;

constexpr unsigned char kEsc = 0x1B;

// What a decoder drops between two adjacent encoded words.
bool IsWhiteSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

bool StartsRun(const char* p, size_t left) {
  return left >= 3 && static_cast<unsigned char>(p[0]) == kEsc && p[1] == '$' && p[2] == 'B';
}
bool EndsRun(const char* p, size_t left) {
  return left >= 3 && static_cast<unsigned char>(p[0]) == kEsc && p[1] == '(' && (p[2] == 'B' || p[2] == 'J');
}

}  // namespace

CBase64Codec::~CBase64Codec() {
  jcode::FreeBytes(m_pResult);
  jcode::FreeBytes(m_pRun);
}

char CBase64Codec::Base64Char(int value) { return kAlphabet[value & 63]; }

int CBase64Codec::Base64Index(int ch) { return kIndex[static_cast<unsigned>(ch) & 0xFF]; }

char* CBase64Codec::EncodeBase64(const char* data, size_t length, char* out) {
  if (length == 0) length = std::strlen(data);
  const auto* in = reinterpret_cast<const unsigned char*>(data);
  char* o = out;
  for (size_t i = 0; i < length; i += 3) {
    size_t left = length - i;
    unsigned v = static_cast<unsigned>(in[i]) << 16;
    if (left > 1) v |= static_cast<unsigned>(in[i + 1]) << 8;
    if (left > 2) v |= in[i + 2];
    *o++ = kAlphabet[(v >> 18) & 63];
    *o++ = kAlphabet[(v >> 12) & 63];
    *o++ = left > 1 ? kAlphabet[(v >> 6) & 63] : '=';
    *o++ = left > 2 ? kAlphabet[v & 63] : '=';
  }
  *o = '\0';
  return out;
}

char* CBase64Codec::DecodeBase64(const char* start, const char* end, char* out) {
  char* o = out;
  for (const char* p = start; end - p >= 4; p += 4) {
    unsigned v = static_cast<unsigned>(Base64Index(p[0])) << 18 |
                 static_cast<unsigned>(Base64Index(p[1])) << 12 |
                 static_cast<unsigned>(Base64Index(p[2])) << 6 |
                 static_cast<unsigned>(Base64Index(p[3]));
    const char bytes[3] = {static_cast<char>(v >> 16), static_cast<char>((v >> 8) & 0xFF),
                           static_cast<char>(v & 0xFF)};
    for (char b : bytes) {
      if (b == '\0') break;
      *o++ = b;
    }
  }
  *o = '\0';
  return out;
}

char* CBase64Codec::EncodeWords(const char* text, size_t length) {
  if (length == 0) length = std::strlen(text);
  // A word of r run bytes takes 18 + 4 * ceil(r / 3) characters. A closed run has at
  // least 6 bytes and so fits in 5 per byte; only an unclosed last run of 3 to 5 bytes
  // needs up to 10 more. The run itself is never longer than the text. The previous
  // buffers are freed last, so `text` may be the last result.
  char* result = jcode::AllocBytes(5 * length + 16);
  char* oldRun = m_pRun;
  m_pRun = jcode::AllocBytes(length + 1);

  char* out = result;
  char* runEnd = nullptr;  // null outside a run
  size_t i = 0;
  while (i < length && text[i] != '\0') {
    size_t left = length - i;
    if (!runEnd) {
      if (StartsRun(text + i, left)) {
        std::memcpy(m_pRun, text + i, 3);
        runEnd = m_pRun + 3;
        i += 3;
      } else {
        *out++ = text[i++];
      }
      continue;
    }
    if (!EndsRun(text + i, left)) {
      *runEnd++ = text[i++];
      continue;
    }
    std::memcpy(runEnd, text + i, 3);
    runEnd += 3;
    i += 3;
    // Only white space up to the next run: keep it in this word, the white space too.
    size_t next = i;
    while (next < length && IsWhiteSpace(text[next])) ++next;
    if (StartsRun(text + next, length - next)) {
      std::memcpy(runEnd, text + i, next - i);
      runEnd += next - i;
      i = next;
      continue;
    }
    *runEnd = '\0';
    out = AppendEncodedWord(out);
    runEnd = nullptr;
  }
  if (runEnd) {
    *runEnd = '\0';
    out = AppendEncodedWord(out);
  }
  *out = '\0';

  jcode::FreeBytes(oldRun);
  jcode::FreeBytes(m_pResult);
  m_pResult = result;
  return m_pResult;
}

char* CBase64Codec::AppendEncodedWord(char* out) {
  const char* run = m_pRun ? m_pRun : "";
  std::memcpy(out, kWordPrefix, kWordPrefixLen);
  out += kWordPrefixLen;
  size_t runLength = std::strlen(run);
  if (runLength > 0) {
    EncodeBase64(run, runLength, out);
    out += 4 * ((runLength + 2) / 3);
  }
  std::memcpy(out, kWordSuffix, kWordSuffixLen + 1);
  return out + kWordSuffixLen;
}
