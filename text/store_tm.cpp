// StoreTm from std::tm.
#include "text/store_tm.h"

namespace text {

// Copies calendar fields by position, so tm_mon still counts from 0 and tm_year from 1900.
StoreTm ToStoreTm(const std::tm& tm) {
  return StoreTm{tm.tm_sec,  tm.tm_min,  tm.tm_hour, tm.tm_mday, tm.tm_mon,
                 tm.tm_year, tm.tm_wday, tm.tm_yday, tm.tm_isdst};
}

StoreTm LocalStoreTm(int64_t secondsSinceEpoch) {
  const std::time_t when = static_cast<std::time_t>(secondsSinceEpoch);
  std::tm local{};
  // The _r form fills this local buffer, not shared static storage.
  localtime_r(&when, &local);
  return ToStoreTm(local);
}

}  // namespace text
