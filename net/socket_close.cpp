// Ending a connection: Close with its bounded drain of the send queue (safe when
// unconnected and when re-entered from a close event inside the drain), and how a stop
// request (toolkit/stop_request.h) shortens every wait of every connection.
#include <algorithm>
#include <memory>

#include "net/mail_socket.h"
#include "net/socket_internal.h"
#include "toolkit/async_socket.h"
#include "toolkit/stop_request.h"

uint64_t CMailSocket::CapDeadline(uint64_t begun, uint64_t deadline) {
  const uint64_t requestedAt = tk::StopRequestedAt();
  if (requestedAt == 0) return deadline;
  return std::min(deadline, std::max(begun, requestedAt) + kStopGraceMs);
}

int CMailSocket::DrainTimeoutSeconds() const {
  return m_nCommandTimeout > 0 ? m_nCommandTimeout : DefaultCommandTimeout();
}

void CMailSocket::Close() {
  if (!IsConnected()) return;
  // A close event dispatched inside the drain below: the outer Close finishes the job.
  if (m_bClosing) return;
  m_bClosing = true;
  if (m_pTls) {
    if (SSL_SESSION* session = m_pTls->ResumableSession()) m_pTlsResume.reset(session);
    m_pTls->Shutdown();  // close_notify, so the server sees a clean end
    MoveTlsOutput();
  }
  // Drain, bounded: a peer that takes nothing more cannot hold the close for ever.
  const uint64_t begun = tk::GetTickCount64();
  const uint64_t deadline = begun + static_cast<uint64_t>(DrainTimeoutSeconds()) * 1000;
  while (PendingOutput() > 0 && !m_bSendFailed && !tk::QuitPosted()) {
    FlushSend();
    if (PendingOutput() == 0 || tk::GetTickCount64() >= WaitDeadline(begun, deadline)) break;
    PumpWait(1);
  }
  m_nSendLen = 0;  // what could not leave is dropped
  CloseSocketAndWindow();
  m_bClosing = false;
}

void CMailSocket::CloseSocketAndWindow() {
  if (IsConnected()) tk::AsyncClose(m_hSocket);
  m_hSocket = 0;
  m_bCloseAfterTlsInput = false;
  if (m_pTls) m_pTls->EndOfCiphertext();
  if (m_pNotifyWnd != nullptr) {
    std::unique_ptr<CSocketNotifyWnd> window(m_pNotifyWnd);
    m_pNotifyWnd = nullptr;
    window->DestroyWindow();
    if (net_internal::InsideDispatch()) net_internal::KeepClosedWindow(std::move(window));
  }
}

