// Base64 (RFC 2045) and MIME encoded words (RFC 2047) for ISO-2022-JP header values.
// No operation reports an error; malformed input decodes to whatever the rules give.
// Allocation failure ends the process with a message (see codec_alloc.h).
#pragma once

#include <cstddef>

class CBase64Codec {
 public:
  CBase64Codec() = default;
  ~CBase64Codec();
  CBase64Codec(const CBase64Codec&) = delete;
  CBase64Codec& operator=(const CBase64Codec&) = delete;

  static char Base64Char(int value);
  // 0 for any character outside the alphabet, "=" included.
  static int Base64Index(int ch);
  // length 0: the NUL-terminated length of data. out: 4 per started 3 bytes + 1.
  static char* EncodeBase64(const char* data, size_t length, char* out);
  // out: 3 bytes per 4 characters + 1. An incomplete last group is dropped; each group
  // contributes its bytes up to the first zero one, which is how "=" padding ends data.
  static char* DecodeBase64(const char* start, const char* end, char* out);

  // Wraps every ESC $ B ... ESC ( B (or ESC ( J) run of `text` as one =?ISO-2022-JP?B?...?= word;
  // runs separated only by white space (space, tab, CR, LF) share one word, since a
  // decoder drops the white space between two adjacent words. length 0: the NUL-terminated length. The
  // result, in m_pResult, is sized for the worst case and valid until the next call.
  char* EncodeWords(const char* text, size_t length);
  // Writes the word for the run collected in m_pRun at `out`; returns the position of
  // the NUL written after it.
  char* AppendEncodedWord(char* out);

 private:
  char* m_pResult = nullptr;
  char* m_pRun = nullptr;
};

// Shift_JIS value -> unstructured header text, unfolded: the words that need it as
// encoded words of at most 75 characters, in ISO-2022-JP when the value fits it, else in
// UTF-8 (see header_words.h). The result lives in a static buffer, grown to fit each result (never cut), until the
// next call. A null value counts as empty.
const char* EncodeHeaderValue(const char* value);

// 0 none, 1 B, 2 Q, 3 other letter. prefixLen: in capacity, out length; the prefix is
// copied (and prefixLen set) only when its length is below the capacity. wordStart: the
// "=?" of the first word, set when the type is not 0.
int FindWordPrefix(const char* value, char* prefix, int* prefixLen, const char** wordStart);
// Decodes the encoded words of one unfolded header value that share the first word's
// prefix (charset and letter, case aside); white space between two such words is
// dropped, "_" in a Q word is a space, and a Q escape of value 0 writes nothing. out: strlen(value) + 1; the decoded value is
// never longer. A value without a usable first word is copied unchanged.
char* DecodeWords(const char* value, char* out);
int HexPairValue(char c1, char c2);
