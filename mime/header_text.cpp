// The encoded-word scanner and the B and Q decoders of header values.
#include "mime/header_text.h"

#include "jcode/jis_codec.h"
#include "mime/charset.h"

namespace mime {
namespace {

struct EncodedWord {
  std::string_view charset;
  char encoding = 0;       // 'B' or 'Q'
  std::string_view text;   // between the third "?" and "?="
  size_t length = 0;       // of the whole word, "=?" through "?="
};

char Upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }
bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// The encoded word that starts at `at`, when one does.
bool WordAt(std::string_view value, size_t at, EncodedWord* word) {
  if (value.compare(at, 2, "=?") != 0) return false;
  const size_t mark = value.find('?', at + 2);
  if (mark == std::string_view::npos || mark == at + 2 || mark + 2 >= value.size() || value[mark + 2] != '?') {
    return false;
  }
  const char encoding = Upper(value[mark + 1]);
  if (encoding != 'B' && encoding != 'Q') return false;
  const size_t end = value.find("?=", mark + 3);
  if (end == std::string_view::npos) return false;
  const std::string_view charset = value.substr(at + 2, mark - at - 2);
  for (char c : charset) {
    if (IsSpace(c)) return false;
  }
  word->charset = charset;
  word->encoding = encoding;
  word->text = value.substr(mark + 3, end - mark - 3);
  word->length = end + 2 - at;
  return true;
}

int Base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Characters outside the alphabet (padding, stray blanks) are passed over; the bits of
// an incomplete last group that make whole bytes are kept.
void AppendBase64(std::string_view text, std::string* out) {
  unsigned bits = 0;
  int count = 0;
  for (char c : text) {
    const int v = Base64Value(c);
    if (v < 0) continue;
    bits = (bits << 6) | static_cast<unsigned>(v);
    count += 6;
    if (count >= 8) {
      count -= 8;
      out->push_back(static_cast<char>((bits >> count) & 0xFF));
    }
  }
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void AppendQ(std::string_view text, std::string* out) {
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '_') {
      out->push_back(' ');
    } else if (c == '=' && i + 2 < text.size() && HexValue(text[i + 1]) >= 0 && HexValue(text[i + 2]) >= 0) {
      out->push_back(static_cast<char>(HexValue(text[i + 1]) * 16 + HexValue(text[i + 2])));
      i += 2;
    } else {
      out->push_back(c);
    }
  }
}

bool IsJisCharset(std::string_view charset) {
  std::string name;
  for (char c : charset.substr(0, 11)) name.push_back(Upper(c));
  return name == "ISO-2022-JP";
}

// Collects the decoded bytes of adjacent words of one charset and converts them at once;
// ISO-2022-JP words share one codec over the whole value, so a run left open by one word
// goes on in the next.
class Decoder {
 public:
  void Word(const EncodedWord& word) {
    if (!m_pending.empty() && !SameCharset(word.charset)) Flush();
    m_charset = word.charset;
    if (word.encoding == 'B') {
      AppendBase64(word.text, &m_pending);
    } else {
      AppendQ(word.text, &m_pending);
    }
  }
  void Text(std::string_view text) {
    Flush();
    if (text.find('\x1b') != std::string_view::npos) {
      m_jis.JisToSjisRead(text.data(), text.size(), &m_out);
    } else {
      m_out += UnlabelledToCp932(text);
    }
  }
  std::string Finish() {
    Flush();
    m_jis.JisToSjisEnd(&m_out);
    return std::move(m_out);
  }

 private:
  bool SameCharset(std::string_view charset) const {
    if (charset.size() != m_charset.size()) return false;
    for (size_t i = 0; i < charset.size(); ++i) {
      if (Upper(charset[i]) != Upper(m_charset[i])) return false;
    }
    return true;
  }
  void Flush() {
    if (m_pending.empty()) return;
    if (IsJisCharset(m_charset)) {
      m_jis.JisToSjisRead(m_pending.data(), m_pending.size(), &m_out);
    } else {
      m_out += ToCp932(m_pending, m_charset);
    }
    m_pending.clear();
  }

  CJisCodec m_jis;
  std::string_view m_charset;
  std::string m_pending;
  std::string m_out;
};

}  // namespace

std::string DecodeHeaderText(std::string_view value) {
  Decoder decoder;
  size_t textStart = 0;
  size_t lastWordEnd = std::string_view::npos;  // end of the word before the text, if any
  for (size_t at = value.find("=?"); at != std::string_view::npos; at = value.find("=?", at + 1)) {
    EncodedWord word;
    if (at < textStart || !WordAt(value, at, &word)) continue;
    std::string_view between = value.substr(textStart, at - textStart);
    const bool onlySpace = between.find_first_not_of(" \t\r\n") == std::string_view::npos;
    if (!(lastWordEnd == textStart && onlySpace)) decoder.Text(between);
    decoder.Word(word);
    textStart = at + word.length;
    lastWordEnd = textStart;
    at = textStart - 1;
  }
  decoder.Text(value.substr(textStart));
  return SanitizeCp932(decoder.Finish());
}

}  // namespace mime
