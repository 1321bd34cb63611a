// Fuzz target: ParseDate. Byte 0 picks the form of the rest:
//   0: the value of a Date field that opens the header;
//   1: the whole header text;
//   2: numbers from which a well-formed Date line is written (weekday or not, two- or
//      four-digit year, month in any case, seconds and zone or not, blanks doubled, the
//      field first or further down), whose moment must come back exactly.
// In every form: the result is the time when it is set from a Date value and null when
// the time of storing stands in for a missing or unreadable one; either way every field
// is in its calendar range. The target runs in UTC, so local time is UTC.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "pop3/pop3_client.h"

namespace {

constexpr const char* kMonths[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                     "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
constexpr const char* kWeekdays[7] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};

void Require(bool condition) {
  if (!condition) std::abort();
}

uint8_t Take(const uint8_t* data, size_t size, size_t index) { return index < size ? data[index] : 0; }

// A Date line written from the input's numbers, and the fields it must give.
std::string WellFormedHeader(const uint8_t* data, size_t size, StoreTm* expected) {
  const uint8_t options = Take(data, size, 0);
  const int day = 1 + Take(data, size, 1) % 28;  // a day every month has
  const int month = Take(data, size, 2) % 12;
  const int hour = Take(data, size, 3) % 24;
  const int minute = Take(data, size, 4) % 60;
  const int second = Take(data, size, 5) % 60;
  const int year = 1950 + Take(data, size, 6) % 100;

  std::string name = kMonths[month];
  if (options & 0x01) name = {static_cast<char>(name[0] | 0x20), static_cast<char>(name[1] & ~0x20), name[2]};
  const char* blank = (options & 0x02) ? "  " : " ";
  char yearText[8];
  if (options & 0x04) {
    std::snprintf(yearText, sizeof yearText, "%02d", year % 100);
  } else {
    std::snprintf(yearText, sizeof yearText, "%d", year);
  }
  char timeText[16];
  if (options & 0x08) {
    std::snprintf(timeText, sizeof timeText, "%02d:%02d", hour, minute);
  } else {
    std::snprintf(timeText, sizeof timeText, "%02d:%02d:%02d +0900", hour, minute, second);
  }
  std::string value;
  if (options & 0x10) value = std::string(kWeekdays[Take(data, size, 7) % 7]) + ",";
  value += (value.empty() ? "" : blank) + std::to_string(day) + blank + name + blank + yearText + blank + timeText;

  std::string header = "Date: " + value + "\r\n";
  if (options & 0x20) header = "Subject: x\r\nReceived: by host; " + value + "\r\n" + header;
  header += "\r\n";

  // A two-digit year is 2000-2049 below 50, else 1900-1999; +0900 is nine hours ahead.
  std::tm fields{};
  fields.tm_year = ((options & 0x04) ? (year % 100 < 50 ? 2000 : 1900) + year % 100 : year) - 1900;
  fields.tm_mon = month;
  fields.tm_mday = day;
  fields.tm_hour = hour;
  fields.tm_min = minute;
  fields.tm_sec = (options & 0x08) ? 0 : second;
  std::time_t moment = timegm(&fields);
  if (!(options & 0x08)) moment -= 9 * 3600;
  std::tm local{};
  gmtime_r(&moment, &local);
  *expected = StoreTm{local.tm_sec, local.tm_min, local.tm_hour, local.tm_mday, local.tm_mon,
                      local.tm_year, local.tm_wday, local.tm_yday, 0};
  return header;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  static const bool utc = [] { return setenv("TZ", "UTC", 1) == 0 && (tzset(), true); }();
  Require(utc);
  static CPop3Client client;
  const char* rest = reinterpret_cast<const char*>(data + 1);
  const int form = data[0] % 3;
  StoreTm expected{};
  if (form == 0) {
    client.m_strHeader = "Date: ";
    client.m_strHeader.append(rest, size - 1);
  } else if (form == 1) {
    client.m_strHeader.assign(rest, size - 1);
  } else {
    client.m_strHeader = WellFormedHeader(data + 1, size - 1, &expected);
  }
  const bool hasValue = *client.GetHeader("Date: ", nullptr) != '\0';

  StoreTm tm;
  std::memset(&tm, 0xA5, sizeof tm);  // left from an earlier message
  const StoreTm* result = client.ParseDate(&tm);
  Require(result == nullptr || (hasValue && result == &tm));
  Require(tm.tm_year >= 0 && tm.tm_year <= 9999 - 1900 + 1);
  Require(tm.tm_mon >= 0 && tm.tm_mon <= 11 && tm.tm_mday >= 1 && tm.tm_mday <= 31);
  Require(tm.tm_hour >= 0 && tm.tm_hour <= 23 && tm.tm_min >= 0 && tm.tm_min <= 59);
  Require(tm.tm_sec >= 0 && tm.tm_sec <= 60 && tm.tm_isdst == 0);
  if (form == 2) Require(result != nullptr && std::memcmp(&tm, &expected, sizeof tm) == 0);
  return 0;
}
