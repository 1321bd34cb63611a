// The terminal: size, output and raw keyboard mode.
#include "toolkit/tty_terminal.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>

namespace tk {

CTtyTerminal::CTtyTerminal() {
  m_bKeys = ::isatty(STDIN_FILENO) && ::tcgetpgrp(STDIN_FILENO) == ::getpgrp() &&
            ::tcgetattr(STDIN_FILENO, &m_saved) == 0;
  if (!m_bKeys) return;
  m_raw = m_saved;
  m_raw.c_lflag &= ~(ICANON | ECHO);  // ISIG stays: Ctrl+C still stops the run
  m_raw.c_iflag &= ~(IXON | ICRNL);
  m_raw.c_cc[VMIN] = 0;
  m_raw.c_cc[VTIME] = 0;
  ::tcsetattr(STDIN_FILENO, TCSANOW, &m_raw);
}

void CTtyTerminal::Restore() {
  if (m_bKeys) ::tcsetattr(STDIN_FILENO, TCSANOW, &m_saved);
}

void CTtyTerminal::Retake() {
  if (m_bKeys && ::tcgetpgrp(STDIN_FILENO) == ::getpgrp()) ::tcsetattr(STDIN_FILENO, TCSANOW, &m_raw);
}

bool CTtyTerminal::QuerySize(int* cols, int* rows) {
  winsize ws{};
  if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) != 0 || ws.ws_col == 0 || ws.ws_row == 0) return false;
  *cols = ws.ws_col;
  *rows = ws.ws_row;
  return true;
}

void CTtyTerminal::Write(std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(STDOUT_FILENO, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // the terminal is gone: nothing more to show
    data.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace tk
