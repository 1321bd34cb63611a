// GetHeader and ParseDate: one field of the header that the last TOP read, unfolded and
// decoded to Shift_JIS (see mime/header_text.h); the Date field as local calendar time.
#include <strings.h>

#include <cstring>
#include <ctime>
#include <string>
#include <string_view>

#include "mime/charset.h"
#include "mime/header_text.h"
#include "mime/mail_date.h"
#include "pop3/pop3_client.h"
#include "text/store_tm.h"

namespace {

char g_headerValue[kHeaderValueMax];  // result of GetHeader without a buffer of its own

// Copies the value starting at `value` into out (room: size), joining continuation lines
// with one blank and dropping CRs; stops at a line end that no blank or tab follows.
// A value longer than size - 1 bytes is cut there. Returns the length written.
size_t Unfold(const char* value, char* out, size_t size) {
  size_t n = 0;
  for (const char* p = value; *p && n + 1 < size; ++p) {
    if (*p == '\r') continue;
    if (*p == '\n') {
      if (p[1] != ' ' && p[1] != '\t') break;
      while (p[1] == ' ' || p[1] == '\t') ++p;
      out[n++] = ' ';
      continue;
    }
    out[n++] = *p;
  }
  out[n] = '\0';
  return n;
}

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// Where the value of field `name` begins: after the colon of the first line whose field
// name equals it without regard to case (blanks before the colon allowed), or null.
const char* FindField(const char* text, std::string_view name) {
  for (const char* line = text; *line; ) {
    if (strncasecmp(line, name.data(), name.size()) == 0) {
      const char* p = line + name.size();
      while (IsBlank(*p)) ++p;
      if (*p == ':') return p + 1;
    }
    const char* next = std::strchr(line, '\n');
    if (!next) break;
    line = next + 1;
    if (*line == '\r' || *line == '\n') break;  // the blank line ends the header
  }
  return nullptr;
}

}  // namespace

const char* CPop3Client::GetHeader(const char* name, char* out) {
  // The name as callers write it ("Subject: "): the colon and what follows are not part
  // of the field name.
  std::string_view field(name);
  field = field.substr(0, field.find(':'));
  const char* value = FindField(m_strHeader.c_str(), field);
  if (!value) return "";
  while (IsBlank(*value)) ++value;

  char unfolded[kHeaderValueMax];
  Unfold(value, unfolded, sizeof unfolded);
  std::string_view text(unfolded);
  const size_t first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) return "";
  text.remove_prefix(first);
  text.remove_suffix(text.size() - 1 - text.find_last_not_of(" \t"));

  const std::string decoded = mime::DecodeHeaderText(text);
  const std::string_view cut = mime::CutCp932(decoded, kHeaderValueMax - 1);
  char* result = out ? out : g_headerValue;
  std::memcpy(result, cut.data(), cut.size());
  result[cut.size()] = '\0';
  return result;
}

StoreTm* CPop3Client::ParseDate(StoreTm* tm) {
  const char* value = GetHeader("Date: ", nullptr);
  int64_t seconds = 0;
  const bool read = *value && mime::ParseMailDate(value, &seconds);
  *tm = text::LocalStoreTm(read ? seconds : static_cast<int64_t>(std::time(nullptr)));
  return read ? tm : nullptr;
}
