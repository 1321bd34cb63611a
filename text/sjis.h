// Shift_JIS character boundaries: which bytes lead a double-byte character, and how far a
// text may be cut without leaving a lead byte apart from its trail byte.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>

namespace text {

namespace detail {
constexpr std::array<bool, 256> MakeSjisLeadTable() {
  std::array<bool, 256> table{};
  for (int b = 0x81; b <= 0x9F; ++b) table[b] = true;
  for (int b = 0xE0; b <= 0xFC; ++b) table[b] = true;
  return table;
}
inline constexpr std::array<bool, 256> kSjisLead = MakeSjisLeadTable();
}  // namespace detail

// True for a Shift_JIS (code page 932) lead byte: 0x81-0x9F and 0xE0-0xFC.
constexpr bool IsSjisLeadByte(unsigned char byte) { return detail::kSjisLead[byte]; }
constexpr bool IsSjisLeadByte(char byte) { return IsSjisLeadByte(static_cast<unsigned char>(byte)); }

// Length of the longest prefix of `text` of at most `limit` bytes that ends on a character
// boundary. A lead byte that is the last byte of `text` counts as a character of its own.
size_t SjisFitLength(std::string_view text, size_t limit);

// Ends the NUL-terminated `text` after at most `limit` bytes, on a character boundary (a
// lead byte followed by the NUL counts as a character of its own).
void SjisCut(char* text, size_t limit);

}  // namespace text
