// The single-threaded message queue: posted messages in order, synthesised timer messages,
// the sticky quit, and the loops over them. Reading the queue never waits; GetMessage waits
// through the idle wait (idle_wait.cpp) until there is something to read.
#include <limits>

#include "toolkit/toolkit.h"
#include "toolkit/toolkit_state.h"

namespace tk {
namespace detail {

State& GetState() {
  static Immortal<State> state;
  return state.get();
}

int MsUntilNextTimer() {
  auto& s = GetState();
  if (s.timers.empty()) return -1;
  const uint64_t now = GetTickCount64();
  uint64_t soonest = std::numeric_limits<uint64_t>::max();
  for (const auto& [key, t] : s.timers) soonest = std::min(soonest, t.dueTick);
  if (soonest <= now) return 0;
  return static_cast<int>(std::min<uint64_t>(soonest - now, std::numeric_limits<int>::max()));
}

bool QueueHasWork() {
  auto& s = GetState();
  for (const MSG& m : s.posted)
    if (m.hwnd == 0 || s.windows.contains(m.hwnd)) return true;
  return s.quitPending || MsUntilNextTimer() == 0;
}

}  // namespace detail

namespace {

using detail::GetState;

bool Matches(const MSG& m, HWND hwnd, UINT filterMin, UINT filterMax) {
  if (hwnd != 0 && m.hwnd != hwnd) return false;
  if (filterMin == 0 && filterMax == 0) return true;
  return m.message >= filterMin && m.message <= filterMax;
}

bool TakePosted(MSG* msg, HWND hwnd, UINT filterMin, UINT filterMax, UINT removeFlag) {
  auto& s = GetState();
  for (auto it = s.posted.begin(); it != s.posted.end();) {
    if (it->hwnd != 0 && !s.windows.contains(it->hwnd)) {
      it = s.posted.erase(it);  // its window is gone: dropped
      continue;
    }
    if (Matches(*it, hwnd, filterMin, filterMax)) {
      *msg = *it;
      if (removeFlag & PM_REMOVE) s.posted.erase(it);
      return true;
    }
    ++it;
  }
  return false;
}

bool TakeDueTimer(MSG* msg, HWND hwnd, UINT filterMin, UINT filterMax, UINT removeFlag) {
  auto& s = GetState();
  const uint64_t now = GetTickCount64();
  detail::Timer* best = nullptr;
  MSG found;
  for (auto& [key, t] : s.timers) {
    if (t.dueTick > now) continue;
    MSG m{key.first, WM_TIMER, key.second, 0};
    if (!Matches(m, hwnd, filterMin, filterMax)) continue;
    if (best == nullptr || t.dueTick < best->dueTick) {
      best = &t;
      found = m;
    }
  }
  if (best == nullptr) return false;
  *msg = found;
  // However late the read, a due timer yields one message and then waits a full period.
  if (removeFlag & PM_REMOVE) best->dueTick = now + best->elapseMs;
  return true;
}

}  // namespace

bool PeekMessage(MSG* msg, HWND hwnd, UINT filterMin, UINT filterMax, UINT removeFlag) {
  if (TakePosted(msg, hwnd, filterMin, filterMax, removeFlag)) return true;
  auto& s = GetState();
  if (s.quitPending && ((filterMin == 0 && filterMax == 0) ||
                        (WM_QUIT >= filterMin && WM_QUIT <= filterMax))) {
    // The quit stays pending for the outermost loop: a nested pump that takes it ends its
    // wait, and whether or not it posts it again, GetMessage still ends the main loop.
    *msg = MSG{0, WM_QUIT, static_cast<WPARAM>(s.quitCode), 0};
    return true;
  }
  return TakeDueTimer(msg, hwnd, filterMin, filterMax, removeFlag);
}

bool GetMessage(MSG* msg, HWND hwnd, UINT filterMin, UINT filterMax) {
  while (!PeekMessage(msg, hwnd, filterMin, filterMax, PM_REMOVE)) {
    const int next = detail::MsUntilNextTimer();
    Sleep(next < 0 ? std::numeric_limits<UINT>::max() : static_cast<UINT>(next));
  }
  if (msg->message == WM_QUIT) {
    GetState().quitPending = false;
    return false;
  }
  return true;
}

LRESULT DispatchMessage(const MSG* msg) {
  CWnd* wnd = CWnd::FromHandle(msg->hwnd);
  if (wnd == nullptr) return 0;
  if (msg->message == WM_TIMER && !GetState().timers.contains({msg->hwnd, static_cast<UINT>(msg->wParam)}))
    return 0;  // killed between the read and the dispatch
  return wnd->WindowProc(msg->message, msg->wParam, msg->lParam);
}

bool PostMessage(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  auto& s = GetState();
  if (hwnd == 0 || !s.windows.contains(hwnd)) return false;
  s.posted.push_back({hwnd, message, wParam, lParam});
  return true;
}

LRESULT SendMessage(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  CWnd* wnd = CWnd::FromHandle(hwnd);
  return wnd == nullptr ? 0 : wnd->WindowProc(message, wParam, lParam);
}

void PostQuitMessage(int exitCode) {
  auto& s = GetState();
  s.quitPending = true;
  s.quitCode = exitCode;
}

bool QuitPosted() { return GetState().quitPending; }

int QuitExitCode() { return GetState().quitCode; }

int RunMessageLoop() {
  MSG msg;
  while (GetMessage(&msg, 0, 0, 0)) DispatchMessage(&msg);
  return static_cast<int>(msg.wParam);
}

}  // namespace tk
