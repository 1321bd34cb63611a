// Fuzz target: ParseDate over any Date value. With the first input byte even the rest is
// the value of a Date field that opens the header; odd, the rest is the whole header
// text. The result is null exactly when GetHeader finds no Date value; the time is zeroed
// first in every case, the fields never read stay 0, and the month is always 0-11.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "pop3/pop3_client.h"

namespace {

void Require(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  static CPop3Client client;
  const char* rest = reinterpret_cast<const char*>(data + 1);
  if (data[0] % 2 == 0) {
    client.m_strHeader = "Date: ";
    client.m_strHeader.append(rest, size - 1);
  } else {
    client.m_strHeader.assign(rest, size - 1);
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
  return 0;
}
