// CPop3MessageReader: the end marker, dot-unstuffing, the header/body split, the body's
// conversion to Shift_JIS and the spool copy, one byte at a time.
#include "pop3/message_reader.h"

#include <cerrno>

namespace {

// A body line longer than this is converted in pieces of this size.
constexpr size_t kBodyPieceMax = 4095;

}  // namespace

void CPop3MessageReader::Begin(const Limits& limits, std::FILE* spool) {
  m_limits = limits;
  m_spool = spool;
  m_status = Status::kReading;
  m_line = Line::kStart;  // the status line's LF has just ended a line
  m_phase = Phase::kHeader;
  m_bHeaderLineIsCr = false;
  m_bHeaderLineEmpty = true;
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
    const char c = data[i++];
    ++m_nTaken;
    switch (m_line) {
      case Line::kStart:
        if (c == '.') {
          m_line = Line::kDot;
          continue;
        }
        break;
      case Line::kDot:
        if (c == '\r') {
          m_line = Line::kDotCr;
          continue;
        }
        Content('.');  // of a doubled stop one is kept; a lone stop stays as it is
        if (c == '.') {
          m_line = Line::kInside;
          continue;
        }
        break;
      case Line::kDotCr:
        if (c == '\n') {
          FlushBodyLine();
          if (m_spool != nullptr && !m_bSpoolFailed && std::fflush(m_spool) != 0) SpoolFailedNow();
          m_status = Status::kComplete;
          continue;
        }
        Content('.');
        Content('\r');
        break;
      case Line::kInside:
        break;
    }
    Content(c);
    m_line = c == '\n' ? Line::kStart : Line::kInside;
  }
  return i;
}

void CPop3MessageReader::CutOff() {
  if (m_status == Status::kReading) m_status = Status::kCutOff;
}

void CPop3MessageReader::Content(char c) {
  if (m_phase == Phase::kHeader) {
    Spool(c);
    HeaderByte(c);
  } else {
    if (m_nSpooledBody < m_limits.spoolBody) {
      ++m_nSpooledBody;
      Spool(c);
    }
    BodyByte(c);
  }
}

void CPop3MessageReader::HeaderByte(char c) {
  // NUL bytes would end the header text early and hide the fields after them.
  if (c == '\0') return;
  if (m_header.size() < m_limits.header) m_header += c;
  if (c == '\n') {
    if (m_bHeaderLineIsCr) m_phase = Phase::kBody;  // the empty line (CR LF) ends the header
    m_bHeaderLineIsCr = false;
    m_bHeaderLineEmpty = true;
    return;
  }
  m_bHeaderLineIsCr = m_bHeaderLineEmpty && c == '\r';
  m_bHeaderLineEmpty = false;
}

void CPop3MessageReader::BodyByte(char c) {
  if (c == '\0' || m_body.size() >= m_limits.bodyText) return;
  m_bodyLine += c;
  if (c == '\n' || m_bodyLine.size() >= kBodyPieceMax) FlushBodyLine();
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

void CPop3MessageReader::Spool(char c) {
  if (m_spool == nullptr || m_bSpoolFailed) return;
  // The spool is this thread's alone: no per-character locking.
  if (putc_unlocked(c, m_spool) == EOF) SpoolFailedNow();
}

void CPop3MessageReader::SpoolFailedNow() {
  m_bSpoolFailed = true;
  m_nSpoolError = errno;
}
