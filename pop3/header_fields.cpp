// FindNoCase, the month table and the derived key for a message without Message-Id: small
// pure helpers over NUL-terminated byte strings.
#include "pop3/header_fields.h"

#include <sodium.h>
#include <strings.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

constexpr const char* kMonths[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                     "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

char SwitchCase(char c) {
  if (c >= 'A' && c <= 'Z') return static_cast<char>(c - 'A' + 'a');
  if (c >= 'a' && c <= 'z') return static_cast<char>(c - 'a' + 'A');
  return c;
}

// Leftmost place where text equals s over s's length, without regard to case, among the
// occurrences of `first` in text.
const char* FindFoldedFrom(const char* text, const char* s, size_t length, char first) {
  for (const char* p = std::strchr(text, first); p; p = std::strchr(p + 1, first)) {
    if (strncasecmp(p, s, length) == 0) return p;
  }
  return nullptr;
}

}  // namespace

const char* FindNoCase(const char* text, const char* s) {
  if (!text || !s) return nullptr;
  if (!*s) return text;
  if (const char* exact = std::strstr(text, s)) return exact;
  const size_t length = std::strlen(s);
  char switched[256];
  if (length < sizeof switched) {
    std::memcpy(switched, s, length + 1);
    switched[0] = SwitchCase(switched[0]);
    if (const char* hit = std::strstr(text, switched)) return hit;
  }
  if (const char* hit = FindFoldedFrom(text, s, length, s[0])) return hit;
  if (SwitchCase(s[0]) != s[0]) return FindFoldedFrom(text, s, length, SwitchCase(s[0]));
  return nullptr;
}

int MonthNumber(const char* token) {
  if (!token) return 0;
  for (int k = 0; k < 12; ++k) {
    if (strcasecmp(token, kMonths[k]) == 0) return k + 1;
  }
  return 0;
}

int IsMonthName(const char* token) { return MonthNumber(token) > 0 ? 1 : 0; }

void DerivedMessageId(const char* header, size_t headerLength, char* out) {
  unsigned char digest[32];
  crypto_generichash(digest, sizeof digest, reinterpret_cast<const unsigned char*>(header),
                     headerLength, nullptr, 0);
  char hex[2 * sizeof digest + 1];
  sodium_bin2hex(hex, sizeof hex, digest, sizeof digest);
  std::snprintf(out, kDerivedIdSize, "<%s@vordex.invalid>", hex);
}

namespace {

// Fields that delivery and mailing lists add on the way, which differ between copies of
// one message: the trace fields, and a list's own fields (all List-* ones).
bool IsTraceField(const char* line, size_t length) {
  for (const char* name : {"received:", "delivered-to:", "return-path:", "x-original-to:", "envelope-to:",
                           "precedence:", "mailing-list:", "list-"}) {
    const size_t n = std::strlen(name);
    if (length >= n && strncasecmp(line, name, n) == 0) return true;
  }
  return false;
}

}  // namespace

void HeaderDigest(const char* header, size_t headerLength, char* out) {
  crypto_generichash_state state;
  unsigned char digest[16];
  crypto_generichash_init(&state, nullptr, 0, sizeof digest);
  bool skipping = false;
  for (size_t at = 0; at < headerLength;) {
    const char* line = header + at;
    const void* lf = std::memchr(line, '\n', headerLength - at);
    const size_t length = lf ? static_cast<size_t>(static_cast<const char*>(lf) - line) + 1 : headerLength - at;
    const bool continuation = line[0] == ' ' || line[0] == '\t';
    if (!continuation) skipping = IsTraceField(line, length);
    if (!skipping) crypto_generichash_update(&state, reinterpret_cast<const unsigned char*>(line), length);
    at += length;
  }
  crypto_generichash_final(&state, digest, sizeof digest);
  sodium_bin2hex(out, kHeaderDigestSize, digest, sizeof digest);
}

void OtherMessageId(const char* messageId, const char* headerDigest, char* out) {
  const std::string both = std::string(messageId) + '\n' + headerDigest;
  DerivedMessageId(both.data(), both.size(), out);
}

