// Address extraction over a bounded copy of the text (see address.h).
#include "smtp/address.h"

#include <cstddef>
#include <cstring>
#include <string>

#include "text/sjis.h"

namespace {
bool IsLead(char byte) { return text::IsSjisLeadByte(byte); }
}  // namespace

const char* ExtractAddressInto(const char* text, char* buffer, size_t size) {
  size_t length = strnlen(text, size);
  if (length >= size) return nullptr;
  std::memcpy(buffer, text, length + 1);

  char* result = nullptr;
  char* p = buffer;
  while (*p != '\0') {
    if (IsLead(*p)) {
      if (p[1] == '\0') break;
      p += 2;
    } else if (*p == '"') {
      ++p;
      while (*p != '\0' && *p != '"') p += (IsLead(*p) && p[1] != '\0') ? 2 : 1;
      if (*p == '\0') break;  // unclosed quote: runs to the end
      ++p;
    } else if (*p == '<') {
      result = p + 1;
      if (char* close = std::strchr(result, '>')) *close = '\0';
      break;
    } else if (*p == ' ') {
      ++p;
    } else {
      if (result == nullptr) result = p;
      ++p;
    }
  }
  return result;
}

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

std::string_view Trimmed(std::string_view text) {
  while (!text.empty() && IsBlank(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsBlank(text.back())) text.remove_suffix(1);
  return text;
}

// Where the structure of an address text is: positions outside quoted strings, comments
// and angle brackets, stepping over double-byte characters and backslash escapes.
class AddressScanner {
 public:
  explicit AddressScanner(std::string_view text) : m_text(text) {}

  // The position of the first `ch` at the top level (outside quotes, comments and, unless
  // ch is "<", angle brackets) from `from`, or npos.
  size_t FindTopLevel(char ch, size_t from = 0) const {
    int depth = 0;  // comment nesting
    bool quoted = false, angle = false;
    for (size_t at = from; at < m_text.size();) {
      const char c = m_text[at];
      if (IsLead(c)) {
        at += 2;
        continue;
      }
      if (!quoted && depth == 0 && !angle && c == ch) return at;
      if (c == '\\') {
        at += 2;
        continue;
      }
      if (quoted) {
        quoted = c != '"';
      } else if (c == '"' && depth == 0) {
        quoted = true;
      } else if (c == '(') {
        ++depth;
      } else if (c == ')' && depth > 0) {
        --depth;
      } else if (depth == 0 && c == '<') {
        angle = true;
      } else if (depth == 0 && c == '>') {
        angle = false;
      }
      ++at;
    }
    return std::string_view::npos;
  }

 private:
  std::string_view m_text;
};

// A display-name phrase as the reader is to see it: quotes and the backslashes of quoted
// pairs dropped.
std::string PhraseText(std::string_view phrase) {
  std::string text;
  for (size_t at = 0; at < phrase.size(); ++at) {
    const char c = phrase[at];
    if (IsLead(c) && at + 1 < phrase.size()) {
      text += phrase.substr(at, 2);
      ++at;
    } else if (c == '\\' && at + 1 < phrase.size()) {
      text += phrase[++at];
    } else if (c != '"') {
      text += c;
    }
  }
  return text;
}

// ASCII text as pieces split at its blanks outside quoted strings, written as it stands.
void AppendPlain(std::string_view text, std::string_view space, HeaderPieces* out) {
  std::string pending(space);
  std::string word;
  bool quoted = false;
  auto flush = [&] {
    if (!word.empty()) out->push_back({pending, word});
    pending.clear();
    word.clear();
  };
  for (size_t at = 0; at < text.size(); ++at) {
    const char c = text[at];
    if (!quoted && IsBlank(c)) {
      if (!word.empty()) flush();
      pending += c;
      continue;
    }
    if (c == '\\' && at + 1 < text.size()) {
      word += c;
      word += text[++at];
      continue;
    }
    if (c == '"') quoted = !quoted;
    word += c;
  }
  flush();
}

// True when `text` is one comment: its "(" at the start is closed by its last byte.
bool IsOneComment(std::string_view text) {
  if (text.size() < 2 || text.front() != '(' || text.back() != ')') return false;
  int depth = 0;
  for (size_t at = 0; at < text.size(); ++at) {
    const char c = text[at];
    if (IsLead(c) || c == '\\') {
      ++at;
    } else if (c == '(') {
      ++depth;
    } else if (c == ')' && --depth == 0) {
      return at + 1 == text.size();
    }
  }
  return false;
}

// Text that is no usable mailbox, as unstructured text after `space`.
void AppendUnstructuredAfter(std::string_view text, MailCharset charset, std::string_view space,
                             HeaderPieces* out) {
  const size_t first = out->size();
  AppendUnstructured(text, charset, out);
  if (out->size() > first) (*out)[first].space = std::string(space);
}

// The text after an address: comments are encoded inside their parentheses; anything
// else is unstructured text.
void AppendTail(std::string_view tail, MailCharset charset, HeaderPieces* out) {
  std::string_view text = Trimmed(tail);
  if (text.empty()) return;
  if (!NeedsEncodedWord(text)) {
    AppendPlain(text, " ", out);
    return;
  }
  if (IsOneComment(text)) {
    const size_t first = out->size();
    AppendUnstructured(text.substr(1, text.size() - 2), charset, out);
    if (out->size() == first) out->push_back({" ", ""});
    (*out)[first].space = " ";
    (*out)[first].text.insert(0, "(");
    out->back().text += ")";
    return;
  }
  AppendUnstructuredAfter(text, charset, " ", out);
}

// The name part of a mailbox: as written when it can stand, else one encoded phrase.
void AppendPhrase(std::string_view phrase, MailCharset charset, std::string_view space, HeaderPieces* out) {
  if (!NeedsEncodedWord(phrase)) {
    AppendPlain(phrase, space, out);
  } else {
    AppendEncodedPhrase(PhraseText(phrase), charset, space, out);
  }
}

void AppendMailbox(std::string_view mailbox, MailCharset charset, std::string_view space, HeaderPieces* out) {
  if (!NeedsEncodedWord(mailbox)) {
    AppendPlain(mailbox, space, out);
    return;
  }
  AddressScanner scan(mailbox);
  if (size_t open = scan.FindTopLevel('<'); open != std::string_view::npos) {
    std::string_view phrase = Trimmed(mailbox.substr(0, open));
    size_t close = mailbox.find('>', open);
    close = close == std::string_view::npos ? mailbox.size() : close + 1;
    std::string_view angle = mailbox.substr(open, close - open);
    if (NeedsEncodedWord(angle)) {  // no address a reader could use: text, but 7-bit
      AppendUnstructuredAfter(mailbox, charset, space, out);
      return;
    }
    if (phrase.empty()) {
      out->push_back({std::string(space), std::string(angle)});
    } else {
      AppendPhrase(phrase, charset, space, out);
      out->push_back({" ", std::string(angle)});
    }
    AppendTail(mailbox.substr(close), charset, out);
    return;
  }
  // A bare address, perhaps with a name written before it and a comment after it.
  char buffer[kAddressBufferSize];
  const std::string copy(mailbox);
  const char* found = ExtractAddressInto(copy.c_str(), buffer, sizeof buffer);
  if (found == nullptr) {
    AppendUnstructuredAfter(mailbox, charset, space, out);
    return;
  }
  const size_t start = static_cast<size_t>(found - buffer);
  size_t end = start;
  while (end < mailbox.size() && !IsBlank(mailbox[end]) && mailbox[end] != '(') ++end;
  if (NeedsEncodedWord(mailbox.substr(start, end - start))) {
    AppendUnstructuredAfter(mailbox, charset, space, out);
    return;
  }
  std::string_view phrase = Trimmed(mailbox.substr(0, start));
  std::string address(mailbox.substr(start, end - start));
  if (phrase.empty()) {
    out->push_back({std::string(space), address});
  } else {
    AppendPhrase(phrase, charset, space, out);
    out->push_back({" ", "<" + address + ">"});
  }
  AppendTail(mailbox.substr(end), charset, out);
}

}  // namespace

void AppendAddressEntry(std::string_view entry, MailCharset charset, HeaderPieces* out) {
  if (!NeedsEncodedWord(entry)) {
    AppendPlain(entry, "", out);
    return;
  }
  AddressScanner scan(entry);
  std::string_view space;
  for (size_t at = 0;;) {
    const size_t comma = scan.FindTopLevel(',', at);
    std::string_view mailbox = entry.substr(at, comma == std::string_view::npos ? std::string_view::npos : comma - at);
    size_t lead = 0;
    while (lead < mailbox.size() && IsBlank(mailbox[lead])) ++lead;
    if (at > 0) space = mailbox.substr(0, lead).empty() ? std::string_view(" ") : mailbox.substr(0, lead);
    AppendMailbox(Trimmed(mailbox), charset, space, out);
    if (comma == std::string_view::npos) break;
    if (out->empty()) out->push_back({"", ""});
    out->back().text += ',';
    at = comma + 1;
  }
}
