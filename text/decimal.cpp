// Decimal parsing.
#include "text/decimal.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>

namespace text {

// Reads a leading decimal number in long long, then either rejects or clamps what int cannot hold.
long long DecimalPrefix(const char* text) { return std::strtoll(text, nullptr, 10); }

bool IntDecimal(const char* text, int* value) {
  // strtoll sets ERANGE on overflow but never clears errno.
  errno = 0;
  const long long number = DecimalPrefix(text);
  if (errno == ERANGE || number > INT_MAX || number < INT_MIN) return false;
  *value = static_cast<int>(number);
  return true;
}

int ClampedDecimal(const char* text) {
  return static_cast<int>(std::clamp<long long>(DecimalPrefix(text), INT_MIN, INT_MAX));
}

}  // namespace text
