// Base64 (RFC 2045) and MIME encoded words (RFC 2047) for ISO-2022-JP header values.
// No operation reports an error; malformed input decodes to whatever the rules give.
#pragma once

#include <cstddef>

class CBase64Codec {
 public:
  CBase64Codec() = default;
  ~CBase64Codec();
  CBase64Codec(const CBase64Codec&) = delete;
  CBase64Codec& operator=(const CBase64Codec&) = delete;

  static char Base64Char(int value);
  static int Base64Index(int ch);
  // length 0: the NUL-terminated length of data. out: 4 per started 3 bytes + 1.
  static char* EncodeBase64(const char* data, size_t length, char* out);
  // out: 3 bytes per 4 characters + 1.
  static char* DecodeBase64(const char* start, const char* end, char* out);

  // Wraps every ESC $ B ... ESC ( J run of `text` as one encoded word; result in m_pResult.
  char* EncodeWords(const char* text, size_t length);
  char* AppendEncodedWord(char* out);

 private:
  char* m_pResult = nullptr;
  char* m_pRun = nullptr;
};

// Shift_JIS value -> ISO-2022-JP with each two-byte run as one =?ISO-2022-JP?B?...?= word.
// The result lives in a static buffer until the next call.
const char* EncodeHeaderValue(const char* value);

// 0 none, 1 B, 2 Q, 3 other letter. prefixLen: in capacity, out length.
int FindWordPrefix(const char* value, char* prefix, int* prefixLen, const char** wordStart);
// Decodes the encoded words of one unfolded header value; out: strlen(value) + 1.
char* DecodeWords(const char* value, char* out);
int HexPairValue(char c1, char c2);
