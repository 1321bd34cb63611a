// Finding the mail address in an address text (a sender or one recipient entry), the
// way the store's address lists are written: "Name" <addr>, Name <addr>, addr (comment),
// or a bare address. Shift_JIS aware: a double-byte character is never taken apart.
#pragma once

#include <cstddef>

// Room of an address buffer; texts of this length or longer are not looked at.
inline constexpr size_t kAddressBufferSize = 512;

// Copies `text` into `buffer` (`size` bytes) and returns the address inside the copy:
// - the text after the first "<" outside a quoted name, up to the first ">" after it
//   (or to the end), whatever came before it;
// - else everything from the first byte that is not a space, not inside a double-quoted
//   name and not part of a double-byte character, to the end (a comment included).
// Only the space counts as a blank. Null when the scan finds no start, or when the text
// does not fit the buffer (nothing is cut).
const char* ExtractAddressInto(const char* text, char* buffer, size_t size);
