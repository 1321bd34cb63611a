// The window toolkit layer: windows behind integer handles, a single-threaded message
// queue with posted and sent messages, timers, a monotonic tick count and the poll()-based
// idle wait; message maps; the caption registry that gives the single-instance lock.
// Nothing here knows about mail. All texts are Shift_JIS bytes (CString).
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <variant>
#include <vector>

struct pollfd;

namespace tk {

using CString = std::string;  // owned Shift_JIS text
using HWND = uint32_t;        // 0: no window
using UINT = unsigned int;
using WPARAM = uintptr_t;
using LPARAM = intptr_t;
using LRESULT = intptr_t;

inline constexpr UINT WM_NULL = 0x0000;
inline constexpr UINT WM_DESTROY = 0x0002;
inline constexpr UINT WM_SIZE = 0x0005;
inline constexpr UINT WM_CLOSE = 0x0010;
inline constexpr UINT WM_QUIT = 0x0012;
inline constexpr UINT WM_COMMAND = 0x0111;
inline constexpr UINT WM_TIMER = 0x0113;
inline constexpr UINT WM_USER = 0x0400;

inline constexpr UINT INFINITE = 0xFFFFFFFF;  // a wait without a bound

inline constexpr UINT PM_NOREMOVE = 0;
inline constexpr UINT PM_REMOVE = 1;

// Framework command ids used by the program.
inline constexpr UINT ID_APP_ABOUT = 57664;
inline constexpr UINT ID_APP_EXIT = 57665;
inline constexpr UINT IDOK = 1;
inline constexpr UINT IDCANCEL = 2;

struct MSG {
  HWND hwnd = 0;
  UINT message = 0;
  WPARAM wParam = 0;
  LPARAM lParam = 0;
};

struct RECT {
  int left = 0, top = 0, right = 0, bottom = 0;
};

inline constexpr UINT LOWORD(uintptr_t v) { return static_cast<UINT>(v & 0xFFFF); }
inline constexpr UINT HIWORD(uintptr_t v) { return static_cast<UINT>((v >> 16) & 0xFFFF); }
inline constexpr LPARAM MAKELPARAM(UINT lo, UINT hi) {
  return static_cast<LPARAM>((lo & 0xFFFF) | ((hi & 0xFFFF) << 16));
}

class CWnd;

// One row of a message map: a message (or, for WM_COMMAND, a command id) and the member
// that handles it. Handlers are members of CWnd-derived classes, stored as CWnd members.
struct MessageMapEntry {
  using CommandFn = void (CWnd::*)();
  using MessageFn = LRESULT (CWnd::*)(WPARAM, LPARAM);
  using TimerFn = void (CWnd::*)(UINT);
  using SizeFn = void (CWnd::*)(UINT, int, int);
  UINT message;  // WM_COMMAND for commands
  UINT id;       // command id for WM_COMMAND, else 0
  std::variant<CommandFn, MessageFn, TimerFn, SizeFn> fn;
};

struct MessageMap {
  const MessageMap* base;  // the base class's map, consulted after this one; may be null
  std::span<const MessageMapEntry> entries;
};

// Entry builders, so a class writes its table without casts.
template <class T>
MessageMapEntry OnCommandEntry(UINT id, void (T::*fn)()) {
  return {WM_COMMAND, id, static_cast<MessageMapEntry::CommandFn>(fn)};
}
template <class T>
MessageMapEntry OnMessageEntry(UINT message, LRESULT (T::*fn)(WPARAM, LPARAM)) {
  return {message, 0, static_cast<MessageMapEntry::MessageFn>(fn)};
}
template <class T>
MessageMapEntry OnTimerEntry(void (T::*fn)(UINT)) {
  return {WM_TIMER, 0, static_cast<MessageMapEntry::TimerFn>(fn)};
}
template <class T>
MessageMapEntry OnSizeEntry(void (T::*fn)(UINT, int, int)) {
  return {WM_SIZE, 0, static_cast<MessageMapEntry::SizeFn>(fn)};
}
template <class T>
MessageMapEntry OnDestroyEntry(void (T::*fn)()) {
  return {WM_DESTROY, 0, static_cast<MessageMapEntry::CommandFn>(fn)};
}

// A window: an object registered under a handle. Destroying the object destroys the
// window; a message posted to a handle whose window is gone is dropped, so a window may be
// destroyed from inside its own handler.
class CWnd {
 public:
  CWnd();
  virtual ~CWnd();
  CWnd(const CWnd&) = delete;
  CWnd& operator=(const CWnd&) = delete;

  // Registers the window. A top-level window (no parent) with a caption claims that
  // caption in the caption registry. Creating a window twice is a programming error
  // (asserted). Returns true.
  bool CreateEx(const char* caption, CWnd* parent = nullptr, const RECT& rect = {});
  // Sends WM_DESTROY, destroys child windows, releases the handle and any caption claim.
  void DestroyWindow();
  HWND GetSafeHwnd() const { return m_hWnd; }
  CWnd* GetParent() const { return m_pParent; }
  static CWnd* FromHandle(HWND hwnd);

  bool PostMessage(UINT message, WPARAM wParam = 0, LPARAM lParam = 0);
  LRESULT SendMessage(UINT message, WPARAM wParam = 0, LPARAM lParam = 0);
  bool SetTimer(UINT id, UINT elapseMs);
  bool KillTimer(UINT id);
  bool IsTimerSet(UINT id) const;

  // A top-level window's caption is claimed in the caption registry while it stands.
  void SetWindowText(const CString& text);
  const CString& GetWindowText() const { return m_strText; }

  // Child windows (controls): rectangles in the parent's client pixels.
  CWnd* GetDlgItem(UINT id) const;
  UINT GetDlgCtrlID() const { return m_nId; }
  RECT GetClientRect() const;
  RECT GetWindowRectInParent() const { return m_rect; }
  void MoveWindow(const RECT& rect, bool repaint = true);

  // Runs the message map (this class's, then its bases'), else DefWindowProc.
  virtual LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam);
  // Command routing: true when some map handled the command.
  virtual bool OnCmdMsg(UINT id);

 protected:
  virtual const MessageMap* GetMessageMap() const { return nullptr; }
  virtual LRESULT DefWindowProc(UINT message, WPARAM wParam, LPARAM lParam);
  // Looks the message up in this object's maps; true with *result set when handled.
  bool DispatchThroughMap(UINT message, WPARAM wParam, LPARAM lParam, LRESULT* result);
  // Sets the caption without claiming it (and gives up any claim): for a caption that
  // stands for nothing a second process could be refused for.
  void SetUnclaimedText(const CString& text);

  HWND m_hWnd = 0;
  CWnd* m_pParent = nullptr;
  UINT m_nId = 0;
  RECT m_rect{};
  CString m_strText;
  std::vector<CWnd*> m_children;
  bool m_bOwnsCaption = false;
};

// --- The queue, nested pumps and the idle wait ---------------------------------------

// Removes (PM_REMOVE) or only looks at the next message for any window of the thread.
// A due timer yields one WM_TIMER when the queue is read. Never waits.
bool PeekMessage(MSG* msg, HWND hwnd, UINT filterMin, UINT filterMax, UINT removeFlag);
// Takes the next message, waiting (idle wait) until there is one. False for WM_QUIT.
bool GetMessage(MSG* msg, HWND hwnd, UINT filterMin, UINT filterMax);
LRESULT DispatchMessage(const MSG* msg);
bool PostMessage(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);
LRESULT SendMessage(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);
void PostQuitMessage(int exitCode);
// True once a WM_QUIT was posted (and not yet taken by the outermost loop).
bool QuitPosted();
int QuitExitCode();

// Monotonic milliseconds; 64-bit, never wraps.
uint64_t GetTickCount64();
// The idle wait standing for a sleep: one poll() over every poll source, standard input
// and the signal pipe, bounded by `ms` and by the next timer. Returns as soon as anything
// is ready; does nothing more than deliver what became ready (socket events, keys,
// signals) into the queue. Returns at once when there is already something to read, and
// when nothing at all could end an INFINITE wait (no timer, no source, no watched signal).
void Sleep(UINT ms);

// A source of readiness that the idle wait polls (asynchronous sockets, terminal keys).
class PollSource {
 public:
  virtual ~PollSource() = default;
  // Appends the descriptors and events it wants polled now.
  virtual void AddPollFds(std::vector<pollfd>& fds) = 0;
  // Called for each of its descriptors that poll() reported (revents != 0).
  virtual void OnPollReady(const pollfd& pfd) = 0;
};
void RegisterPollSource(PollSource* source);
void UnregisterPollSource(PollSource* source);

// Signals (SIGINT, SIGTERM, SIGWINCH, ...) arrive through a self-pipe and are handed to
// `handler` on the GUI thread, from the idle wait. Replaces any earlier handler for signo.
void WatchSignal(int signo, void (*handler)(int signo));

// The message loop of the outermost level: runs until WM_QUIT; returns its exit code.
int RunMessageLoop();

// --- The caption registry --------------------------------------------------------------

// Nonzero when a top-level window with exactly this caption exists in this process or
// another process of the same OS user holds the caption. When nothing holds it, this
// process reserves the caption, so that a SetWindowText with it that follows cannot lose a
// race against a second process starting at the same moment.
HWND FindWindow(const char* className, const char* caption);
// The registry's directory (0700, per OS user): $XDG_RUNTIME_DIR/vordex, else the
// fallback the application set, else /tmp/vordex-UID. Overridable for tests with
// VORDEX_RUNTIME_DIR.
std::string CaptionRegistryDir();
// The directory to use when no runtime directory is set (a private folder of the
// application's own, so that no other user can take a guessable name first).
void SetCaptionRegistryFallbackDir(const std::string& dir);
// Why the last FindWindow could not consult the registry (directory not private, lock
// file not usable); empty when it could. FindWindow answers 0 in that case.
const std::string& CaptionRegistryError();

}  // namespace tk
