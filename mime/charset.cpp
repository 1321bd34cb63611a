// Charset names to converters, and the iconv loops that substitute 〓 where a character
// has no form in the target.
#include "mime/charset.h"

#include <iconv.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "jcode/jis_codec.h"

namespace mime {
namespace {

enum class Family { kUnlabelled, kJis, kSjis, kUtf8, kOther };

std::string NormalName(std::string_view charset) {
  std::string name;
  for (char c : charset) {
    if (c == '"' || c == '\'' || c == ' ' || c == '\t') continue;
    if (c == '*') break;  // RFC 2231 language
    name.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c));
  }
  return name;
}

Family FamilyOf(const std::string& name) {
  if (name.empty() || name == "us-ascii" || name == "ascii" || name == "unknown-8bit" ||
      name == "x-unknown" || name == "default") {
    return Family::kUnlabelled;
  }
  if (name.rfind("iso-2022-jp", 0) == 0 || name == "csiso2022jp" || name == "iso2022jp") return Family::kJis;
  static constexpr const char* kSjisNames[] = {"shift_jis", "shift-jis", "sjis", "x-sjis", "cp932", "windows-31j",
                                               "ms_kanji", "csshiftjis", "x-ms-cp932", "ms932", "cswindows31j"};
  for (const char* s : kSjisNames) {
    if (name == s) return Family::kSjis;
  }
  if (name == "utf-8" || name == "utf8") return Family::kUtf8;
  return Family::kOther;
}

// The iconv name for a charset the labels spell in several ways.
std::string IconvName(const std::string& name) {
  if (name == "euc-jp" || name == "x-euc-jp" || name == "eucjp" || name == "cseucpkdfmtjapanese") return "EUC-JP-MS";
  return name;
}

struct IconvCloser {
  void operator()(void* cd) const { iconv_close(static_cast<iconv_t>(cd)); }
};
using IconvHandle = std::unique_ptr<void, IconvCloser>;

IconvHandle Open(const char* to, const char* from) {
  iconv_t cd = iconv_open(to, from);
  if (cd == reinterpret_cast<iconv_t>(-1)) return nullptr;
  return IconvHandle(cd);
}

// One converter per direction the store needs often, opened once per thread.
iconv_t Utf8ToCp932Handle() {
  thread_local IconvHandle cd = Open("CP932", "UTF-8");
  return static_cast<iconv_t>(cd.get());
}
iconv_t Cp932ToUtf8Handle() {
  thread_local IconvHandle cd = Open("UTF-8", "CP932");
  return static_cast<iconv_t>(cd.get());
}

// Length of the UTF-8 sequence at p (1 when it is not a valid one).
size_t Utf8Length(const unsigned char* p, size_t left) {
  const unsigned char b = p[0];
  size_t n = b < 0x80 ? 1 : b >= 0xC2 && b <= 0xDF ? 2 : b >= 0xE0 && b <= 0xEF ? 3 : b >= 0xF0 && b <= 0xF4 ? 4 : 0;
  if (n == 0 || n > left) return 1;
  for (size_t i = 1; i < n; ++i) {
    if ((p[i] & 0xC0) != 0x80) return 1;
  }
  if (n == 3 && ((b == 0xE0 && p[1] < 0xA0) || (b == 0xED && p[1] >= 0xA0))) return 1;  // overlong, surrogate
  if (n == 4 && ((b == 0xF0 && p[1] < 0x90) || (b == 0xF4 && p[1] >= 0x90))) return 1;
  return n;
}

// Converts through cd; where the input does not convert, `skip` tells how many input
// bytes to pass over and `mark` is written in their place.
template <typename Skip>
std::string Convert(iconv_t cd, std::string_view in, std::string_view mark, Skip skip) {
  std::string out;
  out.resize(in.size() * 2 + 16);
  char* src = const_cast<char*>(in.data());
  size_t srcLeft = in.size();
  size_t used = 0;
  iconv(cd, nullptr, nullptr, nullptr, nullptr);
  while (srcLeft > 0) {
    char* dst = out.data() + used;
    size_t dstLeft = out.size() - used;
    const size_t r = iconv(cd, &src, &srcLeft, &dst, &dstLeft);
    used = out.size() - dstLeft;
    if (r != static_cast<size_t>(-1)) break;
    if (errno == E2BIG) {
      out.resize(out.size() * 2);
      continue;
    }
    // EILSEQ or EINVAL: a byte sequence with no form in the target, or cut at the end.
    const size_t n = std::min(srcLeft, skip(reinterpret_cast<const unsigned char*>(src), srcLeft));
    src += n;
    srcLeft -= n;
    if (out.size() - used < mark.size()) out.resize(out.size() * 2 + mark.size());
    std::memcpy(out.data() + used, mark.data(), mark.size());
    used += mark.size();
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
  }
  char* dst = out.data() + used;
  size_t dstLeft = out.size() - used;
  iconv(cd, nullptr, nullptr, &dst, &dstLeft);
  out.resize(out.size() - dstLeft);
  return out;
}

std::string DropNuls(std::string text) {
  text.erase(std::remove(text.begin(), text.end(), '\0'), text.end());
  return text;
}

bool IsSjisTrail(unsigned char b) { return (b >= 0x40 && b <= 0x7E) || (b >= 0x80 && b <= 0xFC); }

// Shift_JIS as it came, but a lead byte without its trail byte (at the end, or before a
// byte that cannot follow it) is the mark: it would pair with whatever the store puts
// after it.
std::string SjisAsIs(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (size_t i = 0; i < bytes.size(); ++i) {
    const auto b = static_cast<unsigned char>(bytes[i]);
    if (b == 0) continue;
    if (!CJisCodec::IsSjisLeadByte(b)) {
      out.push_back(static_cast<char>(b));
    } else if (i + 1 < bytes.size() && IsSjisTrail(static_cast<unsigned char>(bytes[i + 1]))) {
      out.append(bytes.substr(i, 2));
      ++i;
    } else {
      out.append(kGeta);
    }
  }
  return out;
}

std::string JisToCp932(std::string_view bytes) {
  CJisCodec codec;
  std::string out;
  out.reserve(bytes.size() + 2);
  codec.JisToSjisRead(bytes.data(), bytes.size(), &out);
  codec.JisToSjisEnd(&out);
  return SjisAsIs(out);  // eight-bit bytes outside a run pass the codec as they are
}

bool HasJisEscape(std::string_view bytes) {
  for (size_t at = bytes.find('\x1b'); at != std::string_view::npos; at = bytes.find('\x1b', at + 1)) {
    const std::string_view seq = bytes.substr(at + 1, 2);
    if (seq == "$B" || seq == "$@" || seq == "(I" || seq == "(J") return true;
  }
  return false;
}

constexpr std::string_view kUtf8Geta = "\xE3\x80\x93";

}  // namespace

bool IsUtf8(std::string_view bytes) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  for (size_t i = 0; i < bytes.size();) {
    if (p[i] < 0x80) {
      ++i;
      continue;
    }
    const size_t n = Utf8Length(p + i, bytes.size() - i);
    if (n == 1) return false;
    i += n;
  }
  return true;
}

std::string Utf8ToCp932(std::string_view utf8) {
  if (utf8.substr(0, 3) == "\xEF\xBB\xBF") utf8.remove_prefix(3);  // a byte order mark
  const bool ascii = std::all_of(utf8.begin(), utf8.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  if (ascii) return DropNuls(std::string(utf8));
  iconv_t cd = Utf8ToCp932Handle();
  if (!cd) return std::string(kGeta);
  return DropNuls(Convert(cd, utf8, kGeta, Utf8Length));
}

std::string Cp932ToUtf8(std::string_view cp932) {
  iconv_t cd = Cp932ToUtf8Handle();
  if (!cd) return std::string(kUtf8Geta);
  auto skip = [](const unsigned char* p, size_t left) {
    return CJisCodec::IsSjisLeadByte(p[0]) && left >= 2 ? size_t{2} : size_t{1};
  };
  return DropNuls(Convert(cd, cp932, kUtf8Geta, skip));
}

std::string UnlabelledToCp932(std::string_view bytes) {
  if (HasJisEscape(bytes)) return JisToCp932(bytes);
  if (IsUtf8(bytes)) return Utf8ToCp932(bytes);
  return SjisAsIs(bytes);
}

std::string ToCp932(std::string_view bytes, std::string_view charset) {
  const std::string name = NormalName(charset);
  switch (FamilyOf(name)) {
    case Family::kUnlabelled:
      return UnlabelledToCp932(bytes);
    case Family::kJis:
      return JisToCp932(bytes);
    case Family::kSjis:
      return SjisAsIs(bytes);
    case Family::kUtf8:
      return Utf8ToCp932(bytes);
    case Family::kOther:
      break;
  }
  IconvHandle cd = Open("UTF-8", IconvName(name).c_str());
  if (!cd) return UnlabelledToCp932(bytes);  // a charset iconv does not know
  const std::string utf8 = Convert(static_cast<iconv_t>(cd.get()), bytes, kUtf8Geta,
                                   [](const unsigned char*, size_t) { return size_t{1}; });
  return Utf8ToCp932(utf8);
}

std::string ToUtf8(std::string_view bytes, std::string_view charset) {
  const std::string name = NormalName(charset);
  const Family family = FamilyOf(name);
  if (family == Family::kUtf8 || (family == Family::kUnlabelled && !HasJisEscape(bytes) && IsUtf8(bytes))) {
    if (IsUtf8(bytes)) return DropNuls(std::string(bytes));
  }
  if (family == Family::kOther) {
    if (IconvHandle cd = Open("UTF-8", IconvName(name).c_str())) {
      return DropNuls(Convert(static_cast<iconv_t>(cd.get()), bytes, kUtf8Geta,
                              [](const unsigned char*, size_t) { return size_t{1}; }));
    }
  }
  return Cp932ToUtf8(ToCp932(bytes, charset));
}

std::string SanitizeCp932(std::string_view cp932) { return SjisAsIs(cp932); }

std::string_view CutCp932(std::string_view text, size_t limit) {
  size_t i = 0;
  while (i < text.size()) {
    const size_t width = CJisCodec::IsSjisLeadByte(static_cast<unsigned char>(text[i])) && i + 1 < text.size() ? 2 : 1;
    if (i + width > limit) break;
    i += width;
  }
  return text.substr(0, i);
}

}  // namespace mime
