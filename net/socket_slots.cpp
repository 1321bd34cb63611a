// The connection table and the notification window: construction takes the lowest free
// slot of 10 and destruction frees it; a socket message (WM_SOCKET_EVENT + slot) reaching
// any notification window goes to that slot's owner. A window closed inside its own
// handler is destroyed at once but freed only after the handler has returned.
#include <array>
#include <vector>

#include "net/mail_socket.h"
#include "net/socket_internal.h"
#include "toolkit/vx_assert.h"

namespace {

std::array<CMailSocket*, kSocketSlots> g_slots{};  // entry s: the object whose m_nSlot is s

int g_defaultLoginTimeout = 120;
int g_defaultCommandTimeout = 30;

// Notification handlers running now. A window closed inside one of them is destroyed at
// once (no more messages reach it) but its object is freed only once no handler is on the
// stack, so no handler ever returns into a freed window.
int g_dispatchDepth = 0;
std::vector<std::unique_ptr<CSocketNotifyWnd>>& ClosedWindows() {
  static std::vector<std::unique_ptr<CSocketNotifyWnd>> windows;
  return windows;
}

}  // namespace

namespace net_internal {

bool InsideDispatch() { return g_dispatchDepth > 0; }

void KeepClosedWindow(std::unique_ptr<CSocketNotifyWnd> window) {
  ClosedWindows().push_back(std::move(window));
}

void FreeClosedWindows() {
  if (g_dispatchDepth == 0) ClosedWindows().clear();
}

}  // namespace net_internal

CSocketNotifyWnd::~CSocketNotifyWnd() = default;

bool CSocketNotifyWnd::CreateHidden() { return CreateEx("", nullptr, tk::RECT{0, 0, 1, 1}); }

tk::LRESULT CSocketNotifyWnd::DispatchSocketMsg(tk::WPARAM wParam, tk::LPARAM lParam, int slot) {
  VX_ASSERT(slot >= 0 && slot < kSocketSlots, "a socket message for a slot outside the table");
  CMailSocket* owner = g_slots[slot];
  if (owner == nullptr) return 0;
  const tk::HWND window = owner->m_pNotifyWnd ? owner->m_pNotifyWnd->GetSafeHwnd() : 0;
  ++g_dispatchDepth;
  owner->OnSocketEvent(window, wParam, static_cast<int>(tk::LOWORD(lParam)),
                       static_cast<int>(tk::HIWORD(lParam)));
  --g_dispatchDepth;
  return 0;
}

#define VORDEX_SOCKET_HANDLER(n)                                                    \
  tk::LRESULT CSocketNotifyWnd::OnSocketMsg##n(tk::WPARAM wParam, tk::LPARAM lParam) { \
    return DispatchSocketMsg(wParam, lParam, n);                                   \
  }
VORDEX_SOCKET_HANDLER(0)
VORDEX_SOCKET_HANDLER(1)
VORDEX_SOCKET_HANDLER(2)
VORDEX_SOCKET_HANDLER(3)
VORDEX_SOCKET_HANDLER(4)
VORDEX_SOCKET_HANDLER(5)
VORDEX_SOCKET_HANDLER(6)
VORDEX_SOCKET_HANDLER(7)
VORDEX_SOCKET_HANDLER(8)
VORDEX_SOCKET_HANDLER(9)
#undef VORDEX_SOCKET_HANDLER

const tk::MessageMap* CSocketNotifyWnd::GetMessageMap() const {
  using W = CSocketNotifyWnd;
  static const tk::MessageMapEntry kEntries[] = {
      tk::OnMessageEntry<W>(WM_SOCKET_EVENT + 0, &W::OnSocketMsg0),
      tk::OnMessageEntry<W>(WM_SOCKET_EVENT + 1, &W::OnSocketMsg1),
      tk::OnMessageEntry<W>(WM_SOCKET_EVENT + 2, &W::OnSocketMsg2),
      tk::OnMessageEntry<W>(WM_SOCKET_EVENT + 3, &W::OnSocketMsg3),
      tk::OnMessageEntry<W>(WM_SOCKET_EVENT + 4, &W::OnSocketMsg4),
      tk::OnMessageEntry<W>(WM_SOCKET_EVENT + 5, &W::OnSocketMsg5),
      tk::OnMessageEntry<W>(WM_SOCKET_EVENT + 6, &W::OnSocketMsg6),
      tk::OnMessageEntry<W>(WM_SOCKET_EVENT + 7, &W::OnSocketMsg7),
      tk::OnMessageEntry<W>(WM_SOCKET_EVENT + 8, &W::OnSocketMsg8),
      tk::OnMessageEntry<W>(WM_SOCKET_EVENT + 9, &W::OnSocketMsg9),
  };
  static const tk::MessageMap kMap{nullptr, kEntries};
  return &kMap;
}


CMailSocket::CMailSocket()
    : m_recvStorage(new char[kSocketBufferSize]), m_sendStorage(new char[kSocketBufferSize]) {
  m_pRecvBuf = m_recvStorage.get();
  m_pSendBuf = m_sendStorage.get();
  m_pRecvBuf[0] = '\0';
  m_nLoginTimeout = g_defaultLoginTimeout;
  m_nCommandTimeout = g_defaultCommandTimeout;
  for (int s = 0; s < kSocketSlots; ++s) {
    if (g_slots[s] == nullptr) {
      g_slots[s] = this;
      m_nSlot = s;
      break;
    }
  }
}

CMailSocket::~CMailSocket() {
  Close();
  if (m_nSlot >= 0) g_slots[m_nSlot] = nullptr;
  net_internal::FreeClosedWindows();
}

CMailSocket* CMailSocket::SlotOwner(int slot) {
  VX_ASSERT(slot >= 0 && slot < kSocketSlots, "a slot outside the connection table");
  return g_slots[slot];
}

void CMailSocket::SetDefaultTimeouts(int loginSeconds, int commandSeconds) {
  g_defaultLoginTimeout = loginSeconds;
  g_defaultCommandTimeout = commandSeconds;
}
int CMailSocket::DefaultLoginTimeout() { return g_defaultLoginTimeout; }
int CMailSocket::DefaultCommandTimeout() { return g_defaultCommandTimeout; }

