// Decimal parsing.
#include "text/decimal.h"

#include <algorithm>
#include <climits>
#include <cstdlib>

namespace text {

long long DecimalPrefix(const char* text) { return std::strtoll(text, nullptr, 10); }

int ClampedDecimal(const char* text) {
  return static_cast<int>(std::clamp<long long>(DecimalPrefix(text), INT_MIN, INT_MAX));
}

}  // namespace text
