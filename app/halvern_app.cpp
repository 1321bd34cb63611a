// Start-up and shut-down of the application, its commands and the About box.
#include "app/halvern_app.h"

#include "store/store.h"
#include "storelib/run_name.h"
#include "toolkit/stop_request.h"
#include "toolkit/toolkit.h"

tk::CString CMainFrame::TitleFor(const tk::CString& documentTitle) const {
  const auto name = storelib::RunName::Parse(documentTitle);
  return name ? name->Caption() : tk::CFrameWnd::TitleFor(documentTitle);
}

bool CHalvernApp::InitInstance() {
  AddDocTemplate(std::make_unique<tk::CSingleDocTemplate>(
      IDR_MAINFRAME, [] { return std::make_unique<CHalvernDoc>(); },
      [] { return std::make_unique<CMainFrame>(); }, [] { return std::make_unique<CHalvernView>(); }));

  // Nothing may contact a server unless the store opened.
  if (StoreStartup(CommandLine().c_str(), "Vordex") == 0) {
    if (StoreRunHeldElsewhere()) {
      m_nExitStatus = kExitOtherInstance;
      m_strFailure = "another instance serves " + m_strDisplayName;
      return false;
    }
    m_nExitStatus = kExitStore;
    m_strFailure = std::string("cannot open the store: ") + StoreLastError();
    return false;
  }
  // Without a runtime directory the caption locks live in the store's private folder, not
  // under a name in /tmp that another user could take first.
  tk::SetCaptionRegistryFallbackDir(StoreLockFolder());
  GetFirstDocTemplate()->OpenDocumentFile(nullptr);
  return true;
}

void CHalvernApp::OnLoopEnded() {
  const tk::CSingleDocTemplate* tmpl = GetFirstDocTemplate();
  const auto* view = tmpl != nullptr ? dynamic_cast<const CHalvernView*>(tmpl->View()) : nullptr;
  if (view == nullptr || m_nExitStatus != kExitOk) return;
  switch (view->StartResult()) {
    case RunStart::Started:
      // The failure policy has told what failed already; its status is the run's.
      m_nExitStatus = view->Failures().ExitStatus();
      break;
    case RunStart::AlreadyServed:
      m_nExitStatus = kExitOtherInstance;
      m_strFailure = "another instance serves " + m_strDisplayName;
      break;
    case RunStart::LockUnavailable:
      m_nExitStatus = kExitOtherInstance;
      m_strFailure = "cannot take the single-instance lock: " + tk::CaptionRegistryError();
      break;
    case RunStart::EmptyName:
    case RunStart::NameTooLong:
    case RunStart::NotYet:
      m_nExitStatus = kExitUsage;
      m_strFailure = "no run name to serve";
      break;
  }
}

int CHalvernApp::ExitInstance() {
  StoreShutdown();
  return tk::CWinApp::ExitInstance();
}

bool CHalvernApp::OnCmdMsg(tk::UINT id) {
  if (id == tk::ID_APP_ABOUT) {
    OnAppAbout();
    return true;
  }
  return tk::CWinApp::OnCmdMsg(id);
}

void CHalvernApp::OnStopRequested() {
  tk::RequestStop();  // the phases end after their message; a silent server is not waited out
  if (++m_nStopRequests > 1) {
    if (m_pMainWnd != nullptr) m_pMainWnd->PostMessage(tk::WM_COMMAND, tk::ID_APP_EXIT, 0);
    return;
  }
  const tk::CSingleDocTemplate* tmpl = GetFirstDocTemplate();
  if (auto* view = tmpl != nullptr ? dynamic_cast<CHalvernView*>(tmpl->View()) : nullptr; view != nullptr)
    view->OnStopRequest();
}

void CHalvernApp::OnAppAbout() {
  CAboutDlg about;
  about.DoModal();
}
