// Decimal numbers at the start of a text, as replies, values and dates carry them: blanks,
// an optional sign, digits. Without digits the value is 0.
#pragma once

namespace text {

// The number, saturated at the range of long long.
long long DecimalPrefix(const char* text);

// The number, clamped to the range of int.
int ClampedDecimal(const char* text);

// The number when it lies in the range of int; false (and `value` untouched) beyond it.
bool IntDecimal(const char* text, int* value);

}  // namespace text
