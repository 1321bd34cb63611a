// vordex: one run of the gateway for one user or board. main() turns the command line
// into settings, picks the frontend, watches SIGINT/SIGTERM, runs the application and
// maps what happened to the exit status.
#include <signal.h>
#include <unistd.h>

#include <clocale>
#include <cstdio>
#include <cstring>

#include "app/command_line.h"
#include "app/halvern_app.h"
#include "app/process_guard.h"
#include "net/mail_socket.h"
#include "res/vordex_resources.h"
#include "store/store.h"
#include "storelib/run_name.h"
#include "toolkit/diag_line.h"
#include "toolkit/frontend.h"
#include "toolkit/stop_request.h"
#include "view/failure_policy.h"

namespace {

// Runs on the GUI thread (the toolkit's signal pipe), so it may touch the application.
void OnStopSignal(int) {
  if (auto* app = dynamic_cast<CHalvernApp*>(tk::AfxGetApp()); app != nullptr)
    app->OnStopRequested();
  else
    tk::RequestStop();
}

int Fail(int status, const std::string& message) {
  WriteFailureLine("vordex: " + message);
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  // Before anything is read: the password the run logs in with must never reach a core file.
  KeepOutOfCoreDumps();
  std::setlocale(LC_ALL, "");
  std::string output;
  int status = 0;
  const auto cl = ParseCommandLine(argc, argv, &output, &status);
  if (!cl) {
    if (status == 0)
      std::fputs(output.c_str(), stdout);
    else
      tk::DiagLine(tk::LinePriority::kError, output);
    return status;
  }
  const auto sjis = LocaleTextToSjis(cl->runName);
  if (!sjis) return Fail(kExitUsage, "the run name '" + Printable(cl->runName) + "' has no Shift_JIS form");
  storelib::RunName::Refusal refusal{};
  const auto name = storelib::RunName::Parse(*sjis, &refusal);
  if (!name && refusal == storelib::RunName::Refusal::kEmpty) return Fail(kExitUsage, "no run name given");
  if (!name)
    return Fail(kExitUsage, "the run name is longer than " + std::to_string(storelib::RunName::kMaxLength) +
                                " bytes in Shift_JIS");

  std::FILE* trace = nullptr;
  if (cl->traceFile == "-") {
    trace = stderr;
  } else if (!cl->traceFile.empty()) {
    std::string why;
    trace = OpenTraceFile(cl->traceFile, &why);
    if (trace == nullptr) return Fail(kExitUsage, "cannot open the trace file " + Printable(cl->traceFile) + ": " + why);
  }

  std::unique_ptr<tk::Frontend> frontend;
  const bool terminal = ::isatty(STDOUT_FILENO) != 0;
  if (cl->ui == "tty" || (cl->ui.empty() && terminal)) {
    if (!terminal) return Fail(kExitUsage, "--ui tty needs a terminal on standard output");
    frontend = tk::MakeTtyFrontend();
    DeferFailureLines(true);  // shown below the form once the terminal is given back
  } else if (cl->ui == "plain") {
    frontend = tk::MakePlainFrontend(IDC_STATE);
  } else {
    frontend = tk::MakeNoneFrontend();
  }

  if (!cl->storeUrl.empty()) StoreSetLocation(cl->storeUrl.c_str());
  CMailSocket::SetDefaultTimeouts(cl->loginTimeout, cl->commandTimeout);
  CHalvernView::SetExitDelay(cl->exitDelayMs);
  CHalvernView::SetTraceFile(trace);
  ::signal(SIGPIPE, SIG_IGN);  // a peer that goes away is an error result, not an end
  tk::WatchSignal(SIGINT, OnStopSignal);
  tk::WatchSignal(SIGTERM, OnStopSignal);
  tk::SetResources(&res::kResources);
  tk::SetFrontend(std::move(frontend));

  int result = kExitOk;
  std::string failure;
  {
    CHalvernApp app;
    app.SetCommandLine(name->Text());
    app.m_strDisplayName = Printable(cl->runName);
    app.Run();
    result = app.ExitStatus();
    failure = app.FailureText();
  }
  tk::SetFrontend(nullptr);  // the terminal is given back before any message
  FlushFailureLines();
  CHalvernView::SetTraceFile(nullptr);
  if (trace != nullptr && trace != stderr) std::fclose(trace);
  if (!failure.empty()) Fail(result, failure);
  return result;
}
