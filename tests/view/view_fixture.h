// A test bench for the status view: the toolkit with the recording frontend and the real
// resources, a frame and a CHalvernView for a given run name opened through the framework
// (so the start logic runs), a caption registry of its own (so tests running side by side
// never see each other's names), a shortened exit delay, the trace lines, and a pump that
// runs the message loop until the exit timer starts, the frame closes or a condition
// holds, bounded by a deadline.
#pragma once

#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "toolkit/framework.h"
#include "toolkit/frontend.h"
#include "view/halvern_view.h"

struct ViewFixtureOptions {
  // Exit timer period for the view (the program's own is 5,000 ms).
  unsigned exitDelayMs = 20;
  // Caption registry directory; empty: a fresh private one, removed at the end. Give a
  // shared one to test the lock between fixtures or processes.
  std::string runtimeDir;
  // Store location (a path or sqlite:PATH); empty: no store is opened. When given,
  // StoreStartup(runName, "Vordex") runs before the document opens, and StoreShutdown
  // after the view is gone, as the application does it.
  std::string storeUrl;
  // Client time-outs in seconds for CMailSocket::SetDefaultTimeouts; 0 keeps the current.
  int loginTimeout = 0;
  int commandTimeout = 0;
  // Makes the view; null: a plain CHalvernView. A test may give a derived view.
  std::function<std::unique_ptr<CHalvernView>()> makeView;
};

class ViewFixture {
 public:
  // runName: Shift_JIS, taken whole as the command line.
  explicit ViewFixture(std::string runName, ViewFixtureOptions options = {});
  ~ViewFixture();
  ViewFixture(const ViewFixture&) = delete;
  ViewFixture& operator=(const ViewFixture&) = delete;

  // Opens the document: frame, view, and the view's initial update (the start logic).
  // False when the frame or the view could not be made. StoreStartup's result is in
  // storeStarted.
  bool Start();

  CHalvernView& View() const;
  tk::CFrameWnd& Frame() const;
  bool FrameOpen() const;  // false once ID_APP_EXIT has closed it

  // Posts a command to the view, as the chain and the clients do.
  void Post(tk::UINT commandId);
  // Gives a command to the frame, as the Command menu does (routed view, frame, app).
  void PostToFrame(tk::UINT commandId);

  // Runs the loop, one message at a time with the idle wait between, until `done` holds
  // (checked after every message), the frame is closed, or `deadlineMs` passes. True when
  // `done` held.
  bool PumpUntil(const std::function<bool()>& done, unsigned deadlineMs = 10000);
  // Until the exit timer stands (true) or the frame is closed or the deadline passes.
  bool PumpUntilExitTimer(unsigned deadlineMs = 10000);
  // Until the frame is closed (true), as when ID_APP_EXIT was handled.
  bool PumpUntilClosed(unsigned deadlineMs = 10000);
  bool ExitTimerStarted() const;

  // Every form shown so far (caption and the three edits), and the last one.
  const std::vector<tk::RecordingFrontend::Shown>& Forms() const;
  tk::RecordingFrontend::Shown LastForm() const;
  // Trace lines written so far (UTF-8, without line ends).
  std::vector<std::string> TraceLines() const;

  tk::RecordingFrontend& Frontend() const { return *m_frontend; }
  bool storeStarted = false;

 private:
  class App;
  std::string m_runName;
  ViewFixtureOptions m_options;
  std::string m_ownRuntimeDir;
  std::string m_savedRuntimeDir;
  bool m_hadRuntimeDir = false;
  std::FILE* m_trace = nullptr;
  tk::RecordingFrontend* m_frontend = nullptr;  // owned by the toolkit
  std::unique_ptr<App> m_app;
  int m_savedLogin = 0, m_savedCommand = 0;
};
