// Shift_JIS <-> ISO-2022-JP (RFC 1468) conversion by arithmetic, with the run state
// carried from call to call. Codecs report no errors: malformed input is converted byte
// by byte by fixed rules. Results in the codec's own buffer live until its next
// allocating call.
//
// Buffers: SjisToJis grows its buffer as the output grows, so no input overruns it.
// JisToSjis never writes more than the input length plus 2 bytes. A conversion never
// writes a NUL before the terminating one: a malformed pair whose arithmetic would give a
// zero byte is written as the substitution mark (JIS 0x222E, Shift_JIS 0x81AC) instead.
// Allocation failure ends the process with a message: the codecs have no error result,
// and a cut text would be a silent loss.
#pragma once

#include <cstddef>
#include <string>

class CJisCodec {
 public:
  CJisCodec() = default;
  ~CJisCodec();
  CJisCodec(const CJisCodec&) = delete;
  CJisCodec& operator=(const CJisCodec&) = delete;

  // Shift_JIS text -> NUL-terminated ISO-2022-JP (RFC 1468) in m_pOut (no dot doubling:
  // SMTP transparency belongs to the sending side). Each result is a whole ISO-2022-JP
  // text: it starts in ASCII, every run is closed with ESC ( B before a line end and at
  // the end, whatever state an earlier call left. Half-width katakana become full-width
  // ones, a voiced or semi-voiced mark combined with the kana before it (ｶﾞ -> ガ).
  char* SjisToJis(const char* text);
  // ISO-2022-JP text -> Shift_JIS into `out` (room: input length + 2) or, when null, into
  // m_pOut. Returns the position of the terminating NUL written. ESC $ B and ESC $ @ open
  // a two-byte run; ESC ( B and ESC ( J close it; ESC ( I, and SO up to SI, give the
  // half-width katakana 0xA1-0xDF. A line end (CR or LF) closes any run or shift and is
  // kept. The text is taken as complete: a lone byte at the end of a run pairs with 0.
  char* JisToSjis(const char* text, char* out, int reset);
  // The same conversion over reads of any length, NUL bytes dropped: appends the
  // Shift_JIS of `data` to *out and holds back an escape sequence or pair that the read
  // cut in two, for the next read. JisToSjisEnd converts what is held and starts over
  // outside a run.
  void JisToSjisRead(const char* data, size_t length, std::string* out);
  void JisToSjisEnd(std::string* out);

  // The JIS X 0208 <-> Shift_JIS arithmetic for one pair; only the low 8 bits of each
  // computed byte are written.
  static char* SjisPairToJis(char* out, unsigned char lead, unsigned char trail);
  static char* JisPairToSjis(char* out, unsigned char first, unsigned char second);
  static int IsSjisLeadByte(int byte);
  // At a half-width katakana: 2 when a mark follows that combines with it, else 1.
  // 0 when `text` does not start with one.
  static int HalfWidthKanaLength(const char* text);

  int InRun() const { return m_bInRun; }

 private:
  // Decodes `length` bytes at `in`, writing at `out` (moved on): at most length + 2 bytes.
  // With `final` unset it stops before a cut escape sequence or pair. Returns the bytes
  // consumed.
  size_t DecodeJis(const unsigned char* in, size_t length, bool final, char*& out);

  // Half-width katakana modes, any of which maps 0x21-0x5F to 0xA1-0xDF.
  static constexpr int kKanaEscape = 1;  // after ESC ( I, until another ESC ( or a line end
  static constexpr int kKanaShift = 2;   // after SO, until SI or a line end

  char* m_pOut = nullptr;
  int m_bInRun = 0;
  int m_nKanaMode = 0;
  char m_szHeld[4] = {};  // bytes of a read held for the next one (at most 2)
};
