// CPop3MessageReader: the end marker, dot-unstuffing, the header/body split, the body's
// conversion to Shift_JIS and the spool copy. Line starts go through the state machine a
// byte at a time; the rest of each line is one run, copied in bulk.
#include "pop3/message_reader.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace {

// A body line longer than this is converted in pieces of this size.
constexpr size_t kBodyPieceMax = 4095;

const char* FindByte(const char* data, size_t length, char c) {
  return static_cast<const char*>(std::memchr(data, c, length));
}

}  // namespace

void CPop3MessageReader::Begin(const Limits& limits, std::FILE* spool) {
  m_limits = limits;
  m_spool = spool;
  m_status = Status::kReading;
  m_line = Line::kStart;  // the status line's LF has just ended a line
  m_phase = Phase::kHeader;
  m_headerLine = HeaderLine::kEmpty;
  m_bSpoolFailed = false;
  m_nSpoolError = 0;
  m_nTaken = 0;
  m_nSpooledBody = 0;
  m_header.clear();
  m_body.clear();
  m_bodyLine.clear();
  m_codec.emplace();
}

size_t CPop3MessageReader::Feed(const char* data, size_t length) {
  size_t i = 0;
  while (i < length && m_status == Status::kReading) {
    if (m_nTaken >= m_limits.response) {
      m_status = Status::kTooLarge;
      break;
    }
    const char c = data[i];
    switch (m_line) {
      case Line::kStart:
        if (c == '.') {
          ++i, ++m_nTaken;
          m_line = Line::kDot;
          continue;
        }
        break;
      case Line::kDot:
        if (c == '\r') {
          ++i, ++m_nTaken;
          m_line = Line::kDotCr;
          continue;
        }
        Content(".", 1);  // of a doubled stop one is kept; a lone stop stays as it is
        if (c == '.') {
          ++i, ++m_nTaken;
          m_line = Line::kInside;
          continue;
        }
        break;
      case Line::kDotCr:
        if (c == '\n') {
          ++i, ++m_nTaken;
          FlushBodyLine();
          if (m_spool != nullptr && !m_bSpoolFailed && std::fflush(m_spool) != 0) SpoolFailedNow();
          m_status = Status::kComplete;
          continue;
        }
        Content(".\r", 2);
        break;
      case Line::kInside:
        break;
    }
    // From c through the line's LF, or through what has come of the line (no further than
    // the response's bound).
    const size_t room = static_cast<size_t>(std::min<uint64_t>(length - i, m_limits.response - m_nTaken));
    const char* lf = FindByte(data + i, room, '\n');
    const size_t run = lf ? static_cast<size_t>(lf - (data + i)) + 1 : room;
    Content(data + i, run);
    i += run;
    m_nTaken += run;
    m_line = lf ? Line::kStart : Line::kInside;
  }
  return i;
}

void CPop3MessageReader::CutOff() {
  if (m_status == Status::kReading) m_status = Status::kCutOff;
}

void CPop3MessageReader::Content(const char* data, size_t length) {
  if (m_phase == Phase::kHeader) {
    Spool(data, length);
    HeaderRun(data, length);
  } else {
    if (m_nSpooledBody < m_limits.spoolBody) {
      const size_t spooled = static_cast<size_t>(std::min<uint64_t>(length, m_limits.spoolBody - m_nSpooledBody));
      m_nSpooledBody += spooled;
      Spool(data, spooled);
    }
    BodyRun(data, length);
  }
}

void CPop3MessageReader::HeaderRun(const char* data, size_t length) {
  const char* const end = data + length;
  // NUL bytes would end the header text early and hide the fields after them.
  for (const char* at = data; at < end && m_header.size() < m_limits.header;) {
    const char* nul = FindByte(at, static_cast<size_t>(end - at), '\0');
    const char* stop = nul ? nul : end;
    m_header.append(at, std::min(static_cast<size_t>(stop - at), m_limits.header - m_header.size()));
    at = nul ? nul + 1 : end;
  }
  const bool endsLine = end[-1] == '\n';
  for (const char* at = data; at < end - (endsLine ? 1 : 0) && m_headerLine != HeaderLine::kOther; ++at) {
    if (*at == '\0') continue;
    m_headerLine = m_headerLine == HeaderLine::kEmpty && *at == '\r' ? HeaderLine::kCr : HeaderLine::kOther;
  }
  if (endsLine) {
    if (m_headerLine == HeaderLine::kCr) m_phase = Phase::kBody;  // the empty line (CR LF) ends the header
    m_headerLine = HeaderLine::kEmpty;
  }
}

void CPop3MessageReader::BodyRun(const char* data, size_t length) {
  const char* const end = data + length;
  for (const char* at = data; at < end && m_body.size() < m_limits.bodyText;) {
    if (*at == '\0') {
      ++at;
      continue;
    }
    const char* nul = FindByte(at, static_cast<size_t>(end - at), '\0');
    const size_t take = std::min(static_cast<size_t>((nul ? nul : end) - at), kBodyPieceMax - m_bodyLine.size());
    m_bodyLine.append(at, take);
    at += take;
    if (m_bodyLine.back() == '\n' || m_bodyLine.size() >= kBodyPieceMax) FlushBodyLine();
  }
}

void CPop3MessageReader::FlushBodyLine() {
  if (m_bodyLine.empty()) return;
  if (m_body.size() < m_limits.bodyText) {
    // The conversion writes at most the input length and 2 bytes more.
    char converted[kBodyPieceMax + 3];
    m_codec->JisToSjis(m_bodyLine.c_str(), converted, 0);
    m_body += converted;
  }
  m_bodyLine.clear();
}

void CPop3MessageReader::Spool(const char* data, size_t length) {
  if (m_spool == nullptr || m_bSpoolFailed || length == 0) return;
  // The spool is this thread's alone: no locking.
  if (fwrite_unlocked(data, 1, length, m_spool) != length) SpoolFailedNow();
}

void CPop3MessageReader::SpoolFailedNow() {
  m_bSpoolFailed = true;
  m_nSpoolError = errno;
}
