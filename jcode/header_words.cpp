// Encoded words, unstructured header text and folding for outgoing header fields.
#include "jcode/header_words.h"

#include <iconv.h>

#include <cerrno>
#include <string>

#include "jcode/base64_codec.h"
#include "jcode/jis_codec.h"
#include "text/cp932.h"
#include "text/sjis.h"

namespace {

// White space between words; CR and LF count too (a value given whole, not yet unfolded).
constexpr std::string_view kRunOpen = "\x1b$B";
constexpr std::string_view kRunClose = "\x1b(B";

bool EndsWith(const std::string& text, std::string_view end) {
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// The bytes one word of `charset` carries: as many as base64 characters fit beside
// "=?charset?B?" and "?=" in a word of kWordLength.
size_t PayloadBytes(MailCharset charset) {
  const size_t overhead = 2 + std::char_traits<char>::length(MailCharsetName(charset)) + 3 + 2;
  return (kWordLength - overhead) / 4 * 3;
}

std::string Word(std::string_view bytes, MailCharset charset) {
  std::string word = "=?";
  word += MailCharsetName(charset);
  word += "?B?";
  std::string base64(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  CBase64Codec::EncodeBase64(bytes.data(), bytes.size(), base64.data());
  base64.resize(base64.size() - 1);
  word += base64;
  word += "?=";
  return word;
}

// A chunk of Shift_JIS text in the charset of the words, grown one character at a time:
// a whole ISO-2022-JP text (it starts and ends in ASCII), or UTF-8.
class ChunkEncoder {
 public:
  explicit ChunkEncoder(MailCharset charset) : m_charset(charset) {}
  // The encoding of `chunk`, which is the chunk of `encoded` with `added` after it.
  std::string Longer(std::string_view chunk, const std::string& encoded, std::string_view added) {
    if (m_charset == MailCharset::kIso2022Jp) {
      if (encoded.empty()) return m_jis.SjisToJis(std::string(chunk).c_str());
      // The added character's own text, joined to the chunk's: a run that would close and
      // open again at the join goes on instead.
      std::string longer = encoded;
      std::string tail = m_jis.SjisToJis(std::string(added).c_str());
      if (EndsWith(longer, kRunClose) && tail.compare(0, 3, kRunOpen) == 0) {
        longer.resize(longer.size() - 3);
        tail.erase(0, 3);
      }
      return longer + tail;
    }
    std::string longer = encoded;
    for (size_t at = 0; at < added.size();) {  // a kana and its mark are two characters
      const size_t n = text::IsSjisLeadByte(added[at]) && at + 1 < added.size() ? 2 : 1;
      if (!text::SjisCharToUtf8(added.substr(at, n), &longer)) longer += text::SjisToUtf8(added.substr(at, n));
      at += n;
    }
    return longer;
  }

 private:
  MailCharset m_charset;
  CJisCodec m_jis;
};

}  // namespace

bool NeedsEncodedWord(std::string_view word) {
  for (size_t i = 0; i < word.size(); ++i) {
    const auto b = static_cast<unsigned char>(word[i]);
    if (b < 0x20 || b >= 0x7F) return true;
    if (b == '=' && i + 1 < word.size() && word[i + 1] == '?') return true;
  }
  return false;
}

std::vector<std::string> EncodedWords(std::string_view sjis, MailCharset charset) {
  std::vector<std::string> words;
  const size_t room = PayloadBytes(charset);
  ChunkEncoder encoder(charset);
  size_t start = 0;
  while (start < sjis.size()) {
    // Take characters while the chunk's encoding still fits one word; the first always.
    size_t end = start + SjisCharLength(sjis, start);
    std::string bytes = encoder.Longer(sjis.substr(start, end - start), "", sjis.substr(start, end - start));
    while (end < sjis.size()) {
      const size_t next = end + SjisCharLength(sjis, end);
      std::string longer = encoder.Longer(sjis.substr(start, next - start), bytes, sjis.substr(end, next - end));
      if (longer.size() > room) break;
      bytes = std::move(longer);
      end = next;
    }
    words.push_back(Word(bytes, charset));
    start = end;
  }
  return words;
}

void AppendEncodedPhrase(std::string_view sjis, MailCharset charset, std::string_view space,
                         HeaderPieces* out) {
  bool first = true;
  for (std::string& word : EncodedWords(sjis, charset)) {
    out->push_back({first ? std::string(space) : std::string(" "), std::move(word)});
    first = false;
  }
}

void AppendUnstructured(std::string_view sjis, MailCharset charset, HeaderPieces* out) {
  // Words and the white space before each; a double-byte character is never split (no
  // trail byte is a blank, so a plain byte scan finds the word boundaries).
  struct Span {
    std::string_view space, word;
  };
  std::vector<Span> spans;
  for (size_t at = 0; at < sjis.size();) {
    size_t wordStart = at;
    while (wordStart < sjis.size() && IsBlank(sjis[wordStart])) ++wordStart;
    size_t wordEnd = wordStart;
    while (wordEnd < sjis.size() && !IsBlank(sjis[wordEnd])) wordEnd += SjisCharLength(sjis, wordEnd);
    spans.push_back({sjis.substr(at, wordStart - at), sjis.substr(wordStart, wordEnd - wordStart)});
    at = wordEnd;
  }
  for (size_t i = 0; i < spans.size();) {
    if (!NeedsEncodedWord(spans[i].word)) {
      out->push_back({std::string(spans[i].space), std::string(spans[i].word)});
      ++i;
      continue;
    }
    // A run of words that need encoding, with the white space between them.
    size_t last = i;
    while (last + 1 < spans.size() && NeedsEncodedWord(spans[last + 1].word)) ++last;
    const char* begin = spans[i].word.data();
    const char* end = spans[last].word.data() + spans[last].word.size();
    AppendEncodedPhrase(std::string_view(begin, static_cast<size_t>(end - begin)), charset, spans[i].space, out);
    i = last + 1;
  }
}

std::string JoinPieces(const HeaderPieces& pieces) {
  std::string value;
  for (const HeaderPiece& piece : pieces) {
    value += piece.space;
    value += piece.text;
  }
  return value;
}

bool AppendFoldedField(std::string_view name, const HeaderPieces& pieces, size_t maxLine,
                       std::string* out) {
  std::string field(name);
  field += ": ";
  size_t column = field.size();
  size_t longest = column;
  bool lineHasPiece = false;
  for (const HeaderPiece& piece : pieces) {
    const size_t width = piece.space.size() + piece.text.size();
    if (lineHasPiece && !piece.space.empty() && !piece.text.empty() && column + width > kFoldColumn) {
      field += "\r\n";
      column = 0;
    }
    field += piece.space;
    field += piece.text;
    column += width;
    lineHasPiece = lineHasPiece || !piece.text.empty();
    if (column > longest) longest = column;
  }
  if (longest > maxLine) return false;
  out->append(field);
  out->append("\r\n");
  return true;
}
