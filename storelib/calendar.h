// Calendar arithmetic for the store: day numbers of civil dates.
#pragma once

#include <cstdint>

#include "store/records.h"

namespace storelib {

// Days from 1970-01-01 to the given proleptic Gregorian date (month 1-12; a day outside
// the month counts on from its first day).
int64_t DaysFromCivil(int64_t year, int64_t month, int64_t day);

}  // namespace storelib
