// The outgoing charset decision: which Shift_JIS texts JIS X 0208 and ASCII can carry.
#include "jcode/mail_charset.h"

#include "jcode/jis_codec.h"

namespace {

struct CellRange {
  int first, last;
};

// The assigned cells (1-94) of JIS X 0208 rows 1-8, 47 and 84; rows 16-83 are full
// otherwise, and rows 9-15 and 85-94 empty.
bool IsAssignedCell(int row, int cell) {
  static constexpr CellRange kRow2[] = {{1, 14}, {26, 33}, {42, 48}, {60, 74}, {82, 89}, {94, 94}};
  static constexpr CellRange kRow3[] = {{16, 25}, {33, 58}, {65, 90}};
  static constexpr CellRange kRow6[] = {{1, 24}, {33, 56}};
  static constexpr CellRange kRow7[] = {{1, 33}, {49, 81}};
  auto within = [cell](auto& ranges) {
    for (const CellRange& r : ranges) {
      if (cell >= r.first && cell <= r.last) return true;
    }
    return false;
  };
  if (cell < 1 || cell > 94) return false;
  switch (row) {
    case 1: return true;
    case 2: return within(kRow2);
    case 3: return within(kRow3);
    case 4: return cell <= 83;
    case 5: return cell <= 86;
    case 6: return within(kRow6);
    case 7: return within(kRow7);
    case 8: return cell <= 32;
    case 47: return cell <= 51;
    case 84: return cell <= 6;
    default: return row >= 16 && row <= 83;
  }
}

bool IsValidTrail(unsigned char trail) { return trail >= 0x40 && trail <= 0xFC && trail != 0x7F; }

// The common characters without the tables: leads 0x89-0x97, 0x99-0x9F and 0xE0-0xE9 are
// rows 17-46 and 49-82, which are full (0x98 holds row 47), with any valid trail byte; lead
// 0x81 with a trail below 0x9F is row 1 (full), 0x82 with 0x9F-0xF1 row 4 cells 1-83
// (hiragana), 0x83 with 0x40-0x96 row 5 cells 1-86 (katakana).
bool IsCommonPair(unsigned char lead, unsigned char trail) {
  if (!IsValidTrail(trail)) return false;
  if ((lead >= 0x89 && lead <= 0x9F && lead != 0x98) || (lead >= 0xE0 && lead <= 0xE9)) return true;
  switch (lead) {
    case 0x81: return trail < 0x9F;
    case 0x82: return trail >= 0x9F && trail <= 0xF1;
    case 0x83: return trail <= 0x96;
    default: return false;
  }
}

}  // namespace

const char* MailCharsetName(MailCharset charset) {
  return charset == MailCharset::kIso2022Jp ? "ISO-2022-JP" : "UTF-8";
}

bool IsJisX0208Char(unsigned char lead, unsigned char trail) {
  if (IsCommonPair(lead, trail)) return true;
  if (!CJisCodec::IsSjisLeadByte(lead) || !IsValidTrail(trail)) return false;
  char jis[2];
  CJisCodec::SjisPairToJis(jis, lead, trail);
  return IsAssignedCell(static_cast<unsigned char>(jis[0]) - 0x20, static_cast<unsigned char>(jis[1]) - 0x20);
}

size_t SjisCharLength(std::string_view sjis, size_t at) {
  const auto b = static_cast<unsigned char>(sjis[at]);
  if (CJisCodec::IsSjisLeadByte(b)) return at + 1 < sjis.size() ? 2 : 1;
  if (b >= 0xA1 && b <= 0xDF && at + 1 < sjis.size()) {
    const char pair[3] = {sjis[at], sjis[at + 1], '\0'};
    return static_cast<size_t>(CJisCodec::HalfWidthKanaLength(pair));
  }
  return 1;
}

bool FitsIso2022Jp(std::string_view sjis) {
  for (size_t at = 0; at < sjis.size();) {
    const auto b = static_cast<unsigned char>(sjis[at]);
    if (b < 0x80) {
      if (b == 0x1B || b == 0x0E || b == 0x0F) return false;  // would read as ISO 2022 controls
      ++at;
    } else if (b >= 0xA1 && b <= 0xDF) {
      ++at;
    } else if (at + 1 < sjis.size() && IsJisX0208Char(b, static_cast<unsigned char>(sjis[at + 1]))) {
      at += 2;
    } else {
      return false;
    }
  }
  return true;
}
