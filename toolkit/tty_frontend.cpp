// The terminal frontend: the frame's caption on the first row, its menu bar on the second,
// the form below, laid out from pixel rectangles in cells of 8 x 16 pixels, and a progress
// line under the form. Redraws happen right before each idle wait, only when something
// changed. Keys (F10 or Alt+letter for the menus, arrows, Enter, Esc) are read from
// standard input when it is a terminal; the terminal is restored at the end, leaving the
// last form on screen. All text is shown through SjisToDisplayUtf8.
#include <locale.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>
#include <wchar.h>

#include <algorithm>
#include <cerrno>
#include <string_view>

#include "text/utf8.h"
#include "toolkit/frontend.h"

namespace tk {
namespace {

constexpr int kCaptionRow = 0;
constexpr int kMenuRow = 1;
constexpr int kFormTop = 2;  // rows above the form: caption and menu bar

enum Attr : unsigned char { kPlain = 0, kReverse = 1, kUnderline = 2, kBold = 4 };

struct Cell {
  std::string glyph = " ";  // empty: the right half of a double-width glyph
  unsigned char attr = kPlain;
};

// A menu or button text without its '&' and the position of its mnemonic letter.
struct Mnemonic {
  std::string text;  // UTF-8
  size_t letterByte = std::string::npos;
  char letter = 0;  // lower case ASCII
};

Mnemonic ParseMnemonic(const std::string& utf8) {
  Mnemonic m;
  for (size_t i = 0; i < utf8.size(); ++i) {
    if (utf8[i] == '&' && i + 1 < utf8.size()) {
      ++i;
      if (utf8[i] != '&' && m.letter == 0 && static_cast<unsigned char>(utf8[i]) < 0x80) {
        m.letterByte = m.text.size();
        m.letter = static_cast<char>(std::tolower(static_cast<unsigned char>(utf8[i])));
      }
    }
    m.text += utf8[i];
  }
  return m;
}

// Decodes one UTF-8 sequence at s[i] (a byte that is not UTF-8 stands for itself);
// advances i.
uint32_t NextCodePoint(std::string_view s, size_t& i) {
  const text::Utf8Char c = text::DecodeUtf8At(s, i);
  i += c.length;
  return c.codePoint;
}

class TtyFrontend : public Frontend, public PollSource {
 public:
  TtyFrontend() {
    s_instance = this;
    m_utf8 = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", nullptr);
    // Keys only in the foreground: a background job changing the terminal would be stopped.
    m_bKeys = ::isatty(STDIN_FILENO) && ::tcgetpgrp(STDIN_FILENO) == ::getpgrp() &&
              ::tcgetattr(STDIN_FILENO, &m_saved) == 0;
    if (m_bKeys) {
      termios raw = m_saved;
      raw.c_lflag &= ~(ICANON | ECHO);  // ISIG stays: Ctrl+C still stops the run
      raw.c_iflag &= ~(IXON | ICRNL);
      raw.c_cc[VMIN] = 0;
      raw.c_cc[VTIME] = 0;
      m_raw = raw;
      ::tcsetattr(STDIN_FILENO, TCSANOW, &raw);
    }
    QuerySize();
    Write("\x1b[?25l\x1b[H\x1b[2J");
    RegisterPollSource(this);
    WatchSignal(SIGWINCH, &TtyFrontend::OnWinch);
    if (m_bKeys) WatchSignal(SIGTSTP, &TtyFrontend::OnSuspend);
  }

  ~TtyFrontend() override { Shutdown(); }

  void Shutdown() override {
    if (m_bShutDown) return;
    m_bShutDown = true;
    WatchSignal(SIGWINCH, nullptr);
    if (m_bKeys) WatchSignal(SIGTSTP, nullptr);
    UnregisterPollSource(this);
    // The screen keeps what was drawn last (FrameClosing drew the final form).
    if (m_bDirty && CWnd::FromHandle(m_hForm) != nullptr) Draw();
    // Below the last form, cursor back, keys as they were.
    Write("\x1b[" + std::to_string(m_nLastRow + 2) + ";1H\x1b[?25h");
    if (m_bKeys) ::tcsetattr(STDIN_FILENO, TCSANOW, &m_saved);
    if (m_utf8 != nullptr) ::freelocale(m_utf8);
    m_utf8 = nullptr;
    if (s_instance == this) s_instance = nullptr;
  }

  void FrameChanged(CFrameWnd& frame) override {
    m_hFrame = frame.GetSafeHwnd();
    m_bDirty = true;
  }
  // The screen that stays after the end: the form as it was, menus and boxes closed.
  void FrameClosing(CFrameWnd& frame) override {
    if (frame.GetSafeHwnd() != m_hFrame) return;
    m_nOpenMenu = -1;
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
    if (m_bKeys) fds.push_back({STDIN_FILENO, POLLIN, 0});
  }

  void OnPollReady(const pollfd& pfd) override {
    char buf[256];
    const ssize_t n = ::read(pfd.fd, buf, sizeof buf);
    if (n <= 0) {
      if (n == 0 || (errno != EINTR && errno != EAGAIN)) m_bKeys = false;  // input gone
      return;
    }
    HandleKeys(std::string_view(buf, static_cast<size_t>(n)));
  }

 private:
  // Ctrl+Z: the terminal is given back while the process is stopped and taken again,
  // with the screen redrawn, when it continues. Runs on the GUI thread.
  static void OnSuspend(int) {
    TtyFrontend* self = s_instance;
    if (self == nullptr) return;
    Write("\x1b[" + std::to_string(self->m_nLastRow + 2) + ";1H\x1b[?25h");
    ::tcsetattr(STDIN_FILENO, TCSANOW, &self->m_saved);
    WatchSignal(SIGTSTP, nullptr);
    ::raise(SIGTSTP);  // stops here until SIGCONT
    WatchSignal(SIGTSTP, &TtyFrontend::OnSuspend);
    if (::tcgetpgrp(STDIN_FILENO) == ::getpgrp()) ::tcsetattr(STDIN_FILENO, TCSANOW, &self->m_raw);
    Write("\x1b[?25l\x1b[2J");
    self->ApplyResize();  // the terminal may have changed meanwhile; redraws
  }

  // Runs on the GUI thread, from the idle wait.
  static void OnWinch(int) {
    if (s_instance != nullptr) s_instance->ApplyResize();
  }

  void QuerySize() {
    winsize ws{};
    if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0 && ws.ws_row > 0) {
      m_nCols = ws.ws_col;
      m_nRows = ws.ws_row;
    }
  }

  void ApplyResize() {
    QuerySize();
    Write("\x1b[2J");
    if (auto* frame = dynamic_cast<CFrameWnd*>(CWnd::FromHandle(m_hFrame)); frame != nullptr) {
      int cx = 0, cy = 0;
      InitialClientSize(&cx, &cy);
      frame->SetClientSize(cx, cy);
    }
    m_bDirty = true;
  }

  // --- Keys ------------------------------------------------------------------------

  const MenuTemplate* Menu() const {
    auto* frame = dynamic_cast<CFrameWnd*>(CWnd::FromHandle(m_hFrame));
    return frame != nullptr ? frame->Menu() : nullptr;
  }

  void HandleKeys(std::string_view keys) {
    while (!keys.empty()) {
      size_t used = 1;
      if (keys.starts_with("\x1b[21~")) {
        used = 5;
        OnF10();
      } else if (keys.starts_with("\x1b[") && keys.size() >= 3) {
        used = 3;
        OnArrow(keys[2]);
      } else if (keys.starts_with("\x1bO") && keys.size() >= 3) {
        used = 3;
        OnArrow(keys[2]);
      } else if (keys[0] == '\x1b' && keys.size() >= 2 && std::isalpha(static_cast<unsigned char>(keys[1]))) {
        used = 2;
        OnAltLetter(static_cast<char>(std::tolower(static_cast<unsigned char>(keys[1]))));
      } else if (keys[0] == '\x1b') {
        OnEscape();
      } else if (keys[0] == '\r' || keys[0] == '\n') {
        OnEnter();
      } else if (std::isalpha(static_cast<unsigned char>(keys[0]))) {
        OnLetter(static_cast<char>(std::tolower(static_cast<unsigned char>(keys[0]))));
      }
      keys.remove_prefix(std::min(used, keys.size()));
      m_bDirty = true;
    }
  }

  void OnF10() {
    if (m_pModal != nullptr) return;
    if (m_nOpenMenu >= 0) {
      m_nOpenMenu = -1;
    } else if (const MenuTemplate* menu = Menu(); menu != nullptr && !menu->popups.empty()) {
      OpenMenu(0);
    }
  }

  void OpenMenu(int popup) {
    m_nOpenMenu = popup;
    m_nSelected = FirstSelectable(popup, 0, +1);
  }

  int FirstSelectable(int popup, int from, int step) const {
    const MenuTemplate* menu = Menu();
    if (menu == nullptr) return -1;
    const auto& items = menu->popups[popup].items;
    const int n = static_cast<int>(items.size());
    for (int k = 0; k < n; ++k) {
      const int i = ((from + step * k) % n + n) % n;
      if (items[i].text != nullptr && !items[i].disabled) return i;
    }
    return -1;
  }

  void OnAltLetter(char letter) {
    if (m_pModal != nullptr) return;
    const MenuTemplate* menu = Menu();
    if (menu == nullptr) return;
    for (size_t p = 0; p < menu->popups.size(); ++p) {
      if (ParseMnemonic(SjisToDisplayUtf8(menu->popups[p].text)).letter == letter) {
        OpenMenu(static_cast<int>(p));
        return;
      }
    }
  }

  void OnLetter(char letter) {
    const MenuTemplate* menu = Menu();
    if (m_pModal != nullptr || m_nOpenMenu < 0 || menu == nullptr) return;
    const auto& items = menu->popups[m_nOpenMenu].items;
    for (size_t i = 0; i < items.size(); ++i) {
      if (items[i].text != nullptr && !items[i].disabled &&
          ParseMnemonic(SjisToDisplayUtf8(items[i].text)).letter == letter) {
        Choose(items[i].id);
        return;
      }
    }
  }

  void OnArrow(char code) {
    const MenuTemplate* menu = Menu();
    if (m_pModal != nullptr || m_nOpenMenu < 0 || menu == nullptr) return;
    const int popups = static_cast<int>(menu->popups.size());
    switch (code) {
      case 'C': OpenMenu((m_nOpenMenu + 1) % popups); break;
      case 'D': OpenMenu((m_nOpenMenu + popups - 1) % popups); break;
      case 'B': m_nSelected = FirstSelectable(m_nOpenMenu, m_nSelected + 1, +1); break;
      case 'A': m_nSelected = FirstSelectable(m_nOpenMenu, m_nSelected - 1, -1); break;
      default: break;
    }
  }

  void OnEscape() {
    if (m_pModal != nullptr)
      m_nModalResult = IDCANCEL;
    else
      m_nOpenMenu = -1;
  }

  void OnEnter() {
    if (m_pModal != nullptr) {
      m_nModalResult = IDOK;
      return;
    }
    const MenuTemplate* menu = Menu();
    if (m_nOpenMenu < 0 || m_nSelected < 0 || menu == nullptr) return;
    Choose(menu->popups[m_nOpenMenu].items[m_nSelected].id);
  }

  // A chosen item is posted to the frame, as a click would be.
  void Choose(UINT id) {
    m_nOpenMenu = -1;
    PostMessage(m_hFrame, WM_COMMAND, id, 0);
  }

  // --- Drawing ---------------------------------------------------------------------

  int Width(uint32_t cp) const {
    if (m_utf8 == nullptr) return 1;
    const locale_t old = ::uselocale(m_utf8);
    const int w = ::wcwidth(static_cast<wchar_t>(cp));
    ::uselocale(old);
    return w < 0 ? 1 : w;
  }

  // Puts UTF-8 text at row/col, at most maxWidth cells wide; returns the cells used.
  int Put(int row, int col, std::string_view text, int maxWidth, unsigned char attr = kPlain,
          size_t underlineByte = std::string::npos) {
    if (row < 0 || row >= m_nRows) return 0;
    int used = 0;
    size_t i = 0;
    while (i < text.size()) {
      const size_t start = i;
      const uint32_t cp = NextCodePoint(text, i);
      const int w = Width(cp);
      if (w == 0) continue;  // combining marks are dropped rather than mis-placed
      if (used + w > maxWidth || col + used + w > m_nCols) break;
      const unsigned char a = static_cast<unsigned char>(attr | (start == underlineByte ? kUnderline : 0));
      SetCell(row, col + used, Cell{std::string(text.substr(start, i - start)), a});
      if (w == 2) SetCell(row, col + used + 1, Cell{"", a});
      used += w;
    }
    return used;
  }

  void Fill(int row, int col, int width, unsigned char attr) {
    for (int c = std::max(col, 0); c < col + width && c < m_nCols; ++c) SetCell(row, c, Cell{" ", attr});
  }

  // Writes one cell, never leaving half of a double-width glyph behind: a lone half would
  // make the terminal shift (or wrap) the rest of the row.
  void SetCell(int row, int col, Cell cell) {
    if (row < 0 || row >= m_nRows || col < 0 || col >= m_nCols) return;
    auto& line = m_grid[row];
    if (line[col].glyph.empty() && col > 0 && !cell.glyph.empty()) line[col - 1].glyph = " ";
    if (col + 1 < m_nCols && line[col + 1].glyph.empty()) line[col + 1].glyph = " ";
    line[col] = std::move(cell);
  }

  int TextWidth(std::string_view text) const {
    int w = 0;
    for (size_t i = 0; i < text.size();) w += Width(NextCodePoint(text, i));
    return w;
  }

  void DrawMenuBar(const MenuTemplate* menu) {
    Fill(kMenuRow, 0, m_nCols, kPlain);
    if (menu == nullptr) return;
    int col = 1;
    m_popupCols.clear();
    for (size_t p = 0; p < menu->popups.size(); ++p) {
      const Mnemonic m = ParseMnemonic(SjisToDisplayUtf8(menu->popups[p].text));
      m_popupCols.push_back(col);
      const unsigned char attr = static_cast<int>(p) == m_nOpenMenu ? kReverse : kPlain;
      col += Put(kMenuRow, col, m.text, m_nCols, attr, m.letterByte) + 2;
    }
  }

  void DrawPopup(const MenuTemplate* menu) {
    if (menu == nullptr || m_nOpenMenu < 0 || m_nOpenMenu >= static_cast<int>(menu->popups.size())) return;
    const auto& items = menu->popups[m_nOpenMenu].items;
    std::vector<std::pair<Mnemonic, std::string>> rows;  // text, shortcut
    int width = 0;
    for (const MenuItemTemplate& item : items) {
      if (item.text == nullptr) {
        rows.push_back({});
        continue;
      }
      std::string text = SjisToDisplayUtf8(item.text, true);
      std::string shortcut;
      if (size_t tab = text.find("\xe2\x90\x89"); tab != std::string::npos) {  // the tab's picture
        shortcut = text.substr(tab + 3);
        text.resize(tab);
      }
      Mnemonic m = ParseMnemonic(text);
      width = std::max(width, TextWidth(m.text) + (shortcut.empty() ? 0 : TextWidth(shortcut) + 2));
      rows.push_back({std::move(m), std::move(shortcut)});
    }
    const int left = m_popupCols.empty() ? 0 : m_popupCols[m_nOpenMenu] - 1;
    const int inner = width + 2;
    int row = kMenuRow + 1;
    Put(row++, left, "┌" + Repeat("─", inner) + "┐", inner + 2);
    for (size_t i = 0; i < rows.size(); ++i) {
      if (items[i].text == nullptr) {
        Put(row++, left, "├" + Repeat("─", inner) + "┤", inner + 2);
        continue;
      }
      const unsigned char attr = static_cast<int>(i) == m_nSelected ? kReverse : kPlain;
      Put(row, left, "│", 1);
      Fill(row, left + 1, inner, attr);
      Put(row, left + 2, rows[i].first.text, width, items[i].disabled ? static_cast<unsigned char>(kPlain) : attr, rows[i].first.letterByte);
      if (!rows[i].second.empty())
        Put(row, left + 1 + inner - 1 - TextWidth(rows[i].second), rows[i].second, width, attr);
      Put(row++, left + 1 + inner, "│", 1);
    }
    Put(row, left, "└" + Repeat("─", inner) + "┘", inner + 2);
  }

  static std::string Repeat(std::string_view s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
  }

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
          Put(row, col, "[", 1);
          Fill(row, col + 1, width - 2, kUnderline);
          // The end of a long line stays visible, as a horizontally scrolling edit shows it.
          std::string text = SjisToDisplayUtf8(c.GetWindowText());
          while (TextWidth(text) > width - 2) {
            size_t i = 0;
            NextCodePoint(text, i);
            text.erase(0, i);
          }
          Put(row, col + 1, text, width - 2, kUnderline);
          Put(row, col + width - 1, "]", 1);
          break;
        }
        case ControlKind::Icon:
          Put(row, col, "[V]", width, kBold);
          break;
        case ControlKind::PushButton:
        case ControlKind::DefPushButton: {
          const Mnemonic m = ParseMnemonic(SjisToDisplayUtf8(c.GetWindowText()));
          const int w = TextWidth(m.text) + 4;
          Put(row, col, "[ " + m.text + " ]", std::max(width, w),
              static_cast<unsigned char>(c.Kind() == ControlKind::DefPushButton ? kReverse : kPlain));
          break;
        }
        case ControlKind::Static:
          // A cell is wider than the form's font: a label may run on into free cells.
          Put(row, col, ParseMnemonic(SjisToDisplayUtf8(c.GetWindowText())).text, std::max(width, m_nClipRight - col));
          break;
      }
      return;
    }
    // A multi-line edit: a box whose inside shows the last lines of its text.
    const int row0 = top + r.top / kCellHeight;
    const int rows = std::max(2, (r.bottom - r.top) / kCellHeight);
    const int inner = std::max(0, width - 2);
    Put(row0, col, "┌" + Repeat("─", inner) + "┐", width);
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
      Put(row, col, "│", 1);
      Fill(row, col + 1, inner, kPlain);
      if (first + k < lines.size()) Put(row, col + 1, lines[first + k], inner);
      Put(row, col + 1 + inner, "│", 1);
    }
    Put(row0 + rows - 1, col, "└" + Repeat("─", inner) + "┘", width);
  }

  void DrawModal() {
    if (m_pModal == nullptr || m_pModal->Template() == nullptr) return;
    const DialogTemplate& t = *m_pModal->Template();
    const int width = t.cx / 4 + 2;
    const int height = (t.cy + 7) / 8 + 2;
    const int left = std::max(0, (m_nCols - width) / 2);
    const int top = std::max(kFormTop, (m_nRows - height) / 2);
    const std::string caption = t.caption != nullptr ? SjisToDisplayUtf8(t.caption) : "";
    for (int r = 0; r < height; ++r) Fill(top + r, left, width, kPlain);
    Put(top, left, "┌" + Repeat("─", width - 2) + "┐", width);
    Put(top, left + 2, " " + caption + " ", width - 4, kBold);
    for (int r = 1; r < height - 1; ++r) {
      Put(top + r, left, "│", 1);
      Put(top + r, left + width - 1, "│", 1);
    }
    Put(top + height - 1, left, "└" + Repeat("─", width - 2) + "┘", width);
    m_nClipRight = left + width - 1;
    for (const auto& control : m_pModal->Controls())
      if (control->Kind() == ControlKind::Static) DrawControl(*control, top + 1, left + 1);
    m_nClipRight = m_nCols;
    for (const auto& control : m_pModal->Controls())
      if (control->Kind() != ControlKind::Static) DrawControl(*control, top + 1, left + 1);
  }

  void Draw() {
    m_bDirty = false;
    m_grid.assign(m_nRows, std::vector<Cell>(m_nCols));
    m_nClipRight = m_nCols;
    auto* frame = dynamic_cast<CFrameWnd*>(CWnd::FromHandle(m_hFrame));
    if (frame != nullptr) {
      m_strCaption = SjisToDisplayUtf8(frame->GetWindowText());
      m_pLastMenu = frame->Menu();
    }
    Fill(kCaptionRow, 0, m_nCols, kReverse);
    const int cw = TextWidth(m_strCaption);
    Put(kCaptionRow, std::max(0, (m_nCols - cw) / 2), m_strCaption, m_nCols, kReverse | kBold);
    DrawMenuBar(m_pLastMenu);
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
    if (!m_strProgress.empty()) Put(formBottom, 1, SjisToDisplayUtf8(m_strProgress), m_nCols - 2);
    m_nLastRow = std::min(m_nRows - 1, formBottom + (m_strProgress.empty() ? 0 : 1));
    DrawPopup(m_pLastMenu);
    DrawModal();
    Flush();
  }

  void Flush() {
    std::string out = "\x1b[H";
    for (int r = 0; r < m_nRows; ++r) {
      unsigned char attr = kPlain;
      out += "\x1b[0m";
      for (int c = 0; c < m_nCols; ++c) {
        const Cell& cell = m_grid[r][c];
        if (cell.glyph.empty()) continue;
        if (cell.attr != attr) {
          attr = cell.attr;
          out += "\x1b[0";
          if (attr & kReverse) out += ";7";
          if (attr & kUnderline) out += ";4";
          if (attr & kBold) out += ";1";
          out += 'm';
        }
        out += cell.glyph;
      }
      out += "\x1b[0m";
      if (r + 1 < m_nRows) out += "\r\n";
    }
    Write(out);
  }

  static void Write(std::string_view data) {
    while (!data.empty()) {
      const ssize_t n = ::write(STDOUT_FILENO, data.data(), data.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;  // the terminal is gone: nothing more to show
      data.remove_prefix(static_cast<size_t>(n));
    }
  }

  static inline TtyFrontend* s_instance = nullptr;
  locale_t m_utf8 = nullptr;
  termios m_saved{};
  termios m_raw{};
  bool m_bKeys = false;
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
  std::vector<std::vector<Cell>> m_grid;
  std::vector<int> m_popupCols;
  int m_nOpenMenu = -1;
  int m_nSelected = -1;
  CDialog* m_pModal = nullptr;
  intptr_t m_nModalResult = 0;
};

}  // namespace

std::unique_ptr<Frontend> MakeTtyFrontend() {
  if (!::isatty(STDOUT_FILENO)) return nullptr;
  return std::make_unique<TtyFrontend>();
}

}  // namespace tk
