// Charset names to converters, and the iconv loops that substitute 〓 where a character
// has no form in the target.
#include "mime/charset.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <vector>

#include "jcode/jis_codec.h"
#include "text/cp932.h"
#include "text/sjis.h"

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

// One converter per direction the store needs often, opened once per thread.
text::CIconv& Utf8ToCp932Converter() {
  thread_local text::CIconv cd("CP932", "UTF-8");
  return cd;
}
text::CIconv& Cp932ToUtf8Converter() {
  thread_local text::CIconv cd("UTF-8", "CP932");
  return cd;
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
std::string Convert(text::CIconv& cd, std::string_view in, std::string_view mark, Skip skip) {
  std::string out;
  out.reserve(in.size() * 2);
  const char* p = in.data();
  size_t left = in.size();
  cd.Reset();
  // EILSEQ or EINVAL: a sequence with no form in the target, or one cut at the end.
  while (left > 0 && cd.Convert(&p, &left, &out) != 0) {
    const size_t n = std::min(left, skip(reinterpret_cast<const unsigned char*>(p), left));
    p += n;
    left -= n;
    out.append(mark);
    cd.Reset();
  }
  return out;
}

size_t OneByte(const unsigned char*, size_t) { return 1; }

// UTF-8 to CP932 one character at a time through a table of the BMP characters met so
// far: each is converted by iconv the first time only, so the output is iconv's own (the
// target has no shift state, so a character converts the same alone as in a text).
class CUtf8ToCp932 {
 public:
  std::string Convert(std::string_view utf8) {
    text::CIconv& cd = Utf8ToCp932Converter();
    if (m_table.empty()) m_table.resize(0x10000);
    // A character of the table is never longer in CP932 than in UTF-8 (Lookup keeps no
    // other): the output is written in place, and grown only for what iconv converts whole.
    std::string out(utf8.size() + 1, '\0');
    size_t w = 0;
    auto append = [&](std::string_view bytes) {
      out.resize(w);
      out.append(bytes);
      w = out.size();
      out.resize(w + utf8.size() + 1);
    };
    const auto* p = reinterpret_cast<const unsigned char*>(utf8.data());
    const size_t size = utf8.size();
    for (size_t i = 0; i < size;) {
      // Three-byte characters (kana and kanji) read in line; Utf8Length would take the same.
      if (p[i] >= 0xE1 && p[i] <= 0xEF && p[i] != 0xED && i + 2 < size && (p[i + 1] & 0xC0) == 0x80 &&
          (p[i + 2] & 0xC0) == 0x80) {
        const Entry& entry = m_table[(p[i] & 0x0Fu) << 12 | (p[i + 1] & 0x3Fu) << 6 | (p[i + 2] & 0x3Fu)];
        if (entry.state == kKnown) {
          out[w] = entry.bytes[0];
          out[w + 1] = entry.bytes[1];
          w += entry.length;
          i += 3;
          continue;
        }
      }
      const size_t n = p[i] < 0x80 ? 1 : Utf8Length(p + i, size - i);
      if (n == 1 && p[i] >= 0x80) {
        // Not UTF-8 by this reading: the rest goes to iconv as a whole, as it always did.
        append(mime::Convert(cd, utf8.substr(i), kGeta, Utf8Length));
        break;
      }
      const Entry& entry = Lookup(cd, utf8.substr(i, n), p + i);
      if (entry.state == kKnown) {
        out[w] = entry.bytes[0];
        out[w + 1] = entry.bytes[1];
        w += entry.length;
      } else {
        append(entry.state == kNoForm ? kGeta : mime::Convert(cd, utf8.substr(i, n), kGeta, Utf8Length));
      }
      i += n;
    }
    out.resize(w);
    return out;
  }

 private:
  enum State : uint8_t { kUnasked, kKnown, kNoForm, kUncached };
  struct Entry {
    State state = kUnasked;
    uint8_t length = 0;
    std::array<char, 2> bytes{};
  };

  static uint32_t CodePoint(const unsigned char* p, size_t n) {
    switch (n) {
      case 1: return p[0];
      case 2: return (p[0] & 0x1Fu) << 6 | (p[1] & 0x3Fu);
      case 3: return (p[0] & 0x0Fu) << 12 | (p[1] & 0x3Fu) << 6 | (p[2] & 0x3Fu);
      default: return 0x10000;  // beyond the table
    }
  }

  const Entry& Lookup(text::CIconv& cd, std::string_view character, const unsigned char* p) {
    static const Entry kBeyond{kUncached, 0, {}};
    const uint32_t code = CodePoint(p, character.size());
    if (code >= 0x10000) return kBeyond;
    Entry& entry = m_table[code];
    if (entry.state != kUnasked) return entry;
    std::string converted;
    const char* in = character.data();
    size_t left = character.size();
    cd.Reset();
    if (cd.Convert(&in, &left, &converted) != 0) {
      entry.state = kNoForm;
    } else if (converted.size() <= character.size() && converted.size() <= entry.bytes.size()) {
      entry.state = kKnown;
      entry.length = static_cast<uint8_t>(converted.size());
      std::copy(converted.begin(), converted.end(), entry.bytes.begin());
    } else {
      entry.state = kUncached;
    }
    cd.Reset();
    return entry;
  }

  std::vector<Entry> m_table;  // by code point, filled as characters are met
};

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
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const size_t n = bytes.size();
  size_t start = 0;  // the stretch since the last byte that needed a change
  for (size_t i = 0; i < n; ++i) {
    const unsigned char b = p[i];
    if (b != 0 && !text::IsSjisLeadByte(b)) continue;
    if (b != 0 && i + 1 < n && IsSjisTrail(p[i + 1])) {
      ++i;
      continue;
    }
    out.append(bytes.substr(start, i - start));
    if (b != 0) out.append(kGeta);
    start = i + 1;
  }
  out.append(bytes.substr(start));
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
  if (!Utf8ToCp932Converter().Ok()) return std::string(kGeta);
  thread_local CUtf8ToCp932 converter;
  return DropNuls(converter.Convert(utf8));
}

std::string Cp932ToUtf8(std::string_view cp932) {
  text::CIconv& cd = Cp932ToUtf8Converter();
  if (!cd.Ok()) return std::string(kUtf8Geta);
  auto skip = [](const unsigned char* p, size_t left) {
    return text::IsSjisLeadByte(p[0]) && left >= 2 ? size_t{2} : size_t{1};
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
  text::CIconv cd("UTF-8", IconvName(name).c_str());
  if (!cd.Ok()) return UnlabelledToCp932(bytes);  // a charset iconv does not know
  return Utf8ToCp932(Convert(cd, bytes, kUtf8Geta, OneByte));
}

std::string ToUtf8(std::string_view bytes, std::string_view charset) {
  const std::string name = NormalName(charset);
  const Family family = FamilyOf(name);
  if (family == Family::kUtf8 || (family == Family::kUnlabelled && !HasJisEscape(bytes) && IsUtf8(bytes))) {
    if (IsUtf8(bytes)) return DropNuls(std::string(bytes));
  }
  if (family == Family::kOther) {
    text::CIconv cd("UTF-8", IconvName(name).c_str());
    if (cd.Ok()) return DropNuls(Convert(cd, bytes, kUtf8Geta, OneByte));
  }
  return Cp932ToUtf8(ToCp932(bytes, charset));
}

std::string SanitizeCp932(std::string_view cp932) { return SjisAsIs(cp932); }

std::string_view CutCp932(std::string_view text, size_t limit) {
  if (text.size() <= limit) return text;
  return text.substr(0, text::SjisFitLength(text, limit));
}

}  // namespace mime
