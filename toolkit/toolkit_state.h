// The toolkit's process-wide state, shared by its own files only: the window table, the
// posted-message queue, the timers and the quit flag. Not part of the toolkit's API.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <new>
#include <unordered_map>

#include "toolkit/toolkit.h"

namespace tk::detail {

struct Timer {
  UINT elapseMs = 0;
  uint64_t dueTick = 0;
};

struct State {
  std::unordered_map<HWND, CWnd*> windows;
  HWND nextHandle = 1;
  std::deque<MSG> posted;
  std::map<std::pair<HWND, UINT>, Timer> timers;
  bool quitPending = false;
  int quitCode = 0;
};

State& GetState();

// Process-wide state that is never destroyed: windows and poll sources held in other
// statics may still reach it while the process's statics are torn down.
template <class T>
class Immortal {
 public:
  Immortal() { ::new (static_cast<void*>(m_storage)) T(); }
  T& get() { return *std::launder(reinterpret_cast<T*>(m_storage)); }

 private:
  alignas(T) unsigned char m_storage[sizeof(T)];
};

// Milliseconds until the next timer is due: 0 when one is due now, -1 when none stands.
int MsUntilNextTimer();
// True when a read of the queue would return something now (a posted message for a live
// window, a quit or a due timer).
bool QueueHasWork();

// Caption registry, used by CWnd: claims `caption` for the window `hwnd` (adopting a
// reservation made by FindWindow), or releases the claim of `hwnd`. Claim: false when
// another process holds the caption or the registry cannot be used.
bool ClaimCaption(HWND hwnd, const CString& caption);
void ReleaseCaption(HWND hwnd);
// The top-level window of this process with exactly this caption, or 0.
HWND FindLocalTopLevel(const CString& caption);

}  // namespace tk::detail
