// Day numbers by the days-from-civil algorithm.
#include "storelib/calendar.h"

#include "store/store.h"

namespace storelib {

int64_t DaysFromCivil(int64_t year, int64_t month, int64_t day) {
  // Years run from March here, so the leap day comes last, and January and February belong to the
  // year before.
  year -= month <= 2;
  const int64_t era = (year >= 0 ? year : year - 399) / 400;
  const int64_t yearOfEra = year - era * 400;                                   // [0, 399]
  // Days before the month, counted from March: April gives (153 * 1 + 2) / 5 = 31.
  const int64_t dayOfYear = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;  // [0, 365]
  const int64_t dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
  return era * 146097 + dayOfEra - 719468;
}

}  // namespace storelib

int StoreDayNumber(const StoreTm* when) {
  if (!when) return 0;
  // Months outside 0-11 carry into the year, as mktime would.
  int64_t month = when->tm_mon;
  int64_t year = 1900 + static_cast<int64_t>(when->tm_year) + month / 12;
  month %= 12;
  // Division truncates toward zero, so tm_mon -1 arrives here as month -1 with the year unchanged;
  // it becomes 11, December of the year before.
  if (month < 0) {
    month += 12;
    year -= 1;
  }
  return static_cast<int>(storelib::DaysFromCivil(year, month + 1, when->tm_mday));
}
