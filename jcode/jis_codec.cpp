// Shift_JIS <-> ISO-2022-JP conversion: the pair arithmetic, the half-width katakana
// table and the two single-pass converters. See jis_codec.h for the buffer rules.
#include "jcode/jis_codec.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>

#include "jcode/codec_alloc.h"
#include "text/sjis.h"

namespace {

constexpr unsigned char kEsc = 0x1B;

// ESC $ B opens a JIS X 0208 run; ESC ( B (which we write: the text ends in ASCII) and
// ESC ( J close it.
constexpr unsigned char kOpenRun[3] = {kEsc, '$', 'B'};
constexpr unsigned char kCloseRun[3] = {kEsc, '(', 'B'};

// The geta mark, written for a malformed pair whose arithmetic would give a zero byte.
constexpr unsigned char kSubstituteJis[2] = {0x22, 0x2E};
constexpr unsigned char kSubstituteSjis[2] = {0x81, 0xAC};

// Room kept free before each step of SjisToJis: its longest step (ESC $ B and a pair,
// 5 bytes) plus the closing ESC ( J and the NUL that may follow it.
constexpr size_t kStepRoom = 9;


// Half-width katakana 0xA1 + k -> the full-width character of entry k, as Shift_JIS.
// A voiced or semi-voiced mark after a kana that takes it combines with it (see
// CombinedKana); elsewhere the marks 0xDE and 0xDF become the spacing marks.
constexpr uint16_t kHalfWidthKatakana[63] = {
    0x8142, 0x8175, 0x8176, 0x8141, 0x8145, 0x8392, 0x8340,  // A1-A7 。「」、・ヲァ
    0x8342, 0x8344, 0x8346, 0x8348, 0x8383, 0x8385, 0x8387,  // A8-AE ィゥェォャュョ
    0x8362, 0x815B, 0x8341, 0x8343, 0x8345, 0x8347, 0x8349,  // AF-B5 ッーアイウエオ
    0x834A, 0x834C, 0x834E, 0x8350, 0x8352, 0x8354, 0x8356,  // B6-BC カキクケコサシ
    0x8358, 0x835A, 0x835C, 0x835E, 0x8360, 0x8363, 0x8365,  // BD-C3 スセソタチツテ
    0x8367, 0x8369, 0x836A, 0x836B, 0x836C, 0x836D, 0x836E,  // C4-CA トナニヌネノハ
    0x8371, 0x8374, 0x8377, 0x837A, 0x837D, 0x837E, 0x8380,  // CB-D1 ヒフヘホマミム
    0x8381, 0x8382, 0x8384, 0x8386, 0x8388, 0x8389, 0x838A,  // D2-D8 メモヤユヨラリ
    0x838B, 0x838C, 0x838D, 0x838F, 0x8393, 0x814A, 0x814B,  // D9-DF ルレロワン゛゜
};

// Shift_JIS pair -> JIS X 0208, one byte at a time (low 8 bits of the arithmetic).
constexpr unsigned LeadBase(unsigned lead) { return lead <= 0x9F ? 0x71 : 0xB1; }
constexpr unsigned char JisFirstFor(unsigned lead, unsigned trail) {
  return static_cast<unsigned char>((2 * (lead - LeadBase(lead)) + 1 + (trail >= 0x9F ? 1 : 0)) & 0xFF);
}
constexpr unsigned char JisSecondFor(unsigned trail) {
  if (trail >= 0x9F) return static_cast<unsigned char>(trail - 0x7E);
  if (trail >= 0x7F) trail -= 1;
  return static_cast<unsigned char>((trail - 0x1F) & 0xFF);
}

// The same arithmetic as tables for the SjisToJis loop, where the trail byte's range
// would otherwise be a branch taken at random: the first byte before the trail's carry,
// the carry, and the second byte.
struct JisByteTables {
  unsigned char firstForLead[256];
  unsigned char carryForTrail[256];
  unsigned char secondForTrail[256];
};
constexpr JisByteTables MakeJisByteTables() {
  JisByteTables t{};
  for (unsigned b = 0; b < 256; ++b) {
    t.firstForLead[b] = JisFirstFor(b, 0);
    t.carryForTrail[b] = b >= 0x9F ? 1 : 0;
    t.secondForTrail[b] = JisSecondFor(b);
  }
  return t;
}
constexpr JisByteTables kJisBytes = MakeJisByteTables();

// Only trail 0x1F gives a zero byte (the second); the substitution mark stands for it.
inline char* PutJisPair(char* out, unsigned char lead, unsigned char trail) {
  if (trail == 0x1F) {
    out[0] = static_cast<char>(kSubstituteJis[0]);
    out[1] = static_cast<char>(kSubstituteJis[1]);
  } else {
    out[0] = static_cast<char>(kJisBytes.firstForLead[lead] + kJisBytes.carryForTrail[trail]);
    out[1] = static_cast<char>(kJisBytes.secondForTrail[trail]);
  }
  return out + 2;
}

// JIS X 0208 pair -> Shift_JIS, one byte at a time (low 8 bits of the arithmetic).
constexpr unsigned char SjisLeadFor(unsigned first) {
  unsigned s1 = static_cast<unsigned>(((static_cast<int>(first) - 0x21) >> 1) + 0x81);
  if (s1 > 0x9F) s1 += 0x40;
  return static_cast<unsigned char>(s1 & 0xFF);
}
constexpr unsigned char SjisTrailFor(unsigned first, unsigned second) {
  unsigned s2;
  if (first & 1) {
    s2 = second + 0x1Fu;
    if (s2 >= 0x7F) s2 += 1;
  } else {
    s2 = second + 0x7Eu;
  }
  return static_cast<unsigned char>(s2 & 0xFF);
}

// The same arithmetic as one table for the JisToSjis loop: the two Shift_JIS bytes of
// every pair, in output order, with the substitution mark where a byte would be zero.
// 128 KB, built once on first use (too many steps for a compile-time constant).
struct SjisPairTable {
  unsigned char pair[256 * 256][2];
};
SjisPairTable MakeSjisPairTable() {
  SjisPairTable table{};
  for (unsigned first = 0; first < 256; ++first) {
    for (unsigned second = 0; second < 256; ++second) {
      unsigned char* entry = table.pair[first << 8 | second];
      entry[0] = SjisLeadFor(first);
      entry[1] = SjisTrailFor(first, second);
      if (entry[0] == 0 || entry[1] == 0) {
        entry[0] = kSubstituteSjis[0];
        entry[1] = kSubstituteSjis[1];
      }
    }
  }
  return table;
}
const SjisPairTable& SjisPairs() {
  static const SjisPairTable table = MakeSjisPairTable();
  return table;
}

inline char* PutSjisPair(char* out, const SjisPairTable& pairs, unsigned char first, unsigned char second) {
  std::memcpy(out, pairs.pair[first << 8 | second], 2);
  return out + 2;
}

inline bool IsHalfWidthKatakana(unsigned char b) { return b >= 0xA1 && b <= 0xDF; }

constexpr unsigned char kVoicedMark = 0xDE;      // ﾞ
constexpr unsigned char kSemiVoicedMark = 0xDF;  // ﾟ

// The full-width Shift_JIS code of half-width kana `kana` followed by `mark`, combined
// (ｶﾞ -> ガ, ﾊﾟ -> パ, ｳﾞ -> ヴ), or 0 when the two do not combine.
uint16_t CombinedKana(unsigned char kana, unsigned char mark) {
  const bool kaToTo = kana >= 0xB6 && kana <= 0xC4;  // ｶ-ﾄ: voiced is the next code
  const bool haToHo = kana >= 0xCA && kana <= 0xCE;  // ﾊ-ﾎ: voiced +1, semi-voiced +2
  if (mark == kVoicedMark) {
    if (kana == 0xB3) return 0x8394;  // ヴ
    if (kaToTo || haToHo) return static_cast<uint16_t>(kHalfWidthKatakana[kana - 0xA1] + 1);
  } else if (mark == kSemiVoicedMark && haToHo) {
    return static_cast<uint16_t>(kHalfWidthKatakana[kana - 0xA1] + 2);
  }
  return 0;
}

inline char* Put3(char* out, const unsigned char (&seq)[3]) {
  out[0] = static_cast<char>(seq[0]);
  out[1] = static_cast<char>(seq[1]);
  out[2] = static_cast<char>(seq[2]);
  return out + 3;
}

}  // namespace

CJisCodec::~CJisCodec() { jcode::FreeBytes(m_pOut); }

int CJisCodec::IsSjisLeadByte(int byte) { return text::IsSjisLeadByte(static_cast<unsigned char>(byte & 0xFF)) ? 1 : 0; }

char* CJisCodec::SjisPairToJis(char* out, unsigned char lead, unsigned char trail) {
  out[0] = static_cast<char>(JisFirstFor(lead, trail));
  out[1] = static_cast<char>(JisSecondFor(trail));
  return out + 2;
}

char* CJisCodec::JisPairToSjis(char* out, unsigned char first, unsigned char second) {
  out[0] = static_cast<char>(SjisLeadFor(first));
  out[1] = static_cast<char>(SjisTrailFor(first, second));
  return out + 2;
}

int CJisCodec::HalfWidthKanaLength(const char* text) {
  const auto* in = reinterpret_cast<const unsigned char*>(text);
  if (!IsHalfWidthKatakana(in[0])) return 0;
  return CombinedKana(in[0], in[1]) != 0 ? 2 : 1;
}

char* CJisCodec::SjisToJis(const char* text) {
  const auto* in = reinterpret_cast<const unsigned char*>(text);
  size_t length = std::strlen(text);

  // Ordinary text fits in twice its length; the worst case (4.5 bytes per byte) grows.
  // The previous buffer is freed only at the end, so `text` may be the last result.
  size_t size = 2 * length + 4096;
  char* buffer = jcode::AllocBytes(size);
  char* out = buffer;
  bool inRun = false;

  for (unsigned char b; (b = *in) != 0;) {
    if (static_cast<size_t>(buffer + size - out) < kStepRoom) {
      size_t used = static_cast<size_t>(out - buffer);
      size *= 2;
      buffer = jcode::GrowBytes(buffer, size);
      out = buffer + used;
    }
    if (text::IsSjisLeadByte(b)) {
      unsigned char trail = in[1];
      if (trail == 0) break;  // a lone lead byte at the end is dropped
      if (!inRun) {
        out = Put3(out, kOpenRun);
        inRun = true;
      }
      out = PutJisPair(out, b, trail);
      in += 2;
    } else if (IsHalfWidthKatakana(b)) {
      if (!inRun) {
        out = Put3(out, kOpenRun);
        inRun = true;
      }
      uint16_t full = CombinedKana(b, in[1]);
      in += full != 0 ? 2 : 1;
      if (full == 0) full = kHalfWidthKatakana[b - 0xA1];
      out = PutJisPair(out, static_cast<unsigned char>(full >> 8), static_cast<unsigned char>(full & 0xFF));
    } else {
      // Single bytes, line ends included, stand outside a run.
      if (inRun) {
        out = Put3(out, kCloseRun);
        inRun = false;
      }
      *out++ = static_cast<char>(b);
      in += 1;
    }
  }
  if (inRun) out = Put3(out, kCloseRun);
  *out = '\0';
  m_bInRun = 0;

  jcode::FreeBytes(m_pOut);
  m_pOut = buffer;
  return m_pOut;
}

namespace {

// Bytes that stop the plain-copy and pair loops of the decoder: they may change its mode.
constexpr unsigned char kShiftOut = 0x0E;
constexpr unsigned char kShiftIn = 0x0F;
constexpr std::array<unsigned char, 256> MakeDecodeStops() {
  std::array<unsigned char, 256> table{};
  for (unsigned char b : {kEsc, kShiftOut, kShiftIn, static_cast<unsigned char>('\r'),
                          static_cast<unsigned char>('\n'), static_cast<unsigned char>(0)}) {
    table[b] = 1;
  }
  return table;
}
constexpr std::array<unsigned char, 256> kDecodeStop = MakeDecodeStops();

inline bool IsLineEnd(unsigned char b) { return b == '\r' || b == '\n'; }
// JIS X 0201 katakana 0x21-0x5F is the Shift_JIS half-width kana 0xA1-0xDF.
inline bool IsKanaCode(unsigned char b) { return b >= 0x21 && b <= 0x5F; }

}  // namespace

size_t CJisCodec::DecodeJis(const unsigned char* in, size_t length, bool final, char*& out) {
  const SjisPairTable& pairs = SjisPairs();
  const unsigned char* p = in;
  const unsigned char* const end = in + length;
  while (p < end) {
    // The stretch up to the next byte that may change the mode, in the current mode.
    if (m_bInRun) {
      while (end - p >= 2 && !kDecodeStop[p[0]] && !IsLineEnd(p[1]) && p[1] != 0) {
        out = PutSjisPair(out, pairs, p[0], p[1]);
        p += 2;
      }
    } else if (m_nKanaMode == 0) {
      while (p < end && !kDecodeStop[*p]) *out++ = static_cast<char>(*p++);
    }
    if (p == end) break;

    const unsigned char b = *p;
    if (b == kEsc) {
      if (end - p < 3 && !final) break;  // the rest of the sequence comes with the next read
      if (end - p >= 3) {
        const unsigned char set = p[2];
        if (p[1] == '$' && (set == 'B' || set == '@')) {
          m_bInRun = 1;
          m_nKanaMode &= ~kKanaEscape;
          p += 3;
          continue;
        }
        if (p[1] == '(' && (set == 'B' || set == 'J' || set == 'I')) {
          m_bInRun = 0;
          m_nKanaMode = (m_nKanaMode & ~kKanaEscape) | (set == 'I' ? kKanaEscape : 0);
          p += 3;
          continue;
        }
      }
      // Any other ESC is an ordinary byte of the current mode.
    }
    if (b == 0) {  // never written: it would end the text
      ++p;
    } else if (IsLineEnd(b)) {  // a line end closes every run and shift, and is kept
      m_bInRun = 0;
      m_nKanaMode = 0;
      *out++ = static_cast<char>(b);
      ++p;
    } else if (b == kShiftOut || b == kShiftIn) {
      m_bInRun = 0;
      m_nKanaMode = b == kShiftOut ? (m_nKanaMode | kKanaShift) : (m_nKanaMode & ~kKanaShift);
      ++p;
    } else if (m_bInRun) {
      if (end - p < 2) {
        if (!final) break;  // the second byte comes with the next read
        out = PutSjisPair(out, pairs, b, 0);  // a lone byte at the end pairs with 0
        ++p;
      } else if (IsLineEnd(p[1]) || p[1] == 0) {
        std::memcpy(out, kSubstituteSjis, 2);  // half a pair before a line end
        out += 2;
        ++p;
      } else {
        out = PutSjisPair(out, pairs, b, p[1]);
        p += 2;
      }
    } else {
      *out++ = static_cast<char>(m_nKanaMode && IsKanaCode(b) ? b + 0x80 : b);
      ++p;
    }
  }
  return static_cast<size_t>(p - in);
}

char* CJisCodec::JisToSjis(const char* text, char* out, int reset) {
  if (reset) {
    m_bInRun = 0;
    m_nKanaMode = 0;
  }
  const size_t length = std::strlen(text);
  char* fresh = nullptr;
  size_t freshSize = 0;
  if (!out) {
    // The result is never longer than the input plus a pair completed by 0 and the NUL.
    freshSize = length + 2;
    fresh = jcode::AllocBytes(freshSize);
    out = fresh;
  }
  DecodeJis(reinterpret_cast<const unsigned char*>(text), length, true, out);
  *out = '\0';

  if (fresh) {
    jcode::FreeBytes(m_pOut);
    m_pOut = fresh;
  }
  return out;
}

void CJisCodec::JisToSjisRead(const char* data, size_t length, std::string* out) {
  const size_t held = std::strlen(m_szHeld);
  const size_t start = out->size();
  out->resize(start + held + length + 2);
  char* o = out->data() + start;
  if (held) {
    // The held bytes and as much of the new read as completes them.
    char joined[sizeof m_szHeld + 2] = {};
    const size_t more = std::min(length, sizeof joined - held);
    std::memcpy(joined, m_szHeld, held);
    std::memcpy(joined + held, data, more);
    m_szHeld[0] = '\0';
    const size_t used = DecodeJis(reinterpret_cast<const unsigned char*>(joined), held + more, false, o);
    const size_t fromData = used > held ? used - held : 0;
    if (used < held) {  // still incomplete: hold the rest again, with the new bytes
      std::memcpy(m_szHeld, joined + used, held + more - used);
      m_szHeld[held + more - used] = '\0';
      out->resize(static_cast<size_t>(o - out->data()));
      return;
    }
    data += fromData;
    length -= fromData;
  }
  const size_t used = DecodeJis(reinterpret_cast<const unsigned char*>(data), length, false, o);
  std::memcpy(m_szHeld, data + used, length - used);  // at most two bytes
  m_szHeld[length - used] = '\0';
  out->resize(static_cast<size_t>(o - out->data()));
}

void CJisCodec::JisToSjisEnd(std::string* out) {
  const size_t held = std::strlen(m_szHeld);
  const size_t start = out->size();
  out->resize(start + held + 2);
  char* o = out->data() + start;
  DecodeJis(reinterpret_cast<const unsigned char*>(m_szHeld), held, true, o);
  out->resize(static_cast<size_t>(o - out->data()));
  m_szHeld[0] = '\0';
  m_bInRun = 0;
  m_nKanaMode = 0;
}
