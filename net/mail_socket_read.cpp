// The reading side of CMailSocket: chunks and lines out of the receive buffer, and the
// one reply wait built on ReadLine, which takes the protocol's end-of-reply rule. A wait
// ends at its deadline, or as soon as nothing more can arrive (the peer has closed, or
// the connection is gone); it then takes the complete lines still held, and reports
// kLost when none is left, whatever unterminated tail the stream ended with.
#include <algorithm>
#include <cstring>

#include "net/mail_socket.h"
#include "toolkit/vx_assert.h"

namespace {

// Removes `count` bytes from the front of a buffer of `*length` data bytes and a NUL.
void ConsumeFront(char* buffer, int* length, int count) {
  if (count <= 0) return;
  std::memmove(buffer, buffer + count, static_cast<size_t>(*length - count));
  *length -= count;
  buffer[*length] = '\0';
}

}  // namespace

int CMailSocket::ReadChunk(char* dest, int size) {
  VX_ASSERT(dest != nullptr && size >= 1, "ReadChunk needs room for at least one byte");
  ReceivePending();
  if (m_nRecvLen == 0) return 0;
  const int capacity = size > 1 ? size - 1 : 1;
  const int n = std::min(m_nRecvLen, capacity);
  std::memcpy(dest, m_pRecvBuf, static_cast<size_t>(n));
  dest[n] = '\0';
  ConsumeFront(m_pRecvBuf, &m_nRecvLen, n);
  return n;
}

int CMailSocket::ReadLine(char* dest, int maxChars, int timeoutSeconds) {
  const uint64_t begun = tk::GetTickCount64();
  const uint64_t deadline = begun + static_cast<uint64_t>(std::max(timeoutSeconds, 0)) * 1000;
  return ReadLineUntil(dest, maxChars, begun, deadline);
}

int CMailSocket::ReadLineUntil(char* dest, int maxChars, uint64_t begun, uint64_t deadline) {
  if (maxChars < 0) maxChars = 0;
  // A line already held needs no receive (a multi-line reply would otherwise cost one
  // empty receive per line).
  if (std::memchr(m_pRecvBuf, '\n', static_cast<size_t>(m_nRecvLen)) == nullptr) ReceivePending();
  int leadingCRs = 0;
  while (leadingCRs < m_nRecvLen && m_pRecvBuf[leadingCRs] == '\r') ++leadingCRs;
  ConsumeFront(m_pRecvBuf, &m_nRecvLen, leadingCRs);

  // Wait for a line end, as long as one can still come and could still change the line:
  // with more than maxChars held and no LF, the result is already fixed.
  while (tk::GetTickCount64() < WaitDeadline(begun, deadline)) {
    if (std::memchr(m_pRecvBuf, '\n', static_cast<size_t>(m_nRecvLen)) != nullptr) break;
    if (m_nRecvLen > maxChars || InputEnded() || tk::QuitPosted()) break;
    const int held = m_nRecvLen;
    PumpWait(1);
    // A read event handled inside the pump has just received; look at that first.
    if (m_nRecvLen == held) ReceivePending();
  }

  int copied = 0;
  while (copied < m_nRecvLen && copied < maxChars && m_pRecvBuf[copied] != '\r' &&
         m_pRecvBuf[copied] != '\n') {
    dest[copied] = m_pRecvBuf[copied];
    ++copied;
  }
  int consumed = copied;
  int stored = copied;
  if (consumed < m_nRecvLen && m_pRecvBuf[consumed] == '\r') ++consumed;
  if (consumed < m_nRecvLen && m_pRecvBuf[consumed] == '\n') {
    dest[stored++] = '\n';
    ++consumed;
  }
  ConsumeFront(m_pRecvBuf, &m_nRecvLen, consumed);
  dest[stored] = '\0';
  return copied;
}

bool CMailSocket::UnterminatedTail(const char* line, int length) const {
  // The last bytes of a stream that ended in the middle of a line: no reply at all.
  return line[length] != '\n' && m_nRecvLen == 0 && InputEnded();
}

ReplyResult CMailSocket::ReplyWait::Ended(const CMailSocket& socket) const {
  if (socket.InputEnded()) return ReplyResult::kLost;
  if (tk::QuitPosted() || tk::GetTickCount64() < m_nDeadline) return ReplyResult::kStopped;
  return ReplyResult::kNoReply;
}

int CMailSocket::ReplyWait::Next(CMailSocket& socket, char* line) {
  if (m_bStarted && tk::GetTickCount64() >= socket.WaitDeadline(m_nBegun, m_nDeadline)) {
    m_end = Ended(socket);
    return 0;
  }
  m_bStarted = true;
  const int length = socket.ReadLineUntil(line, kReplyLineMax, m_nBegun, m_nDeadline);
  if (length == 0 && line[0] == '\n') {
    m_end = ReplyResult::kNoReply;  // an empty line: no reply will follow
    return 0;
  }
  if (length <= 0 || socket.UnterminatedTail(line, length)) {
    m_end = Ended(socket);
    return 0;
  }
  if (line[length] != '\n' && length >= kReplyLineMax) {
    // A reply line longer than a reply holds: the rest of it is dropped, so that it cannot
    // be taken for what follows the reply (a message's header, the next reply).
    char rest[kReplyLineMax + 2];
    int piece = 0;
    do {
      piece = socket.ReadLineUntil(rest, kReplyLineMax, m_nBegun, m_nDeadline);
    } while (piece >= kReplyLineMax && rest[piece] != '\n');
  }
  line[length] = '\0';  // without its LF
  return length;
}

ReplyResult CMailSocket::WaitReply(EndOfReply isReplyEnd, char* reply, int timeoutSeconds) {
  reply[0] = '\0';
  char line[kReplyLineMax + 2];
  ReplyWait wait(timeoutSeconds);
  while (const int length = wait.Next(*this, line)) {
    if (isReplyEnd(line, length)) {
      std::memcpy(reply, line, static_cast<size_t>(length) + 1);
      return ReplyResult::kReplied;
    }
  }
  return wait.End();
}
