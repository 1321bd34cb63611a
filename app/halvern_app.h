// The application object, its document, main frame and About box. The application starts
// the store, opens the one document (whose view decides whether a run begins) and shuts
// the store down after the view is gone; what happened is kept for the exit status.
#pragma once

#include "toolkit/framework.h"
#include "view/halvern_view.h"

// Process exit statuses of vordex.
enum ExitStatus {
  kExitOk = 0,              // the run went through
  kExitUsage = 2,           // bad usage
  kExitStore = 3,           // the store could not be opened
  kExitOtherInstance = 4,   // another instance serves the name (or the lock is unusable)
  kExitServerFailed = 5,    // a server could not be reached or refused the log-in
  // During a run the failure policy gives 3, 5 and 6 (view/failure_policy.h).
};

class CHalvernDoc : public tk::CDocument {
 public:
  bool OnNewDocument() override { return tk::CDocument::OnNewDocument(); }
  // The document stores nothing, for loading and storing alike.
};

// No status bar, no toolbar. The document's title is the run name, so the caption is the
// run name's, the one its single-instance lock is held under.
class CMainFrame : public tk::CFrameWnd {
 public:
  tk::CString TitleFor(const tk::CString& documentTitle) const override;
};

class CAboutDlg : public tk::CDialog {
 public:
  CAboutDlg() : tk::CDialog(IDD_ABOUTBOX) {}
  void DoDataExchange(tk::CDataExchange*) override {}
};

class CHalvernApp : public tk::CWinApp {
 public:
  bool InitInstance() override;
  int ExitInstance() override;
  void OnLoopEnded() override;
  bool OnCmdMsg(tk::UINT id) override;
  void OnAppAbout();
  // SIGINT/SIGTERM, on the GUI thread: the first is a stop request (the run ends after
  // its current message, or at once when it is in its exit delay); a second ends the run
  // now, as closing the window does, even while a client waits for its server.
  void OnStopRequested();

  // What the run gave, for main(): valid after Run().
  int ExitStatus() const { return m_nExitStatus; }
  // The one line for standard error that goes with a failing status (UTF-8), or "".
  const std::string& FailureText() const { return m_strFailure; }
  // The run name as the user wrote it (UTF-8), for messages.
  std::string m_strDisplayName;

 private:
  int m_nExitStatus = kExitOk;
  int m_nStopRequests = 0;
  std::string m_strFailure;
};
