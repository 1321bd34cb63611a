// Shift_JIS <-> ISO-2022-JP (RFC 1468) conversion by arithmetic, with the run state
// carried from call to call. Codecs report no errors: malformed input is converted byte
// by byte by fixed rules. Results in the codec's own buffer live until its next
// allocating call.
#pragma once

#include <cstddef>

class CJisCodec {
 public:
  CJisCodec() = default;
  ~CJisCodec();
  CJisCodec(const CJisCodec&) = delete;
  CJisCodec& operator=(const CJisCodec&) = delete;

  // Shift_JIS text -> NUL-terminated ISO-2022-JP in m_pOut (no dot doubling).
  char* SjisToJis(const char* text, int reset);
  // ISO-2022-JP text -> Shift_JIS into `out` (room: input length + 2) or, when null, into
  // m_pOut. Returns the position of the terminating NUL written.
  char* JisToSjis(const char* text, char* out, int reset);

  static char* SjisPairToJis(char* out, unsigned char lead, unsigned char trail);
  static char* JisPairToSjis(char* out, unsigned char first, unsigned char second);
  static int IsSjisLeadByte(int byte);

  int InRun() const { return m_bInRun; }

 private:
  char* m_pOut = nullptr;
  int m_bInRun = 0;
  size_t m_nOutSize = 0;
};
