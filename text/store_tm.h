// The records' broken-down calendar time (StoreTm) from the C library's.
#pragma once

#include <cstdint>
#include <ctime>

#include "store/records.h"

namespace text {

// The same nine fields.
StoreTm ToStoreTm(const std::tm& tm);

// Local time of `secondsSinceEpoch`.
StoreTm LocalStoreTm(int64_t secondsSinceEpoch);

}  // namespace text
