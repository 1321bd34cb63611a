// GetHeader and ParseDate: one field of the header that the last TOP read, unfolded,
// decoded and in Shift_JIS; the Date field as calendar fields (the sender's clock time).
#include <strings.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "jcode/base64_codec.h"
#include "jcode/jis_codec.h"
#include "pop3/pop3_client.h"
#include "text/decimal.h"
#include "text/sjis.h"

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

// A Date field's number, as int: what does not fit keeps its low 32 bits.
int DecimalAt(const char* text) { return static_cast<int>(text::DecimalPrefix(text)); }

}  // namespace

const char* CPop3Client::GetHeader(const char* name, char* out) {
  const char* text = m_strHeader.c_str();
  const size_t nameLength = std::strlen(name);
  const char* value = nullptr;
  if (strncasecmp(text, name, nameLength) == 0) {
    value = text + nameLength;
  } else {
    std::string needle = std::string("\n") + name;
    const char* hit = FindNoCase(text, needle.c_str());
    if (hit) value = hit + needle.size();
  }
  if (!value) return "";

  char unfolded[kHeaderValueMax];
  if (Unfold(value, unfolded, sizeof unfolded) == 0) return "";
  char decoded[kHeaderValueMax];
  DecodeWords(unfolded, decoded);
  // The conversion may need two bytes more than its input; cut the result afterwards.
  char converted[kHeaderValueMax + 2];
  CJisCodec codec;
  codec.JisToSjis(decoded, converted, 0);
  text::SjisCut(converted, kHeaderValueMax - 1);
  char* result = out ? out : g_headerValue;
  std::memcpy(result, converted, std::strlen(converted) + 1);
  return result;
}

StoreTm* CPop3Client::ParseDate(StoreTm* tm) {
  *tm = StoreTm{};
  const char* value = GetHeader("Date: ", nullptr);
  if (!*value) return nullptr;
  char copy[256];
  std::strncpy(copy, value, sizeof copy - 1);
  copy[sizeof copy - 1] = '\0';

  // The first token ends at a comma or blank, every later one at a blank.
  const char* tokens[5] = {};
  char* save = nullptr;
  int count = 0;
  for (char* t = strtok_r(copy, ", ", &save); t && count < 5; t = strtok_r(nullptr, " ", &save)) {
    tokens[count++] = t;
  }
  if (count < 4) return tm;
  const char *day, *month, *year, *time;
  if (IsMonthName(tokens[2])) {
    day = tokens[1], month = tokens[2], year = tokens[3], time = tokens[4];
  } else if (IsMonthName(tokens[1])) {
    day = tokens[0], month = tokens[1], year = tokens[2], time = tokens[3];
  } else {
    return tm;
  }
  int y = DecimalAt(year);
  tm->tm_year = y > 1900 ? y - 1900 : (y < 90 ? y + 100 : y);
  tm->tm_mon = MonthNumber(month) - 1;
  tm->tm_mday = DecimalAt(day);
  if (time) {
    char hours[3] = {time[0], time[0] ? time[1] : '\0', '\0'};
    tm->tm_hour = DecimalAt(hours);
    if (std::strlen(time) >= 4) {
      char minutes[3] = {time[3], time[4], '\0'};
      tm->tm_min = DecimalAt(minutes);
    }
  }
  return tm;
}
