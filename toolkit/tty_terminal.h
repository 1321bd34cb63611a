// The terminal under the terminal frontend: its size, writing to it, and the keyboard in
// raw mode (no echo, no line editing; Ctrl+C still signals). Keys are taken only in the
// foreground, where changing the terminal does not stop the process; the terminal's own
// settings come back at Restore.
#pragma once

#include <termios.h>

#include <string_view>

namespace tk {

class CTtyTerminal {
 public:
  // Takes the keyboard when standard input is a terminal and this is the foreground job.
  CTtyTerminal();
  CTtyTerminal(const CTtyTerminal&) = delete;
  CTtyTerminal& operator=(const CTtyTerminal&) = delete;

  bool HasKeys() const { return m_bKeys; }
  // Standard input ended or failed: keys are no longer read.
  void LoseKeys() { m_bKeys = false; }
  // Gives the keyboard back as it was (at the end, or while the process is stopped).
  void Restore();
  // Takes it again after a stop, when this is the foreground job once more.
  void Retake();
  // The window size in cells; false (and the arguments unchanged) when it cannot be told.
  static bool QuerySize(int* cols, int* rows);
  // Writes all of `data` to standard output; a terminal that is gone is given up on.
  static void Write(std::string_view data);

 private:
  termios m_saved{};
  termios m_raw{};
  bool m_bKeys = false;
};

}  // namespace tk
