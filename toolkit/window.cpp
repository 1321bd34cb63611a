// Windows behind handles and message-map dispatch. A handle is never reused within a
// process, so a message addressed to a destroyed window can always be recognised and dropped.
#include <algorithm>

#include "toolkit/toolkit.h"
#include "toolkit/toolkit_state.h"
#include "toolkit/vx_assert.h"

namespace tk {

using detail::GetState;

// Keeps a registry from handles to live window objects and routes messages to their handlers.
// CreateEx enters a window in the registry and in its parent's child list; DestroyWindow takes it
// out of both, together with its timers and its caption. WindowProc looks a message up in the
// class's message map, then in the maps of its bases, and falls back to DefWindowProc. The
// registry, the timers and the next handle live in the state that GetState returns, shared by all
// windows.
CWnd::CWnd() = default;

CWnd::~CWnd() {
  // A derived class's handlers are gone by now; owners that want OnDestroy to run call
  // DestroyWindow before deleting the object.
  DestroyWindow();
}

bool CWnd::CreateEx(const char* caption, CWnd* parent, const RECT& rect) {
  VX_ASSERT(m_hWnd == 0, "CreateEx on a window that has been created already");
  auto& s = GetState();
  m_hWnd = s.nextHandle++;
  s.windows[m_hWnd] = this;
  m_pParent = parent;
  m_rect = rect;
  if (parent != nullptr) parent->m_children.push_back(this);
  m_strText = caption != nullptr ? caption : "";
  // Only a top-level window with a non-empty caption claims it. A refused claim does not fail the
  // creation; it only leaves m_bOwnsCaption false.
  if (parent == nullptr && !m_strText.empty()) m_bOwnsCaption = detail::ClaimCaption(m_hWnd, m_strText);
  return true;
}

// Does nothing without a handle, so the destructor can follow an explicit destroy. WM_DESTROY goes
// out first, while the handle, children and timers still exist for its handler.
void CWnd::DestroyWindow() {
  if (m_hWnd == 0) return;
  auto& s = GetState();
  const HWND hwnd = m_hWnd;
  WindowProc(WM_DESTROY, 0, 0);
  // Children are destroyed after their parent has seen WM_DESTROY; each removes itself.
  while (!m_children.empty()) m_children.back()->DestroyWindow();
  if (m_pParent != nullptr) std::erase(m_pParent->m_children, this);
  m_pParent = nullptr;
  // Timers are keyed by window and id; those of this window go, whatever their id.
  std::erase_if(s.timers, [hwnd](const auto& t) { return t.first.first == hwnd; });
  detail::ReleaseCaption(hwnd);
  m_bOwnsCaption = false;
  s.windows.erase(hwnd);
  m_hWnd = 0;
}

CWnd* CWnd::FromHandle(HWND hwnd) {
  auto& w = GetState().windows;
  auto it = w.find(hwnd);
  return it == w.end() ? nullptr : it->second;
}

bool CWnd::PostMessage(UINT message, WPARAM wParam, LPARAM lParam) {
  return tk::PostMessage(m_hWnd, message, wParam, lParam);
}

LRESULT CWnd::SendMessage(UINT message, WPARAM wParam, LPARAM lParam) {
  return tk::SendMessage(m_hWnd, message, wParam, lParam);
}

bool CWnd::SetTimer(UINT id, UINT elapseMs) {
  if (m_hWnd == 0) return false;
  // Setting an id that is already running replaces it and counts from now: 500 ms set at tick
  // 10000 is due at 10500.
  GetState().timers[{m_hWnd, id}] = {elapseMs, GetTickCount64() + elapseMs};
  return true;
}

bool CWnd::KillTimer(UINT id) { return GetState().timers.erase({m_hWnd, id}) != 0; }

bool CWnd::IsTimerSet(UINT id) const { return m_hWnd != 0 && GetState().timers.contains({m_hWnd, id}); }

void CWnd::SetWindowText(const CString& text) {
  // Only a created top-level window whose text really changes gives up its old claim and tries for
  // the new one. In the other cases the text is just stored.
  if (m_hWnd != 0 && m_pParent == nullptr && text != m_strText) {
    detail::ReleaseCaption(m_hWnd);
    m_strText = text;
    m_bOwnsCaption = !text.empty() && detail::ClaimCaption(m_hWnd, text);
    return;
  }
  m_strText = text;
}

// Changes the text without claiming it as a caption, and gives up a claim held on the old text.
void CWnd::SetUnclaimedText(const CString& text) {
  if (m_bOwnsCaption) detail::ReleaseCaption(m_hWnd);
  m_bOwnsCaption = false;
  m_strText = text;
}

// Looks at direct children only, in creation order, so the earliest of two with the same id is
// found.
CWnd* CWnd::GetDlgItem(UINT id) const {
  for (CWnd* child : m_children)
    if (child->m_nId == id) return child;
  return nullptr;
}

RECT CWnd::GetClientRect() const {
  // Moves the origin to 0,0: a window from 10,20 to 110,70 gives 0,0,100,50.
  return {0, 0, m_rect.right - m_rect.left, m_rect.bottom - m_rect.top};
}

void CWnd::MoveWindow(const RECT& rect, bool /*repaint*/) { m_rect = rect; }

LRESULT CWnd::WindowProc(UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_COMMAND) {
    if (OnCmdMsg(LOWORD(wParam))) return 0;
    return DefWindowProc(message, wParam, lParam);
  }
  LRESULT result = 0;
  if (DispatchThroughMap(message, wParam, lParam, &result)) return result;
  return DefWindowProc(message, wParam, lParam);
}

bool CWnd::OnCmdMsg(UINT id) {
  LRESULT ignored = 0;
  return DispatchThroughMap(WM_COMMAND, id, 0, &ignored);
}

// A class with its own WM_CLOSE entry never gets here for it, so its window stays open unless the
// handler destroys it.
LRESULT CWnd::DefWindowProc(UINT message, WPARAM, LPARAM) {
  if (message == WM_CLOSE) DestroyWindow();
  return 0;
}

namespace {

// Joins several lambdas into one visitor, so std::visit picks the one that matches the held
// function type.
template <class... Fs>
struct Overloaded : Fs... {
  using Fs::operator()...;
};
template <class... Fs>
Overloaded(Fs...) -> Overloaded<Fs...>;  // clang 14 does not deduce aggregates itself

}  // namespace

// Runs the first matching entry and stops, so a derived class's entry hides one in its base.
// WM_COMMAND entries must match the command id too; a timer entry gets the id as its argument. The
// type of the stored function decides how the parameters are unpacked: for a SizeFn, an lParam of
// 0x00180050 arrives as 80 and 24.
bool CWnd::DispatchThroughMap(UINT message, WPARAM wParam, LPARAM lParam, LRESULT* result) {
  for (const MessageMap* map = GetMessageMap(); map != nullptr; map = map->base) {
    for (const MessageMapEntry& e : map->entries) {
      if (e.message != message) continue;
      if (message == WM_COMMAND && e.id != LOWORD(wParam)) continue;
      *result = 0;
      std::visit(Overloaded{
                     [&](MessageMapEntry::CommandFn fn) { (this->*fn)(); },
                     [&](MessageMapEntry::MessageFn fn) { *result = (this->*fn)(wParam, lParam); },
                     [&](MessageMapEntry::TimerFn fn) { (this->*fn)(static_cast<UINT>(wParam)); },
                     [&](MessageMapEntry::SizeFn fn) {
                       (this->*fn)(static_cast<UINT>(wParam), static_cast<int>(LOWORD(lParam)),
                                   static_cast<int>(HIWORD(lParam)));
                     },
                 },
                 e.fn);
      return true;
    }
  }
  return false;
}

namespace detail {

HWND FindLocalTopLevel(const CString& caption) {
  for (const auto& [hwnd, wnd] : GetState().windows)
    if (wnd->GetParent() == nullptr && wnd->GetWindowText() == caption) return hwnd;
  return 0;
}

}  // namespace detail
}  // namespace tk
