// The TLS side of CMailSocket: the handshake, and sending and receiving through the
// session. Ciphertext still moves only through the non-blocking send queue and AsyncRecv;
// the receive buffer holds plaintext, so the readers and waiters work unchanged. Bytes the
// session holds decrypted or undecrypted are invisible to poll: the pump posts a read
// event for them while the receive buffer has room.
#include <algorithm>
#include <cerrno>
#include <cstring>

#include "net/host_text.h"
#include "net/mail_socket.h"
#include "net/socket_internal.h"
#include "toolkit/async_socket.h"
#include "toolkit/stop_request.h"

namespace {

// Ciphertext read from the socket per receive (a whole record and its header), and how
// much of it the session may hold unprocessed before the socket is left to hold the rest.
constexpr size_t kTlsRecvChunk = 16384 + 512;
constexpr size_t kTlsHeldCiphertextMax = 4 * kTlsRecvChunk;
// Plaintext given to SSL_write at once, and the room its record needs beyond it.
constexpr int kTlsRecordMax = 16384;
constexpr int kTlsRecordOverhead = 512;

constexpr char kTlsTimedOut[] = "TLS handshake timed out";
constexpr char kTlsStopped[] = "TLS handshake stopped: a stop was requested";
constexpr char kTlsNotConnected[] = "TLS handshake failed: the connection is closed";

}  // namespace

int CMailSocket::StartTls(const char* caFile) {
  m_strTlsError.clear();
  if (!IsConnected()) {
    m_strTlsError = kTlsNotConnected;
    return 0;
  }
  HostText target;
  ParseHostText(m_strHost, 1, &target);  // Connect succeeded with it: it parses
  m_pTls = std::make_unique<net::CTlsSession>();
  m_bTlsInputEnded = false;
  m_bCloseAfterTlsInput = false;
  m_bTlsReadPosted = false;
  const std::string ca = caFile != nullptr ? caFile : "";
  const std::string resumeFor = target.host + '\n' + ca;
  if (m_strTlsResumeFor != resumeFor) m_pTlsResume.reset();
  m_strTlsResumeFor = resumeFor;
  if (!m_pTls->Begin(net::TlsOptions{target.host, ca}, m_pTlsResume.get())) {
    m_strTlsError = m_pTls->Error();
    Close();
    return 0;
  }
  const uint64_t begun = tk::GetTickCount64();
  const uint64_t deadline = begun + static_cast<uint64_t>(std::max(m_nLoginTimeout, 0)) * 1000;
  for (;;) {
    const net::CTlsSession::Progress progress = m_pTls->Handshake();
    FlushSend();
    if (progress == net::CTlsSession::Progress::kDone) return 1;
    if (progress == net::CTlsSession::Progress::kFailed) {
      m_strTlsError = m_pTls->Error();
      break;
    }
    if (tk::GetTickCount64() >= WaitDeadline(begun, deadline) || tk::QuitPosted()) {
      m_strTlsError = tk::StopRequested() && !m_bHoldThroughStop ? kTlsStopped : kTlsTimedOut;
      break;
    }
    PumpWait(1);
    ReceivePending();
  }
  Close();  // the alert the session may have queued goes first
  return 0;
}

net::TlsPeerInfo CMailSocket::TlsPeer() const {
  return m_pTls != nullptr ? m_pTls->PeerInfo() : net::TlsPeerInfo{};
}

size_t CMailSocket::PendingOutput() const {
  return static_cast<size_t>(m_nSendLen) + (m_pTls ? m_pTls->OutgoingCiphertext() : 0);
}

void CMailSocket::MoveTlsOutput() {
  if (!m_pTls) return;
  m_nSendLen += static_cast<int>(
      m_pTls->TakeCiphertext(m_pSendBuf + m_nSendLen, static_cast<size_t>(kSocketBufferSize - m_nSendLen)));
}

int CMailSocket::QueueSendTls(const char* data, int length) {
  int accepted = 0;
  for (;;) {
    MoveTlsOutput();
    // Encrypt only what the queue can take as ciphertext, so that nothing piles up
    // inside the session unseen by the caller.
    const int room = kSocketBufferSize - static_cast<int>(PendingOutput()) - kTlsRecordOverhead;
    const int n = std::min({room, length - accepted, kTlsRecordMax});
    if (n > 0) {
      if (m_pTls->Write(data + accepted, n) < 0) {
        m_strTlsError = m_pTls->Error();
        m_bSendFailed = true;
        break;
      }
      accepted += n;
      MoveTlsOutput();
    }
    if (FlushSend() <= 0 || accepted >= length) break;
  }
  return accepted;
}

int CMailSocket::ReceiveTls() {
  m_bTlsReadPosted = false;
  // What the socket holds, up to the session's bound: a read that fills the chunk is
  // followed by another, so a stream of records costs few passes through the pump.
  while (IsConnected() && !m_bTlsInputEnded && m_pTls->HeldCiphertext() < kTlsHeldCiphertextMax) {
    char ciphertext[kTlsRecvChunk];
    const ssize_t got = tk::AsyncRecv(m_hSocket, ciphertext, sizeof ciphertext);
    if (got > 0) {
      m_pTls->PutCiphertext(ciphertext, static_cast<size_t>(got));
      if (static_cast<size_t>(got) < sizeof ciphertext) break;
    } else {
      if (got == 0 || !net_internal::WouldBlock(errno)) {
        m_bTlsInputEnded = true;
        m_pTls->EndOfCiphertext();
      }
      break;
    }
  }
  if (!m_pTls->Established()) return 0;  // StartTls takes the handshake's steps

  int added = 0;
  while (kSocketBufferSize - m_nRecvLen > 512) {
    const int n = m_pTls->Read(m_pRecvBuf + m_nRecvLen, kSocketBufferSize - 1 - m_nRecvLen);
    if (n <= 0) break;
    m_nRecvLen += n;
    added += n;
  }
  m_pRecvBuf[m_nRecvLen] = '\0';
  // A key update or an alert the read produced goes out with the next flush.
  if (IsConnected()) FlushSend();
  if (m_pTls->Ended()) {
    // close_notify, or a failure (a stream cut without close_notify among them).
    if (m_pTls->Failed()) m_strTlsError = m_pTls->Error();
    m_bPeerClosed = true;
    EndTlsInput();
  }
  return added;
}

bool CMailSocket::DeferCloseForTls() {
  if (!m_pTls || !m_pTls->HasBufferedInput()) return false;
  // The peer has closed, and every byte it sent is inside the session: read them first.
  m_bTlsInputEnded = true;
  m_pTls->EndOfCiphertext();
  m_bCloseAfterTlsInput = true;
  return true;
}

void CMailSocket::EndTlsInput() {
  if (m_bCloseAfterTlsInput) Close();
}

void CMailSocket::PostTlsReadEvents() {
  for (int s = 0; s < kSocketSlots; ++s) {
    CMailSocket* owner = SlotOwner(s);
    if (owner == nullptr || !owner->m_pTls || owner->m_bTlsReadPosted) continue;
    if (owner->m_pNotifyWnd == nullptr || kSocketBufferSize - owner->m_nRecvLen <= 512) continue;
    if (!owner->m_pTls->HasBufferedInput()) continue;
    owner->m_bTlsReadPosted = true;
    tk::PostMessage(owner->m_pNotifyWnd->GetSafeHwnd(), WM_SOCKET_EVENT + static_cast<tk::UINT>(s),
                    static_cast<tk::WPARAM>(owner->m_hSocket), tk::MAKELPARAM(tk::kFdRead, 0));
  }
}
