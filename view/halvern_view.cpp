// The status view's own part: the form's data exchange, the start logic with the caption
// lock, the resize rule of the text edit, the exit timer, the release of the clients, the
// trace hook and the guard on run commands. The phase handlers live in outgoing_phase.cpp
// and incoming_phase.cpp.
#include "view/halvern_view.h"

#include <algorithm>
#include <cstdio>
#include <string>

#include "net/mail_socket.h"
#include "pop3/pop3_client.h"
#include "res/vordex_texts.h"
#include "smtp/smtp_client.h"
#include "store/store.h"
#include "storelib/run_name.h"
#include "toolkit/diag_line.h"
#include "toolkit/frontend.h"
#include "toolkit/stop_request.h"

namespace {

unsigned g_exitDelayMs = 5000;
std::FILE* g_traceFile = nullptr;

constexpr size_t kCommandLineMax = 511;

bool IsRunCommand(tk::UINT id) {
  switch (id) {
    case ID_SMTP_START:
    case ID_SMTP_SEND:
    case ID_POP3_START:
    case ID_POP3_COUNT:
    case ID_POP3_RECEIVE:
    case ID_POP3_END:
      return true;
    default:
      return false;
  }
}

}  // namespace

CHalvernView::CHalvernView() : tk::CFormView(IDD_HALVERN_FORM) {}

CHalvernView::~CHalvernView() {
  DestroyWindow();  // OnDestroy runs while this object is still whole
  m_pPop3.reset();  // closes any connection, without a protocol farewell
  m_pSmtp.reset();
  FolderQueryClose();
}

void CHalvernView::DoDataExchange(tk::CDataExchange* pDX) {
  tk::CFormView::DoDataExchange(pDX);
  tk::DDX_Text(pDX, IDC_USER_NAME, m_strUserName);
  tk::DDX_Text(pDX, IDC_STATE, m_strState);
  tk::DDX_Text(pDX, IDC_RECV_TEXT, m_strRecvText);
}

void CHalvernView::OnInitialUpdate() {
  tk::CFormView::OnInitialUpdate();
  const tk::CWinApp* app = tk::AfxGetApp();
  const tk::CString commandLine =
      app != nullptr ? app->CommandLine().substr(0, kCommandLineMax) : tk::CString();

  // A shortened name would serve someone else: a name too long is not served at all.
  storelib::RunName::Refusal refusal{};
  const auto name = storelib::RunName::Parse(commandLine, &refusal);
  if (!name) {
    m_start = refusal == storelib::RunName::Refusal::kEmpty ? RunStart::EmptyName : RunStart::NameTooLong;
  } else {
    m_strName = name->Text();
    if (tk::FindWindow(nullptr, name->Caption().c_str()) != 0) {
      m_start = RunStart::AlreadyServed;
    } else if (!tk::CaptionRegistryError().empty()) {
      m_start = RunStart::LockUnavailable;  // without the lock a second instance could run
    } else {
      m_start = RunStart::Started;
      TraceText(res::kTraceStart, m_strName.c_str());
      // The frame's caption becomes the run name's caption: the claim that keeps others out.
      if (GetDocument() != nullptr) GetDocument()->SetTitle(m_strName);
      PostMessage(tk::WM_COMMAND, ID_SMTP_START, 0);
      SetTimer(kStopWatchTimerId, kStopWatchPeriodMs);
      return;
    }
  }
  PostToMainWindow(tk::ID_APP_EXIT);
}

bool CHalvernView::OpenRunUser() {
  const auto name = storelib::RunName::Parse(m_strName);
  const auto who = name ? name->GetPrincipal() : std::nullopt;
  if (!who) return false;
  const bool board = who->kind == storelib::PrincipalKind::kBoard;
  if (board) m_bBoard = 1;
  return UserOpen(0, who->name.c_str(), board ? res::kBoardKind : nullptr) != 0;
}

void CHalvernView::OnSize(tk::UINT type, int cx, int cy) {
  tk::CFormView::OnSize(type, cx, cy);
  tk::CWnd* edit = GetDlgItem(IDC_RECV_TEXT);
  if (edit == nullptr) return;
  tk::RECT r = edit->GetWindowRectInParent();
  if (cx - 10 > r.left) r.right = cx - 10;
  if (cy - 10 > r.top) r.bottom = cy - 10;
  edit->MoveWindow(r, true);
  tk::GetFrontend().FormShown(*this);
}

void CHalvernView::SetExitDelay(unsigned ms) { g_exitDelayMs = ms; }

void CHalvernView::StartExitTimer() { SetTimer(kExitTimerId, g_exitDelayMs); }

void CHalvernView::OnStopRequest() {
  if (IsTimerSet(kExitTimerId)) OnTimer(kExitTimerId);
}

void CHalvernView::OnTimer(tk::UINT id) {
  if (id == kStopWatchTimerId) {
    // `vordexctl stop` reaches the run through the store; noticed here, it becomes the
    // process's stop request, which also ends a wait on a silent server soon.
    if (!tk::StopRequested() && StoreStopRequested()) {
      tk::RequestStop();
      OnStopRequest();
    }
    return;
  }
  if (id != kExitTimerId) return;
  PostToMainWindow(tk::ID_APP_EXIT);
  KillTimer(kExitTimerId);
  TraceText(res::kTraceExit, m_strName.c_str());
}

void CHalvernView::OnDestroy() {
  // A handler waiting inside a client call still uses it: released when it returns.
  if (m_nHandlerDepth > 0) {
    m_bReleasePending = true;
    return;
  }
  ReleaseClients();
}

void CHalvernView::ReleaseClients() {
  if (m_pPop3) {
    m_pPop3->Logout();
    m_pPop3.reset();
  }
  if (m_pSmtp) {
    m_pSmtp->Disconnect();
    m_pSmtp.reset();
  }
}

void CHalvernView::PostToMainWindow(tk::UINT command) {
  const tk::CWinApp* app = tk::AfxGetApp();
  if (app != nullptr && app->m_pMainWnd != nullptr) app->m_pMainWnd->PostMessage(tk::WM_COMMAND, command, 0);
}

// --- The guard -----------------------------------------------------------------------

bool CHalvernView::RunCommandAllowed(tk::UINT id) const {
  if (m_nHandlerDepth > 0 || m_start != RunStart::Started || GetSafeHwnd() == 0 || IsTimerSet(kExitTimerId))
    return false;
  switch (id) {
    case ID_SMTP_START:
    case ID_POP3_START:
      return !m_pSmtp && !m_pPop3;
    case ID_SMTP_SEND:
      return m_pSmtp != nullptr;
    default:
      return m_pPop3 != nullptr;
  }
}

bool CHalvernView::OnCmdMsg(tk::UINT id) {
  if (!IsRunCommand(id)) return tk::CFormView::OnCmdMsg(id);
  if (!RunCommandAllowed(id)) {
    TraceNumber(res::kTraceCommandIgnored, static_cast<int>(id));
    return true;
  }
  ++m_nHandlerDepth;
  const bool handled = tk::CFormView::OnCmdMsg(id);
  --m_nHandlerDepth;
  if (m_nHandlerDepth == 0 && m_bReleasePending) {
    m_bReleasePending = false;
    ReleaseClients();
  }
  return handled;
}

// --- Trace ---------------------------------------------------------------------------

void CHalvernView::ShowFields() {
  UpdateData(false);
  tk::SetProgressText(ProgressText());
}

tk::CString CHalvernView::ProgressText() const {
  constexpr int kBarWidth = 20;
  if (m_pPop3 && m_nMsgNo > 0) {
    // The walk's count, however far it is (in 64 bits: a count may be INT_MAX).
    const long long count = static_cast<long long>(m_nMsgNo) + m_nMsgLeft - 1;
    if (count <= 0) return {};
    const long long n = std::min<long long>(m_nMsgNo, count);
    const int filled = static_cast<int>(n * kBarWidth / count);
    return "POP3 [" + std::string(filled, '#') + std::string(kBarWidth - filled, '-') + "] " +
           std::to_string(n) + "/" + std::to_string(count);
  }
  if (m_pSmtp && m_nSentTaken > 0) return "SMTP outbox message " + std::to_string(m_nSentTaken);
  return {};
}

void CHalvernView::TraceNumber(const char* prefix, int value) {
  WriteTrace((std::string(prefix) + std::to_string(value)).c_str());
}

void CHalvernView::TraceText(const char* prefix, const char* text) {
  WriteTrace((std::string(prefix) + (text != nullptr ? text : "")).c_str());
}

void CHalvernView::WriteTrace(const char* line) {
  if (g_traceFile == nullptr || line == nullptr) return;
  // UTF-8 for the reader, with control characters made visible.
  tk::WriteLines(g_traceFile, tk::LinePriority::kInfo, tk::SjisToDisplayUtf8(line));
}

void CHalvernView::WriteTraceUtf8(const std::string& line) {
  if (g_traceFile == nullptr) return;
  std::fprintf(g_traceFile, "%s\n", line.c_str());
  std::fflush(g_traceFile);
}

void CHalvernView::SetTraceFile(std::FILE* file) { g_traceFile = file; }

FailureNext CHalvernView::ReportFailure(const FailureReport& report) {
  m_failures.SetRunName(m_strName);
  return m_failures.Report(report);
}

// --- Message map ---------------------------------------------------------------------

namespace {

const tk::MessageMapEntry kViewEntries[] = {
    tk::OnDestroyEntry(&CHalvernView::OnDestroy),
    tk::OnCommandEntry(ID_POP_MESSAGE_SEND, &CHalvernView::OnPopMessageSend),
    tk::OnCommandEntry(ID_POP_TEXT_SEND, &CHalvernView::OnPopTextSend),
    tk::OnCommandEntry(ID_POP3_START, &CHalvernView::OnPop3Start),
    tk::OnSizeEntry(&CHalvernView::OnSize),
    tk::OnCommandEntry(ID_POP3_COUNT, &CHalvernView::OnPop3Count),
    tk::OnCommandEntry(ID_POP3_RECEIVE, &CHalvernView::OnPop3Receive),
    tk::OnCommandEntry(ID_POP3_END, &CHalvernView::OnPop3End),
    tk::OnCommandEntry(ID_SMTP_START, &CHalvernView::OnSmtpStart),
    tk::OnCommandEntry(ID_SMTP_SEND, &CHalvernView::OnSmtpSend),
    tk::OnTimerEntry(&CHalvernView::OnTimer),
};
const tk::MessageMap kViewMap{nullptr, kViewEntries};

}  // namespace

const tk::MessageMap* CHalvernView::GetMessageMap() const { return &kViewMap; }
