// Frontends: what shows the frame, its form and modal dialogs to a person (tty), to a log
// (plain), to nobody (none), or to a test (recording). The framework tells the current
// frontend what changed; a frontend never changes the program's data, it only posts the
// commands a person gives (menu items) and resizes the frame.
#pragma once

#include <cstdio>
#include <memory>
#include <vector>

#include "toolkit/framework.h"

namespace tk {

class Frontend {
 public:
  virtual ~Frontend() = default;
  // The frame was created, or its caption changed.
  virtual void FrameChanged(CFrameWnd& /*frame*/) {}
  // The frame is about to be destroyed; its form still stands (the last look at it).
  virtual void FrameClosing(CFrameWnd& /*frame*/) {}
  // A form was shown anew (data exchange toward its controls, or a resize).
  virtual void FormShown(CFormView& /*form*/) {}
  // The line below the form (a progress line); empty: none.
  virtual void ProgressChanged(const CString& /*text*/) {}
  // Runs a modal dialog until a person closes it: IDOK or IDCANCEL. Frontends without a
  // person close it at once with IDOK.
  virtual intptr_t RunModal(CDialog& /*dialog*/) { return IDOK; }
  // The frame's client size in pixels at creation; 0: the form template's own size.
  virtual void InitialClientSize(int* cx, int* cy) { *cx = *cy = 0; }
  // The program is ending: give the terminal back.
  virtual void Shutdown() {}
};

// The frontend in use (a "none" frontend until one is set). Setting one ends the last.
void SetFrontend(std::unique_ptr<Frontend> frontend);
Frontend& GetFrontend();
// Shows a progress text below the form (Shift_JIS); empty removes it.
void SetProgressText(const CString& text);

std::unique_ptr<Frontend> MakeNoneFrontend();
// One line on standard error (UTF-8) each time the text of control `watchedId` changes.
std::unique_ptr<Frontend> MakePlainFrontend(UINT watchedId, std::FILE* out = stderr);
// The terminal frontend on standard input/output; null when stdout is not a terminal.
std::unique_ptr<Frontend> MakeTtyFrontend();

// Keeps every form shown: the frame's caption and each edit control's text.
class RecordingFrontend : public Frontend {
 public:
  struct Shown {
    CString caption;
    std::vector<std::pair<UINT, CString>> fields;  // edit controls, template order
    CString progress;
    // The text of edit `id` ("" when the form has no such edit).
    CString Field(UINT id) const;
  };
  void FrameChanged(CFrameWnd& frame) override;
  void FormShown(CFormView& form) override;
  void ProgressChanged(const CString& text) override;
  intptr_t RunModal(CDialog& dialog) override;
  void InitialClientSize(int* cx, int* cy) override;

  std::vector<Shown> shown;
  std::vector<UINT> modalDialogs;  // ids of the dialogs run, in order
  intptr_t modalResult = IDOK;
  int clientCx = 0, clientCy = 0;  // reported at creation; 0: the template's size

 private:
  void Record(CFrameWnd* frame, CFormView* form);
  HWND m_hLastFrame = 0;
  HWND m_hLastForm = 0;
  CString m_strProgress;
};

// Shift_JIS -> UTF-8 for a terminal or a log: what does not convert becomes U+FFFD and
// control characters become their visible pictures (U+2400...), so no byte of a mail can
// reach the terminal as a command. `keepNewlines` keeps LF (a CR LF pair becomes LF).
std::string SjisToDisplayUtf8(const CString& sjis, bool keepNewlines = false);

}  // namespace tk
