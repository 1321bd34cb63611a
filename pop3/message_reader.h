// CPop3MessageReader: one multi-line POP3 response (the message that TOP or RETR sends),
// fed as it arrives, in pieces of any size. A small state machine looks at each line's
// start: it finds the end marker (a line holding a single full stop) and undoes the
// doubled full stop there; the rest of a line is found with memchr and taken as one run.
// It splits the header (through its first empty line) from the body, converts the body
// line by line from ISO-2022-JP to Shift_JIS with one codec for the message, and copies
// the unstuffed message into a spool file when given one.
//
// It never waits and never reads a socket: the caller feeds it and says when the stream
// ended before the end marker (CutOff). A spool write that fails is kept as SpoolFailed;
// reading goes on, so the response is still read through its end.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>

#include "jcode/jis_codec.h"

class CPop3MessageReader {
 public:
  struct Limits {
    size_t header = 32767;        // header bytes kept (NUL bytes are not kept)
    size_t bodyText = 32768;      // converted body text is collected until it reaches this;
                                  // the line that reaches it is kept whole
    uint64_t spoolBody = 65536;   // body bytes copied to the spool; the header goes whole
    uint64_t response = UINT64_MAX;  // bytes of the response taken at most
  };
  enum class Status {
    kReading,   // the end marker has not come yet
    kComplete,  // the end marker came: the message is whole
    kCutOff,    // the stream ended before the end marker
    kTooLarge,  // the response reached Limits::response bytes without its end marker
  };

  CPop3MessageReader() = default;
  CPop3MessageReader(const CPop3MessageReader&) = delete;
  CPop3MessageReader& operator=(const CPop3MessageReader&) = delete;

  // Starts a response. `spool` (may be null) must be empty and is written from its start;
  // it stays the caller's.
  void Begin(const Limits& limits, std::FILE* spool);
  // Takes bytes of the response and returns how many it took: all of them while reading,
  // fewer when the end marker or the size bound came first (the rest is not this
  // response's); 0 once the response is over.
  size_t Feed(const char* data, size_t length);
  // The stream ended (or the wait for it gave up) before the end marker.
  void CutOff();

  Status GetStatus() const { return m_status; }
  bool Complete() const { return m_status == Status::kComplete; }
  // The header as received (CR LF kept), through its empty line; at most Limits::header bytes.
  const std::string& Header() const { return m_header; }
  // The body lines after the header, in Shift_JIS.
  const std::string& BodyText() const { return m_body; }
  bool HeaderEnded() const { return m_phase == Phase::kBody; }
  // A write to the spool failed (a full disk): the spool lacks part of the message.
  bool SpoolFailed() const { return m_bSpoolFailed; }
  int SpoolError() const { return m_nSpoolError; }  // errno of the failed write
  // Bytes of the response taken so far, as sent (dot-stuffed, end marker included).
  uint64_t Taken() const { return m_nTaken; }

 private:
  // Where the state machine stands within the current line, as sent.
  enum class Line {
    kStart,    // at a line start
    kDot,      // a full stop began the line
    kDotCr,    // the line began with full stop and CR: LF makes it the end marker
    kInside,   // within a line
  };
  enum class Phase { kHeader, kBody };
  // What the header line so far holds, NUL bytes aside: a lone CR makes it the empty line
  // that ends the header once its LF comes.
  enum class HeaderLine { kEmpty, kCr, kOther };

  // A run of bytes of the unstuffed message, all within one line: only its last byte may
  // be an LF.
  void Content(const char* data, size_t length);
  void HeaderRun(const char* data, size_t length);
  void BodyRun(const char* data, size_t length);
  void FlushBodyLine();
  void Spool(const char* data, size_t length);
  void SpoolFailedNow();

  Limits m_limits;
  std::FILE* m_spool = nullptr;
  Status m_status = Status::kReading;
  Line m_line = Line::kStart;
  Phase m_phase = Phase::kHeader;
  HeaderLine m_headerLine = HeaderLine::kEmpty;
  bool m_bSpoolFailed = false;
  int m_nSpoolError = 0;
  uint64_t m_nTaken = 0;
  uint64_t m_nSpooledBody = 0;
  std::string m_header;
  std::string m_body;
  std::string m_bodyLine;  // the body line being gathered, before conversion
  std::optional<CJisCodec> m_codec;  // made afresh for each message
};
