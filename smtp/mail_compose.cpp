// Composition of one outgoing mail: recipients, header block and DATA stream (see
// mail_compose.h for what the wire is promised). Pure: no socket, no store call.
#include "smtp/mail_compose.h"

#include <cstring>
#include <memory>

#include "jcode/base64_codec.h"
#include "jcode/jis_codec.h"
#include "smtp/address.h"
#include "smtp/smtp_protocol.h"

namespace {

constexpr char kEsc = 0x1b;
constexpr size_t kEscLength = 3;

bool IsLead(char byte) { return CJisCodec::IsSjisLeadByte(static_cast<unsigned char>(byte)) != 0; }

// A stored field as text: up to its NUL, never past the field's end.
template <size_t N>
std::string_view FieldText(const char (&field)[N]) {
  return std::string_view(field, strnlen(field, N));
}

bool IsListSeparator(char c) { return c == '\r' || c == '\n' || c == '\t'; }

// Appends "name: value\r\n"; false when the line would be longer than the wire allows.
bool AppendHeaderLine(std::string* header, std::string_view name, std::string_view value) {
  if (name.size() + 2 + value.size() > kMaxWireLine) return false;
  header->append(name);
  header->append(": ");
  header->append(value);
  header->append("\r\n");
  return true;
}

// The header-safe text of a stored value, encoded for a header line.
std::string EncodedValue(std::string_view stored) {
  return EncodeHeaderValue(HeaderSafeText(stored).c_str());
}

// One unit of ISO-2022-JP text that must not be split: an escape sequence, a two-byte
// character inside a run, or a single byte.
struct JisUnit {
  size_t length;
  enum Kind { kByte, kEnterRun, kLeaveRun, kPair } kind;
};

JisUnit NextUnit(std::string_view text, size_t at, bool inRun) {
  if (text[at] == kEsc && at + 2 < text.size()) {
    char a = text[at + 1], b = text[at + 2];
    if (a == '$' && (b == 'B' || b == '@')) return {kEscLength, JisUnit::kEnterRun};
    if (a == '(' && (b == 'B' || b == 'J')) return {kEscLength, JisUnit::kLeaveRun};
  }
  if (inRun && at + 1 < text.size()) return {2, JisUnit::kPair};
  return {1, JisUnit::kByte};
}

}  // namespace

const char* FindCharSjis(const char* text, int ch) {
  for (const char* p = text; *p != '\0';) {
    if (static_cast<unsigned char>(*p) == static_cast<unsigned char>(ch)) return p;
    if (IsLead(*p)) {
      if (p[1] == '\0') return nullptr;
      p += 2;
    } else {
      ++p;
    }
  }
  return nullptr;
}

std::string HeaderSafeText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool inBreak = false;
  for (char c : text) {
    if (c == '\r' || c == '\n') {
      if (!inBreak) out.push_back(' ');
      inBreak = true;
    } else {
      out.push_back(c);
      inBreak = false;
    }
  }
  return out;
}

int AddRecipients(ComposedMail* mail, const char* list, const char* name, ComposeError* error) {
  std::string_view rest(list);
  int count = 0;
  while (!rest.empty()) {
    size_t start = 0;
    while (start < rest.size() && IsListSeparator(rest[start])) ++start;
    size_t end = start;
    while (end < rest.size() && !IsListSeparator(rest[end])) ++end;
    std::string entry(rest.substr(start, end - start));
    rest.remove_prefix(end);
    if (entry.empty() || FindCharSjis(entry.c_str(), '@') == nullptr) continue;

    char address[kAddressBufferSize];
    if (entry.size() >= sizeof address) {
      *error = ComposeError::kEntryTooLong;
      return -1;
    }
    if (name != nullptr && !AppendHeaderLine(&mail->header, name, EncodedValue(entry))) {
      *error = ComposeError::kHeaderLineTooLong;
      return -1;
    }
    if (const char* found = ExtractAddressInto(entry.c_str(), address, sizeof address)) {
      mail->recipients.emplace_back(found);
      ++count;
    }
  }
  return count;
}

void AppendWireBody(std::string_view jis, std::string* out) {
  out->reserve(out->size() + jis.size() + jis.size() / 32 + 16);
  bool inRun = false;
  std::string_view reopen = smtp::kEscTwoByte;  // the designation that opened the run
  size_t column = 0;                            // bytes on the current wire line

  // Writes one unit, breaking the line first when it would not fit; a break inside a run
  // closes the run before CR LF and reopens it after.
  auto put = [&](std::string_view unit, JisUnit::Kind kind) {
    // Room for the escape that closes a run, which must still fit on this line.
    const bool runAfter = kind == JisUnit::kEnterRun || (inRun && kind != JisUnit::kLeaveRun);
    const size_t reserve = runAfter ? kEscLength : 0;
    size_t stuffing = (column == 0 && unit[0] == '.') ? 1 : 0;
    if (column > 0 && column + stuffing + unit.size() + reserve > kMaxWireLine) {
      if (inRun) out->append(smtp::kEscOneByte);
      out->append("\r\n");
      column = 0;
      if (inRun) {
        out->append(reopen);
        column = reopen.size();
      }
      stuffing = (column == 0 && unit[0] == '.') ? 1 : 0;
    }
    if (stuffing) out->push_back('.');
    out->append(unit);
    column += stuffing + unit.size();
  };

  size_t at = 0;
  while (at < jis.size()) {
    char c = jis[at];
    if (c == '\r' || c == '\n') {
      at += (c == '\r' && at + 1 < jis.size() && jis[at + 1] == '\n') ? 2 : 1;
      // A line ends outside a run; a run still open goes on on the next line.
      if (inRun) out->append(smtp::kEscOneByte);
      out->append("\r\n");
      column = 0;
      if (inRun) {
        out->append(reopen);
        column = reopen.size();
      }
      continue;
    }
    JisUnit unit = NextUnit(jis, at, inRun);
    if (unit.kind == JisUnit::kPair && (jis[at + 1] == '\r' || jis[at + 1] == '\n')) {
      unit = {1, JisUnit::kByte};  // never split a line end off as half a pair
    }
    std::string_view bytes = jis.substr(at, unit.length);
    put(bytes, unit.kind);
    if (unit.kind == JisUnit::kEnterRun) {
      inRun = true;
      reopen = bytes;
    } else if (unit.kind == JisUnit::kLeaveRun) {
      inRun = false;
    }
    at += unit.length;
  }
}

ComposeError ComposeMail(const MessageRecord& record, const char* from, const char* sender,
                         ComposedMail* out) {
  *out = ComposedMail{};
  ComposeError error = ComposeError::kNone;
  auto fail = [&](ComposeError why) {
    *out = ComposedMail{};
    return why;
  };
  std::string to(FieldText(record.to)), cc(FieldText(record.cc)), bcc(FieldText(record.bcc));
  if (AddRecipients(out, to.c_str(), smtp::kFieldTo, &error) < 0) return fail(error);
  if (AddRecipients(out, cc.c_str(), smtp::kFieldCc, &error) < 0) return fail(error);
  if (AddRecipients(out, bcc.c_str(), nullptr, &error) < 0) return fail(error);

  std::string& header = out->header;
  std::string_view fromText = from != nullptr ? std::string_view(from) : std::string_view(sender);
  if (!AppendHeaderLine(&header, smtp::kFieldSubject, EncodedValue(FieldText(record.subject))) ||
      !AppendHeaderLine(&header, smtp::kFieldFrom, EncodedValue(fromText))) {
    return fail(ComposeError::kHeaderLineTooLong);
  }
  std::string messageId = HeaderSafeText(FieldText(record.messageId));
  if (!messageId.empty() && (!AppendHeaderLine(&header, smtp::kFieldMessageId, messageId) ||
                             !AppendHeaderLine(&header, smtp::kFieldOvaneId, messageId))) {
    return fail(ComposeError::kHeaderLineTooLong);
  }
  header.append(smtp::kHdrFixed);

  std::string body(FieldText(record.body));
  CJisCodec codec;
  const char* jis = codec.SjisToJis(body.c_str(), 0);
  out->data.reserve(header.size() + body.size() * 2 + 16);
  out->data = header;
  AppendWireBody(jis, &out->data);
  out->data.append(smtp::kEndOfData);
  return ComposeError::kNone;
}
