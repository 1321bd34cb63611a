// Composition of one outgoing mail: recipients, header block and DATA stream (see
// mail_compose.h for what the wire is promised). Pure: no socket, no store call.
#include "smtp/mail_compose.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "jcode/base64_codec.h"
#include "jcode/header_words.h"
#include "jcode/jis_codec.h"
#include "jcode/mail_charset.h"
#include "text/cp932.h"
#include "smtp/address.h"
#include "text/sjis.h"
#include "smtp/smtp_protocol.h"
#include "text/sjis.h"

namespace {

constexpr char kEsc = 0x1b;
constexpr size_t kEscLength = 3;

bool IsLead(char byte) { return text::IsSjisLeadByte(byte); }

// A stored field as text: up to its NUL, never past the field's end.
template <size_t N>
std::string_view FieldText(const char (&field)[N]) {
  return std::string_view(field, strnlen(field, N));
}

bool IsListSeparator(char c) { return c == '\r' || c == '\n' || c == '\t'; }

// Appends "name: value\r\n" unchanged; false when the line would be longer than the
// wire allows.
bool AppendHeaderLine(std::string* header, std::string_view name, std::string_view value) {
  if (name.size() + 2 + value.size() > kMaxWireLine) return false;
  header->append(name);
  header->append(": ");
  header->append(value);
  header->append("\r\n");
  return true;
}

bool AppendAddressField(std::string* header, std::string_view name, std::string_view entry,
                        MailCharset charset) {
  HeaderPieces pieces;
  AppendAddressEntry(entry, charset, &pieces);
  return AppendFoldedField(name, pieces, kMaxWireLine, header);
}

bool AppendSubjectField(std::string* header, std::string_view subject, MailCharset charset) {
  HeaderPieces pieces;
  AppendUnstructured(subject, charset, &pieces);
  return AppendFoldedField(smtp::kFieldSubject, pieces, kMaxWireLine, header);
}

// Each entry of an address list (entries separated by runs of CR, LF and TAB).
template <typename Visit>
void ForEachEntry(std::string_view list, Visit visit) {
  while (!list.empty()) {
    size_t start = 0;
    while (start < list.size() && IsListSeparator(list[start])) ++start;
    size_t end = start;
    while (end < list.size() && !IsListSeparator(list[end])) ++end;
    if (end > start) visit(list.substr(start, end - start));
    list.remove_prefix(end);
  }
}

// True when every text a reader sees fits ISO-2022-JP.
bool RecordFitsIso2022Jp(const MessageRecord& record, std::string_view from) {
  bool fits = ::FitsIso2022Jp(FieldText(record.subject)) && ::FitsIso2022Jp(from) &&
              ::FitsIso2022Jp(FieldText(record.body));
  for (std::string_view list : {FieldText(record.to), FieldText(record.cc)}) {
    ForEachEntry(list, [&](std::string_view entry) { fits = fits && ::FitsIso2022Jp(entry); });
  }
  return fits;
}

// UTF-8 text as a base64 body: CR LF line ends, lines of 76 characters.
void AppendBase64Body(std::string_view utf8, std::string* out) {
  std::string canonical;
  canonical.reserve(utf8.size() + utf8.size() / 16);
  for (size_t at = 0; at < utf8.size(); ++at) {
    const char c = utf8[at];
    if (c == '\r' || c == '\n') {
      if (c == '\r' && at + 1 < utf8.size() && utf8[at + 1] == '\n') ++at;
      canonical += "\r\n";
    } else {
      canonical += c;
    }
  }
  constexpr size_t kLineBytes = 57;  // 76 base64 characters
  char line[4 * kLineBytes / 3 + 1];
  for (size_t at = 0; at < canonical.size(); at += kLineBytes) {
    const size_t n = std::min(kLineBytes, canonical.size() - at);
    CBase64Codec::EncodeBase64(canonical.data() + at, n, line);
    out->append(line);
    out->append("\r\n");
  }
}

constexpr const char* kDayNames[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char* kMonthNames[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                       "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

bool IsAtext(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::strchr("!#$%&'*+-/=?^_`{|}~", c) != nullptr && c != '\0';
}

bool IsDotAtomText(std::string_view text) {
  if (text.empty() || text.front() == '.' || text.back() == '.') return false;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '.') {
      if (text[i + 1] == '.') return false;
    } else if (!IsAtext(text[i])) {
      return false;
    }
  }
  return true;
}

bool IsDomainLiteral(std::string_view text) {
  if (text.size() < 2 || text.front() != '[' || text.back() != ']') return false;
  for (char c : text.substr(1, text.size() - 2)) {
    if (c < 33 || c > 126 || c == '[' || c == ']' || c == '\\') return false;
  }
  return true;
}

// One unit of body text that must not be split: an escape sequence, a two-byte character
// inside an ISO-2022-JP run, a UTF-8 character, or a single byte.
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
  // A UTF-8 character stays whole: its lead byte and the continuation bytes after it.
  const auto lead = static_cast<unsigned char>(text[at]);
  if (lead >= 0xC0) {
    const size_t want = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
    size_t length = 1;
    while (length < want && at + length < text.size() &&
           (static_cast<unsigned char>(text[at + length]) & 0xC0) == 0x80) {
      ++length;
    }
    return {length, JisUnit::kByte};
  }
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
  int count = 0;
  *error = ComposeError::kNone;
  ForEachEntry(list, [&](std::string_view text) {
    const std::string entry(text);
    if (*error != ComposeError::kNone || FindCharSjis(entry.c_str(), '@') == nullptr) return;
    char address[kAddressBufferSize];
    if (entry.size() >= sizeof address) {
      *error = ComposeError::kEntryTooLong;
    } else if (name != nullptr && !AppendAddressField(&mail->header, name, entry, mail->charset)) {
      *error = ComposeError::kHeaderLineTooLong;
    } else if (const char* found = ExtractAddressInto(entry.c_str(), address, sizeof address)) {
      mail->recipients.emplace_back(found);
      ++count;
    }
  });
  return *error == ComposeError::kNone ? count : -1;
}

void AppendWireBody(std::string_view text, std::string* out) {
  out->reserve(out->size() + text.size() + text.size() / 32 + 16);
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
      if (inRun) out->append(smtp::kEscAscii);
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

  // The unit walk without output: where the run state stands after text[at, end).
  auto walkState = [&](size_t at, size_t end) {
    while (at < end) {
      if (!inRun) {
        // Outside a run only an escape sequence changes the state.
        const void* esc = std::memchr(text.data() + at, kEsc, end - at);
        if (esc == nullptr) return;
        at = static_cast<size_t>(static_cast<const char*>(esc) - text.data());
      } else {
        // Inside one, pairs up to an escape at a unit's start (a last odd byte is one unit).
        while (at < end && text[at] != kEsc) at += at + 1 < end ? 2 : 1;
        if (at >= end) return;
      }
      JisUnit unit = NextUnit(text, at, inRun);
      if (unit.kind == JisUnit::kPair && at + 1 >= end) unit = {1, JisUnit::kByte};
      if (unit.kind == JisUnit::kEnterRun) {
        inRun = true;
        reopen = text.substr(at, unit.length);
      } else if (unit.kind == JisUnit::kLeaveRun) {
        inRun = false;
      }
      at += unit.length;
    }
  };

  size_t at = 0;
  size_t end = 0;  // where the line that holds `at` ends (its CR or LF, or the text's end)
  while (at < text.size()) {
    // The rest of a line that fits with room for a full stop and a closing escape can take
    // no break: it goes out whole, as the unit by unit walk below would put it.
    if (at >= end) {
      end = at;
      while (end < text.size() && text[end] != '\r' && text[end] != '\n') ++end;
    }
    if (end > at && column + 1 + (end - at) + kEscLength <= kMaxWireLine) {
      if (column == 0 && text[at] == '.') {
        out->push_back('.');
        ++column;
      }
      out->append(text.substr(at, end - at));
      column += end - at;
      walkState(at, end);
      at = end;
      continue;
    }
    char c = text[at];
    if (c == '\r' || c == '\n') {
      at += (c == '\r' && at + 1 < text.size() && text[at + 1] == '\n') ? 2 : 1;
      // A line ends outside a run; a run still open goes on on the next line.
      if (inRun) out->append(smtp::kEscAscii);
      out->append("\r\n");
      column = 0;
      if (inRun) {
        out->append(reopen);
        column = reopen.size();
      }
      continue;
    }
    JisUnit unit = NextUnit(text, at, inRun);
    if (unit.kind == JisUnit::kPair && (text[at + 1] == '\r' || text[at + 1] == '\n')) {
      unit = {1, JisUnit::kByte};  // never split a line end off as half a pair
    }
    std::string_view bytes = text.substr(at, unit.length);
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

std::string FormatMailDate(std::time_t when) {
  std::tm local{};
  localtime_r(&when, &local);
  const long offset = local.tm_gmtoff / 60;
  const long zone = std::labs(offset);
  char text[64];
  std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d %c%02ld%02ld",
                kDayNames[local.tm_wday % 7], local.tm_mday, kMonthNames[local.tm_mon % 12],
                local.tm_year + 1900, local.tm_hour, local.tm_min, local.tm_sec,
                offset < 0 ? '-' : '+', zone / 60, zone % 60);
  return text;
}

bool IsValidMessageId(std::string_view id) {
  if (id.size() < 5 || id.front() != '<' || id.back() != '>') return false;
  std::string_view inner = id.substr(1, id.size() - 2);
  const size_t at = inner.find('@');
  if (at == std::string_view::npos) return false;
  std::string_view left = inner.substr(0, at), right = inner.substr(at + 1);
  return IsDotAtomText(left) && (IsDotAtomText(right) || IsDomainLiteral(right));
}

ComposeError ComposeMail(const MessageRecord& record, const char* from, const char* sender,
                         const ComposeOptions& options, ComposedMail* out) {
  *out = ComposedMail{};
  ComposeError error = ComposeError::kNone;
  auto fail = [&](ComposeError why) {
    *out = ComposedMail{};
    return why;
  };
  const std::string fromText = HeaderSafeText(from != nullptr ? std::string_view(from) : std::string_view(sender));
  const std::string subject = HeaderSafeText(FieldText(record.subject));
  const MailCharset charset = RecordFitsIso2022Jp(record, fromText) ? MailCharset::kIso2022Jp : MailCharset::kUtf8;
  out->charset = charset;
  out->eightBit = charset == MailCharset::kUtf8 && options.eightBitMime;

  std::string to(FieldText(record.to)), cc(FieldText(record.cc)), bcc(FieldText(record.bcc));
  if (AddRecipients(out, to.c_str(), smtp::kFieldTo, &error) < 0) return fail(error);
  if (AddRecipients(out, cc.c_str(), smtp::kFieldCc, &error) < 0) return fail(error);
  if (AddRecipients(out, bcc.c_str(), nullptr, &error) < 0) return fail(error);

  std::string& header = out->header;
  if (!AppendSubjectField(&header, subject, charset) ||
      !AppendAddressField(&header, smtp::kFieldFrom, fromText, charset)) {
    return fail(ComposeError::kHeaderLineTooLong);
  }
  AppendHeaderLine(&header, smtp::kFieldDate, FormatMailDate(options.date != 0 ? options.date : std::time(nullptr)));
  std::string messageId = HeaderSafeText(FieldText(record.messageId));
  if (!messageId.empty() && (!AppendHeaderLine(&header, smtp::kFieldMessageId, messageId) ||
                             !AppendHeaderLine(&header, smtp::kFieldOvaneId, messageId))) {
    return fail(ComposeError::kHeaderLineTooLong);
  }
  header.append(smtp::kHdrMailer);
  header.append(charset == MailCharset::kIso2022Jp ? smtp::kHdrIso2022Jp
                : out->eightBit                   ? smtp::kHdrUtf8EightBit
                                                  : smtp::kHdrUtf8Base64);
  header.append(smtp::kHdrEnd);

  const std::string_view body = FieldText(record.body);
  out->data.reserve(header.size() + body.size() * 2 + 16);
  out->data = header;
  if (charset == MailCharset::kIso2022Jp) {
    CJisCodec codec;
    AppendWireBody(codec.SjisToJis(std::string(body).c_str()), &out->data);
  } else if (out->eightBit) {
    AppendWireBody(text::SjisToUtf8(body), &out->data);
  } else {
    AppendBase64Body(text::SjisToUtf8(body), &out->data);
  }
  // The last line of the body ends before the end-of-data line, never twice.
  if (out->data.size() < 2 || out->data.compare(out->data.size() - 2, 2, "\r\n") != 0) out->data.append("\r\n");
  out->data.append(smtp::kEndOfDataLine);
  return ComposeError::kNone;
}
