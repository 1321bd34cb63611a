// Small helpers for the codec tests: byte strings written as numbers, the two run
// escapes, hex dumps for failure messages, and Shift_JIS from UTF-8 through iconv.
#pragma once

#include <iconv.h>

#include <cstdio>
#include <initializer_list>
#include <string>

namespace jtest {

inline const std::string kOpen = "\x1b$B";
inline const std::string kCloseJ = "\x1b(J";
inline const std::string kCloseB = "\x1b(B";

inline std::string Bytes(std::initializer_list<int> values) {
  std::string s;
  for (int v : values) s.push_back(static_cast<char>(v));
  return s;
}

inline std::string Hex(const std::string& s) {
  std::string h;
  char buf[4];
  for (unsigned char c : s) {
    std::snprintf(buf, sizeof buf, "%02X ", c);
    h += buf;
  }
  return h;
}

// `from` -> `to` through iconv; empty with ok = false when any byte does not convert.
inline std::string Iconv(const char* to, const char* from, const std::string& in, bool* ok = nullptr) {
  iconv_t cd = iconv_open(to, from);
  if (cd == reinterpret_cast<iconv_t>(-1)) {
    if (ok) *ok = false;
    return {};
  }
  std::string out(in.size() * 4 + 16, '\0');
  char* src = const_cast<char*>(in.data());
  size_t srcLeft = in.size();
  char* dst = out.data();
  size_t dstLeft = out.size();
  bool good = iconv(cd, &src, &srcLeft, &dst, &dstLeft) != static_cast<size_t>(-1) &&
              iconv(cd, nullptr, nullptr, &dst, &dstLeft) != static_cast<size_t>(-1);
  iconv_close(cd);
  if (ok) *ok = good;
  if (!good) return {};
  out.resize(out.size() - dstLeft);
  return out;
}

// Shift_JIS (code page 932) bytes of a UTF-8 literal.
inline std::string Sjis(const std::string& utf8) { return Iconv("CP932", "UTF-8", utf8); }

}  // namespace jtest
