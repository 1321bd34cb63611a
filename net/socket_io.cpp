// The byte path: the send queue (QueueSend, FlushSend), receiving into the buffer
// (ReceivePending) and the socket events that drive both. Every byte to or from the
// server passes FlushSend or ReceivePending, and nothing else calls send or recv; with TLS
// on they hand over to the session's side (mail_socket_tls.cpp) on the same path.
#include <algorithm>
#include <cerrno>
#include <cstring>

#include "net/mail_socket.h"
#include "net/socket_internal.h"
#include "toolkit/async_socket.h"
#include "toolkit/vx_assert.h"

bool net_internal::WouldBlock(int error) {
  return error == EAGAIN || error == EWOULDBLOCK || error == EINTR;
}

int CMailSocket::QueueSend(const char* data, int length) {
  VX_ASSERT(data != nullptr, "QueueSend without data");
  if (length < 0) length = static_cast<int>(std::strlen(data));
  if (!IsConnected()) return 0;
  if (m_pTls) return QueueSendTls(data, length);
  int accepted = 0;
  for (;;) {
    const int n = std::min(kSocketBufferSize - m_nSendLen, length - accepted);
    if (n > 0) {
      std::memcpy(m_pSendBuf + m_nSendLen, data + accepted, n);
      m_nSendLen += n;
      accepted += n;
    }
    if (FlushSend() <= 0 || accepted >= length) break;
  }
  return accepted;
}

int CMailSocket::FlushSend() {
  if (m_pTls && IsConnected()) MoveTlsOutput();
  if (!IsConnected() || m_nSendLen <= 0 || m_bSendFailed) return 0;
  const ssize_t sent = tk::AsyncSend(m_hSocket, m_pSendBuf, static_cast<size_t>(m_nSendLen));
  if (sent <= 0) {
    // Would block: the write event comes when the socket takes data again. Anything else
    // (the peer reset or shut down) means the queue can never leave.
    if (sent < 0 && !net_internal::WouldBlock(errno)) m_bSendFailed = true;
    return 0;
  }
  const int n = static_cast<int>(sent);
  std::memmove(m_pSendBuf, m_pSendBuf + n, static_cast<size_t>(m_nSendLen - n));
  m_nSendLen -= n;
  return n;
}

int CMailSocket::ReceivePending() {
  if (m_pTls) return ReceiveTls();
  if (!IsConnected()) return 0;
  // Leave the data in the socket until readers have made room.
  if (kSocketBufferSize - m_nRecvLen <= 512) return 0;
  const ssize_t got = tk::AsyncRecv(m_hSocket, m_pRecvBuf + m_nRecvLen,
                                    static_cast<size_t>(kSocketBufferSize - 1 - m_nRecvLen));
  if (got <= 0) {
    if (got == 0 || !net_internal::WouldBlock(errno)) m_bPeerClosed = true;
    return 0;
  }
  m_nRecvLen += static_cast<int>(got);
  m_pRecvBuf[m_nRecvLen] = '\0';
  return static_cast<int>(got);
}

void CMailSocket::OnSocketEvent(tk::HWND, tk::WPARAM, int event, int) {
  switch (event) {
    case tk::kFdRead:
      ReceivePending();
      break;
    case tk::kFdWrite:
      FlushSend();
      break;
    case tk::kFdClose:
      if (!DeferCloseForTls()) Close();
      break;
    default:
      break;
  }
}

