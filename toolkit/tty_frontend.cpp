// The terminal frontend: the frame's caption on the first row, its menu bar on the second,
// the form below, laid out from pixel rectangles in cells of 8 x 16 pixels, a progress line
// under the form, and a modal dialog as a box over it all. Redraws happen right before each
// idle wait, only when something changed; keys go to the open dialog or to the menus. The
// terminal is restored at the end, leaving the last form on screen. All text is shown
// through SjisToDisplayUtf8. The grid is tty_screen, the menus tty_menu, the keys
// tty_keys, the terminal itself tty_terminal.
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string_view>

#include "toolkit/frontend.h"
#include "toolkit/tty_keys.h"
#include "toolkit/tty_menu.h"
#include "toolkit/tty_screen.h"
#include "toolkit/tty_terminal.h"

namespace tk {
namespace {

constexpr int kCaptionRow = 0;
constexpr int kMenuRow = 1;
constexpr int kFormTop = 2;  // rows above the form: caption and menu bar

class TtyFrontend : public Frontend, public PollSource {
 public:
  TtyFrontend() {
    s_instance = this;
    m_bWatchesSuspend = m_terminal.HasKeys();
    CTtyTerminal::QuerySize(&m_nCols, &m_nRows);
    CTtyTerminal::Write("\x1b[?25l\x1b[H\x1b[2J");
    RegisterPollSource(this);
    WatchSignal(SIGWINCH, &TtyFrontend::OnWinch);
    if (m_bWatchesSuspend) WatchSignal(SIGTSTP, &TtyFrontend::OnSuspend);
  }

  ~TtyFrontend() override { Shutdown(); }

  void Shutdown() override {
    if (m_bShutDown) return;
    m_bShutDown = true;
    WatchSignal(SIGWINCH, nullptr);
    if (m_bWatchesSuspend) WatchSignal(SIGTSTP, nullptr);
    UnregisterPollSource(this);
    // The screen keeps what was drawn last (FrameClosing drew the final form).
    if (m_bDirty && CWnd::FromHandle(m_hForm) != nullptr) Draw();
    // Below the last form, cursor back, keys as they were.
    CTtyTerminal::Write("\x1b[" + std::to_string(m_nLastRow + 2) + ";1H\x1b[?25h");
    m_terminal.Restore();
    if (s_instance == this) s_instance = nullptr;
  }

  void FrameChanged(CFrameWnd& frame) override {
    m_hFrame = frame.GetSafeHwnd();
    m_bDirty = true;
  }
  // The screen that stays after the end: the form as it was, menus and boxes closed.
  void FrameClosing(CFrameWnd& frame) override {
    if (frame.GetSafeHwnd() != m_hFrame) return;
    m_menus.Close();
    m_pModal = nullptr;
    Draw();
  }
  void FormShown(CFormView& form) override {
    m_hForm = form.GetSafeHwnd();
    m_bDirty = true;
  }
  void ProgressChanged(const CString& text) override {
    m_strProgress = text;
    m_bDirty = true;
  }
  void InitialClientSize(int* cx, int* cy) override {
    *cx = m_nCols * kCellWidth;
    *cy = std::max(0, m_nRows - kFormTop - 1) * kCellHeight;  // the last row: the progress line
  }

  intptr_t RunModal(CDialog& dialog) override {
    CDialog* outer = m_pModal;
    m_pModal = &dialog;
    m_nModalResult = 0;
    m_bDirty = true;
    // The run goes on while the box stands: messages are dispatched as in the main loop.
    while (m_nModalResult == 0 && !QuitPosted() && !m_bShutDown) {
      MSG msg;
      if (PeekMessage(&msg, 0, 0, 0, PM_REMOVE)) {
        if (msg.message == WM_QUIT) break;  // stays pending for the main loop
        DispatchMessage(&msg);
      } else {
        Sleep(INFINITE);
      }
    }
    m_pModal = outer;
    m_bDirty = true;
    return m_nModalResult != 0 ? m_nModalResult : IDCANCEL;
  }

  // PollSource: called right before each wait, so this is where the screen is brought up
  // to date.
  void AddPollFds(std::vector<pollfd>& fds) override {
    if (m_bDirty) Draw();
    if (m_terminal.HasKeys()) fds.push_back({STDIN_FILENO, POLLIN, 0});
  }

  void OnPollReady(const pollfd& pfd) override {
    char buf[256];
    const ssize_t n = ::read(pfd.fd, buf, sizeof buf);
    if (n <= 0) {
      if (n == 0 || (errno != EINTR && errno != EAGAIN)) m_terminal.LoseKeys();  // input gone
      return;
    }
    for (const TtyKey& key : DecodeTtyKeys(std::string_view(buf, static_cast<size_t>(n)))) OnKey(key);
    m_bDirty = true;
  }

 private:
  // Ctrl+Z: the terminal is given back while the process is stopped and taken again,
  // with the screen redrawn, when it continues. Runs on the GUI thread.
  static void OnSuspend(int) {
    TtyFrontend* self = s_instance;
    if (self == nullptr) return;
    CTtyTerminal::Write("\x1b[" + std::to_string(self->m_nLastRow + 2) + ";1H\x1b[?25h");
    self->m_terminal.Restore();
    WatchSignal(SIGTSTP, nullptr);
    ::raise(SIGTSTP);  // stops here until SIGCONT
    WatchSignal(SIGTSTP, &TtyFrontend::OnSuspend);
    self->m_terminal.Retake();
    CTtyTerminal::Write("\x1b[?25l\x1b[2J");
    self->ApplyResize();  // the terminal may have changed meanwhile; redraws
  }

  // Runs on the GUI thread, from the idle wait.
  static void OnWinch(int) {
    if (s_instance != nullptr) s_instance->ApplyResize();
  }

  void ApplyResize() {
    CTtyTerminal::QuerySize(&m_nCols, &m_nRows);
    CTtyTerminal::Write("\x1b[2J");
    if (auto* frame = dynamic_cast<CFrameWnd*>(CWnd::FromHandle(m_hFrame)); frame != nullptr) {
      int cx = 0, cy = 0;
      InitialClientSize(&cx, &cy);
      frame->SetClientSize(cx, cy);
    }
    m_bDirty = true;
  }

  // --- Keys: the open dialog takes Enter and Esc and nothing else; else the menus --------

  const MenuTemplate* Menu() const {
    auto* frame = dynamic_cast<CFrameWnd*>(CWnd::FromHandle(m_hFrame));
    return frame != nullptr ? frame->Menu() : nullptr;
  }

  void OnKey(const TtyKey& key) {
    if (m_pModal != nullptr) {
      if (key.kind == TtyKey::kEnter) m_nModalResult = IDOK;
      if (key.kind == TtyKey::kEscape) m_nModalResult = IDCANCEL;
      return;
    }
    unsigned chosen = 0;
    switch (key.kind) {
      case TtyKey::kF10: m_menus.OnF10(Menu()); break;
      case TtyKey::kArrow: m_menus.OnArrow(Menu(), key.code); break;
      case TtyKey::kAltLetter: m_menus.OnAltLetter(Menu(), key.code); break;
      case TtyKey::kEscape: m_menus.Close(); break;
      case TtyKey::kEnter: chosen = m_menus.OnEnter(Menu()); break;
      case TtyKey::kLetter: chosen = m_menus.OnLetter(Menu(), key.code); break;
    }
    // A chosen item is posted to the frame, as a click would be.
    if (chosen != 0) PostMessage(m_hFrame, WM_COMMAND, chosen, 0);
  }

  // --- Drawing ---------------------------------------------------------------------

  // One control at its pixel rectangle, offset by `top` rows and `left` columns.
  void DrawControl(const CControl& c, int top, int left) {
    const RECT r = c.GetWindowRectInParent();
    const int col = left + r.left / kCellWidth;
    const int width = std::max(1, (r.right - r.left) / kCellWidth);
    const bool multiLine = c.Kind() == ControlKind::Edit && (c.Style() & ES_MULTILINE) != 0;
    if (!multiLine) {
      // Single-row controls sit on the row of their vertical centre.
      const int row = top + (r.top + r.bottom) / 2 / kCellHeight;
      switch (c.Kind()) {
        case ControlKind::Edit: {
          m_screen.Put(row, col, "[", 1);
          m_screen.Fill(row, col + 1, width - 2, kUnderline);
          // The end of a long line stays visible, as a horizontally scrolling edit shows it.
          std::string text = SjisToDisplayUtf8(c.GetWindowText());
          while (m_screen.TextWidth(text) > width - 2) {
            size_t i = 0;
            NextCodePoint(text, i);
            text.erase(0, i);
          }
          m_screen.Put(row, col + 1, text, width - 2, kUnderline);
          m_screen.Put(row, col + width - 1, "]", 1);
          break;
        }
        case ControlKind::Icon:
          m_screen.Put(row, col, "[V]", width, kBold);
          break;
        case ControlKind::PushButton:
        case ControlKind::DefPushButton: {
          const Mnemonic m = ParseMnemonic(SjisToDisplayUtf8(c.GetWindowText()));
          const int w = m_screen.TextWidth(m.text) + 4;
          m_screen.Put(row, col, "[ " + m.text + " ]", std::max(width, w),
                       static_cast<unsigned char>(c.Kind() == ControlKind::DefPushButton ? kReverse : kPlain));
          break;
        }
        case ControlKind::Static:
          // A cell is wider than the form's font: a label may run on into free cells.
          m_screen.Put(row, col, ParseMnemonic(SjisToDisplayUtf8(c.GetWindowText())).text,
                       std::max(width, m_nClipRight - col));
          break;
      }
      return;
    }
    // A multi-line edit: a box whose inside shows the last lines of its text.
    const int row0 = top + r.top / kCellHeight;
    const int rows = std::max(2, (r.bottom - r.top) / kCellHeight);
    const int inner = std::max(0, width - 2);
    m_screen.Put(row0, col, "┌" + Repeat("─", inner) + "┐", width);
    std::vector<std::string> lines;
    const std::string text = SjisToDisplayUtf8(c.GetWindowText(), true);
    size_t start = 0;
    while (start <= text.size()) {
      const size_t nl = text.find('\n', start);
      lines.push_back(text.substr(start, nl == std::string::npos ? std::string::npos : nl - start));
      if (nl == std::string::npos) break;
      start = nl + 1;
    }
    const int visible = rows - 2;
    const size_t first = lines.size() > static_cast<size_t>(visible) ? lines.size() - visible : 0;
    for (int k = 0; k < visible; ++k) {
      const int row = row0 + 1 + k;
      m_screen.Put(row, col, "│", 1);
      m_screen.Fill(row, col + 1, inner, kPlain);
      if (first + k < lines.size()) m_screen.Put(row, col + 1, lines[first + k], inner);
      m_screen.Put(row, col + 1 + inner, "│", 1);
    }
    m_screen.Put(row0 + rows - 1, col, "└" + Repeat("─", inner) + "┘", width);
  }

  void DrawModal() {
    if (m_pModal == nullptr || m_pModal->Template() == nullptr) return;
    const DialogTemplate& t = *m_pModal->Template();
    const int width = t.cx / 4 + 2;
    const int height = (t.cy + 7) / 8 + 2;
    const int left = std::max(0, (m_nCols - width) / 2);
    const int top = std::max(kFormTop, (m_nRows - height) / 2);
    const std::string caption = t.caption != nullptr ? SjisToDisplayUtf8(t.caption) : "";
    for (int r = 0; r < height; ++r) m_screen.Fill(top + r, left, width, kPlain);
    m_screen.Put(top, left, "┌" + Repeat("─", width - 2) + "┐", width);
    m_screen.Put(top, left + 2, " " + caption + " ", width - 4, kBold);
    for (int r = 1; r < height - 1; ++r) {
      m_screen.Put(top + r, left, "│", 1);
      m_screen.Put(top + r, left + width - 1, "│", 1);
    }
    m_screen.Put(top + height - 1, left, "└" + Repeat("─", width - 2) + "┘", width);
    m_nClipRight = left + width - 1;
    for (const auto& control : m_pModal->Controls())
      if (control->Kind() == ControlKind::Static) DrawControl(*control, top + 1, left + 1);
    m_nClipRight = m_nCols;
    for (const auto& control : m_pModal->Controls())
      if (control->Kind() != ControlKind::Static) DrawControl(*control, top + 1, left + 1);
  }

  void Draw() {
    m_bDirty = false;
    m_screen.Reset(m_nCols, m_nRows);
    m_nClipRight = m_nCols;
    auto* frame = dynamic_cast<CFrameWnd*>(CWnd::FromHandle(m_hFrame));
    if (frame != nullptr) {
      m_strCaption = SjisToDisplayUtf8(frame->GetWindowText());
      m_pLastMenu = frame->Menu();
    }
    m_screen.Fill(kCaptionRow, 0, m_nCols, kReverse);
    const int cw = m_screen.TextWidth(m_strCaption);
    m_screen.Put(kCaptionRow, std::max(0, (m_nCols - cw) / 2), m_strCaption, m_nCols, kReverse | kBold);
    m_menus.DrawBar(m_screen, m_pLastMenu, kMenuRow);
    int formBottom = kFormTop;
    auto* form = dynamic_cast<CFormView*>(CWnd::FromHandle(m_hForm));
    if (form != nullptr) {
      for (const auto& control : form->Controls())
        if (control->Kind() == ControlKind::Static) DrawControl(*control, kFormTop, 0);
      for (const auto& control : form->Controls()) {
        if (control->Kind() != ControlKind::Static) DrawControl(*control, kFormTop, 0);
        formBottom = std::max(formBottom, kFormTop + (control->GetWindowRectInParent().bottom + kCellHeight - 1) / kCellHeight);
      }
      m_lastFormBottom = formBottom;
    } else {
      formBottom = m_lastFormBottom;
    }
    formBottom = std::min(formBottom, m_nRows - 1);
    if (!m_strProgress.empty()) m_screen.Put(formBottom, 1, SjisToDisplayUtf8(m_strProgress), m_nCols - 2);
    m_nLastRow = std::min(m_nRows - 1, formBottom + (m_strProgress.empty() ? 0 : 1));
    m_menus.DrawPopup(m_screen, m_pLastMenu, kMenuRow);
    DrawModal();
    CTtyTerminal::Write(m_screen.Render());
  }

  static inline TtyFrontend* s_instance = nullptr;
  CTtyTerminal m_terminal;
  CTtyScreen m_screen;
  CTtyMenus m_menus;
  bool m_bWatchesSuspend = false;
  bool m_bShutDown = false;
  bool m_bDirty = true;
  int m_nCols = 80;
  int m_nRows = 24;
  int m_nLastRow = 0;
  int m_nClipRight = 80;  // labels may run on up to this column
  int m_lastFormBottom = kFormTop;
  HWND m_hFrame = 0;
  HWND m_hForm = 0;
  std::string m_strCaption;
  const MenuTemplate* m_pLastMenu = nullptr;
  CString m_strProgress;
  CDialog* m_pModal = nullptr;
  intptr_t m_nModalResult = 0;
};

}  // namespace

std::unique_ptr<Frontend> MakeTtyFrontend() {
  if (!::isatty(STDOUT_FILENO)) return nullptr;
  return std::make_unique<TtyFrontend>();
}

}  // namespace tk
