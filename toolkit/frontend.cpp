// The frontend in use, the frontends without a terminal (none, plain, recording) and the
// Shift_JIS -> display UTF-8 conversion they share with the terminal frontend.
#include "toolkit/frontend.h"

#include "text/cp932.h"
#include "text/sjis.h"
#include "text/utf8.h"

#include "toolkit/diag_line.h"

namespace tk {
namespace {

std::unique_ptr<Frontend>& Current() {
  static std::unique_ptr<Frontend> frontend = MakeNoneFrontend();
  return frontend;
}

constexpr uint32_t kReplacement = 0xFFFD;

class NoneFrontend : public Frontend {};

class PlainFrontend : public Frontend {
 public:
  PlainFrontend(UINT watchedId, std::FILE* out) : m_nWatched(watchedId), m_out(out) {}
  void FormShown(CFormView& form) override {
    const CWnd* control = form.GetDlgItem(m_nWatched);
    if (control == nullptr || control->GetWindowText() == m_strLast) return;
    m_strLast = control->GetWindowText();
    const CWnd* frame = form.GetParent();
    const std::string caption = frame != nullptr ? SjisToDisplayUtf8(frame->GetWindowText()) : "";
    WriteLines(m_out, LinePriority::kInfo, caption + ": " + SjisToDisplayUtf8(m_strLast));
  }

 private:
  UINT m_nWatched;
  std::FILE* m_out;
  CString m_strLast;
};

}  // namespace

std::string SjisToDisplayUtf8(const CString& sjis, bool keepNewlines) {
  std::string out;
  out.reserve(sjis.size() * 3 / 2);
  size_t i = 0;
  while (i < sjis.size()) {
    const unsigned char c = static_cast<unsigned char>(sjis[i]);
    if (c < 0x20 || c == 0x7F) {
      if (keepNewlines && c == '\r' && i + 1 < sjis.size() && sjis[i + 1] == '\n') {
        ++i;  // CR LF: one line break
        continue;
      }
      if (keepNewlines && c == '\n')
        out += '\n';
      else
        text::AppendUtf8(out, c == 0x7F ? 0x2421 : 0x2400 + c);  // the control's picture
      ++i;
      continue;
    }
    if (c < 0x80) {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    // One character at a time: a lead byte takes its trail byte along.
    const size_t len = text::IsSjisLeadByte(c) && i + 1 < sjis.size() ? 2 : 1;
    if (text::SjisCharToUtf8(std::string_view(sjis).substr(i, len), &out)) {
      i += len;
    } else {
      text::AppendUtf8(out, kReplacement);
      i += 1;  // resynchronise on the next byte: a bad trail byte may start a character
    }
  }
  return out;
}

void SetFrontend(std::unique_ptr<Frontend> frontend) {
  if (Current() != nullptr) Current()->Shutdown();
  Current() = frontend != nullptr ? std::move(frontend) : MakeNoneFrontend();
}

Frontend& GetFrontend() { return *Current(); }

void SetProgressText(const CString& text) { GetFrontend().ProgressChanged(text); }

std::unique_ptr<Frontend> MakeNoneFrontend() { return std::make_unique<NoneFrontend>(); }

std::unique_ptr<Frontend> MakePlainFrontend(UINT watchedId, std::FILE* out) {
  return std::make_unique<PlainFrontend>(watchedId, out);
}

// --- Recording ---------------------------------------------------------------------

CString RecordingFrontend::Shown::Field(UINT id) const {
  for (const auto& [fieldId, text] : fields)
    if (fieldId == id) return text;
  return {};
}

void RecordingFrontend::Record(CFrameWnd* frame, CFormView* form) {
  if (frame != nullptr) m_hLastFrame = frame->GetSafeHwnd();
  if (form != nullptr) m_hLastForm = form->GetSafeHwnd();
  Shown s;
  // By handle: a window gone since is simply not recorded.
  if (CWnd* f = CWnd::FromHandle(m_hLastFrame); f != nullptr) s.caption = f->GetWindowText();
  if (auto* v = dynamic_cast<CFormView*>(CWnd::FromHandle(m_hLastForm)); v != nullptr)
    for (const auto& control : v->Controls())
      if (control->Kind() == ControlKind::Edit) s.fields.emplace_back(control->GetDlgCtrlID(), control->GetWindowText());
  s.progress = m_strProgress;
  shown.push_back(std::move(s));
}

void RecordingFrontend::FrameChanged(CFrameWnd& frame) {
  if (frame.GetSafeHwnd() != m_hLastFrame) m_hLastForm = 0;  // a new frame: the old form is gone
  Record(&frame, nullptr);
}

void RecordingFrontend::FormShown(CFormView& form) {
  Record(dynamic_cast<CFrameWnd*>(form.GetParent()), &form);
}

void RecordingFrontend::ProgressChanged(const CString& text) {
  m_strProgress = text;
  Record(nullptr, nullptr);
}

intptr_t RecordingFrontend::RunModal(CDialog& dialog) {
  modalDialogs.push_back(dialog.DialogId());
  return modalResult;
}

void RecordingFrontend::InitialClientSize(int* cx, int* cy) {
  *cx = clientCx;
  *cy = clientCy;
}

}  // namespace tk
