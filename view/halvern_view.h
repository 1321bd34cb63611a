// The status view: the form that shows the run name, the state and the last text, and
// the object that owns a run. Its command handlers are the run driver: the outgoing phase
// (outgoing_phase.cpp) and the incoming phase (incoming_phase.cpp); this class's own file
// (halvern_view.cpp) holds the start logic, the exit timer, the clean-up, the trace hook
// and the guard on run commands.
#pragma once

#include <cstddef>
#include <cstdio>
#include <memory>

#include "res/vordex_ids.h"
#include "storelib/run_name.h"
#include "toolkit/framework.h"
#include "view/failure_policy.h"

class CPop3Client;
class CSmtpClient;

// The run commands (command messages with lParam 0 to the view), the form's dialog and its
// edits have their ids from the resources (res/vordex_ids.h).

inline constexpr tk::UINT kExitTimerId = tk::ID_APP_EXIT;  // the exit timer takes its number
// Looks once a second, while a run goes on, for a stop request made through the store.
inline constexpr tk::UINT kStopWatchTimerId = 1;
inline constexpr tk::UINT kStopWatchPeriodMs = 1000;

// What the start logic decided.
enum class RunStart {
  NotYet,          // no initial update has run
  Started,         // the caption is ours; ID_SMTP_START was posted
  EmptyName,       // nothing to serve: the process ends
  NameTooLong,     // the caption, name + " - Vordex", would not fit in 255 bytes
  AlreadyServed,   // another instance holds the caption
  LockUnavailable  // the caption registry could not be used (tk::CaptionRegistryError)
};

// Run names are at most this many bytes (Shift_JIS).
inline constexpr size_t kRunNameMax = storelib::RunName::kMaxLength;

class CHalvernView : public tk::CFormView {
 public:
  CHalvernView();
  ~CHalvernView() override;

  void DoDataExchange(tk::CDataExchange* pDX) override;
  void OnInitialUpdate() override;
  // The guard on run commands, then the message map. A run command (ID_SMTP_START,
  // ID_SMTP_SEND, ID_POP3_START, ID_POP3_COUNT, ID_POP3_RECEIVE, ID_POP3_END) is ignored
  // (consumed, and traced) when
  //  - another run handler is active, that is, waiting inside a client call: a command
  //    given by hand then never re-enters a busy client;
  //  - the start logic did not start a run, the run is over (the exit timer stands), or
  //    the window is gone;
  //  - it is out of order: ID_SMTP_START and ID_POP3_START need both clients gone (no phase
  //    under way), ID_SMTP_SEND needs the SMTP client, and ID_POP3_COUNT, ID_POP3_RECEIVE
  //    and ID_POP3_END need the POP3 client, so no step acts on a client that is gone.
  // The copy commands (ID_POP_MESSAGE_SEND, ID_POP_TEXT_SEND) arrive from inside client
  // calls by design and always pass. A window destroyed while a run handler waits keeps
  // its clients until that handler has returned; they are released then.
  bool OnCmdMsg(tk::UINT id) override;

  // Handlers (message map order).
  void OnDestroy();
  void OnPopMessageSend();
  void OnPopTextSend();
  void OnPop3Start();
  void OnSize(tk::UINT type, int cx, int cy);
  void OnPop3Count();
  void OnPop3Receive();
  void OnPop3End();
  void OnSmtpStart();
  void OnSmtpSend();
  void OnTimer(tk::UINT id);

  void TraceNumber(const char* prefix, int value);
  void TraceText(const char* prefix, const char* text);
  static void WriteTrace(const char* line);
  // A line that is UTF-8 already (the failure words), written as it is.
  static void WriteTraceUtf8(const std::string& line);
  // Where trace lines go (null: nowhere, the default).
  static void SetTraceFile(std::FILE* file);

  // Exit timer period; 5,000 ms unless the command line says otherwise.
  static void SetExitDelay(unsigned ms);
  void StartExitTimer();
  // Opens the user or board that the run name names (UserOpen), noting a board in
  // m_bBoard. False when the name names neither ("\" without "\Board\") or the store has
  // no such user or board.
  bool OpenRunUser();
  // A stop was requested (SIGINT/SIGTERM): the phases end after their current message
  // through StoreStopRequested; a run already in its exit delay ends now.
  void OnStopRequest();
  // Shows the three texts, and below the form the progress line drawn from the counters.
  void ShowFields();
  // The progress line for the current counters: the POP3 walk as message n of count with a
  // bar, the outbox as the number of messages taken so far; empty outside both.
  tk::CString ProgressText() const;
  // A phase's failure, for the failure policy (failure_policy.h): it writes the words and
  // keeps the exit status, and its result is what the phase does next.
  FailureNext ReportFailure(const FailureReport& report);
  // What failed so far; its ExitStatus() is the run's (0 when nothing failed).
  const CFailurePolicy& Failures() const { return m_failures; }
  // TLS and the submission log-in (view/tls_setup.cpp): the run name's settings into a
  // client before it connects (false: the store could not give them; reported, and the
  // run ends), and the POP3 client's TLS failure reported through the failure policy
  // (false: there was none).
  bool SetUpTls(CPop3Client& client);
  bool SetUpTls(CSmtpClient& client);
  bool ReportTlsFailure(const CPop3Client& client);
  RunStart StartResult() const { return m_start; }
  bool HandlerActive() const { return m_nHandlerDepth > 0; }

  // The form's three texts, the two clients, the run name and the walk's counters.
  tk::CString m_strUserName;
  tk::CString m_strState;
  tk::CString m_strRecvText;
  std::unique_ptr<CPop3Client> m_pPop3;
  std::unique_ptr<CSmtpClient> m_pSmtp;
  tk::CString m_strName;
  int m_nMsgNo = 0;
  int m_nMsgLeft = 0;
  int m_bBoard = 0;

  // Progress counters for the frontend (messages taken from the outbox so far).
  int m_nSentTaken = 0;

 protected:
  const tk::MessageMap* GetMessageMap() const override;

 private:
  bool RunCommandAllowed(tk::UINT id) const;
  // Closes the outbox query and ends the outgoing phase: the incoming phase follows,
  // or with kEndRun the exit timer.
  void EndOutgoingPhase(FailureNext next);
  void ReleaseClients();
  void PostToMainWindow(tk::UINT command);

  CFailurePolicy m_failures;
  RunStart m_start = RunStart::NotYet;
  int m_nHandlerDepth = 0;  // run handlers currently active (nested through client waits)
  bool m_bReleasePending = false;  // destroyed while a handler was active
};
