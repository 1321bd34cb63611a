// Fuzz target: ParseDate. Byte 0 picks the form of the rest:
//   0: the value of a Date field that opens the header;
//   1: the whole header text;
//   2: numbers from which a well-formed Date line is written (weekday or not, two- or
//      four-digit year, month in any case, seconds and zone or not, blanks doubled, the
//      field first or further down), whose fields must come back exactly.
// In every form: the result is null exactly when GetHeader finds no Date value, the time
// is zeroed first, the fields never read stay 0, and the month is always 0-11.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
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
  const int day = 1 + Take(data, size, 1) % 31;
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

  *expected = StoreTm{};
  expected->tm_mday = day;
  expected->tm_mon = month;
  expected->tm_hour = hour;
  expected->tm_min = minute;
  const int written = (options & 0x04) ? year % 100 : year;
  expected->tm_year = written > 1900 ? written - 1900 : (written < 90 ? written + 100 : written);
  return header;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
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
  Require(result == (hasValue ? &tm : nullptr));
  Require(tm.tm_sec == 0 && tm.tm_wday == 0 && tm.tm_yday == 0 && tm.tm_isdst == 0);
  Require(tm.tm_mon >= 0 && tm.tm_mon <= 11);
  // Hours and minutes come from two characters each.
  Require(tm.tm_hour >= -9 && tm.tm_hour <= 99);
  Require(tm.tm_min >= -9 && tm.tm_min <= 99);
  if (!hasValue) {
    const StoreTm zero{};
    Require(std::memcmp(&tm, &zero, sizeof tm) == 0);
  }
  if (form == 2) Require(result != nullptr && std::memcmp(&tm, &expected, sizeof tm) == 0);
  return 0;
}
