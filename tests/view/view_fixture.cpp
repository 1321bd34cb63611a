// The view test bench (see view_fixture.h).
#include "tests/view/view_fixture.h"

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>

#include "net/mail_socket.h"
#include "res/vordex_resources.h"
#include "store/store.h"

// Runs one view in a real frame and message loop under a test's control. The constructor changes
// process-wide state (frontend, environment, trace file, exit delay, socket time-outs) and builds
// an application with one document template; Start opens the document, the pump functions drive
// the loop, and the destructor puts the settings back. As that state is shared, a second fixture
// alive at the same time overrides the first one's settings. Start must succeed before View, Frame
// or the posting functions are used, since they dereference what the template holds.
class ViewFixture::App : public tk::CWinApp {};

ViewFixture::ViewFixture(std::string runName, ViewFixtureOptions options)
    : m_runName(std::move(runName)), m_options(std::move(options)) {
  tk::SetResources(&res::kResources);
  auto frontend = std::make_unique<tk::RecordingFrontend>();
  // Taken before the move below, which leaves the unique_ptr empty; the pointer serves until the
  // destructor replaces the frontend.
  m_frontend = frontend.get();
  tk::SetFrontend(std::move(frontend));

  // The value is copied because a later setenv may invalidate getenv's pointer. The flag tells a
  // variable set to an empty string from one that was not set, so either can be restored.
  if (const char* old = std::getenv("VORDEX_RUNTIME_DIR"); old != nullptr) {
    m_hadRuntimeDir = true;
    m_savedRuntimeDir = old;
  }
  std::string dir = m_options.runtimeDir;
  if (dir.empty()) {
    char tmpl[] = "/tmp/vordex-view-XXXXXX";
    // mkdtemp writes the final name into the array. m_ownRuntimeDir is set only here, so a
    // directory given by the caller is not deleted at the end.
    if (::mkdtemp(tmpl) != nullptr) m_ownRuntimeDir = dir = tmpl;
  }
  ::setenv("VORDEX_RUNTIME_DIR", dir.c_str(), 1);

  m_trace = std::tmpfile();
  CHalvernView::SetTraceFile(m_trace);
  CHalvernView::SetExitDelay(m_options.exitDelayMs);
  m_savedLogin = CMailSocket::DefaultLoginTimeout();
  m_savedCommand = CMailSocket::DefaultCommandTimeout();
  // The setter takes both values, so the one not asked for is passed as saved: options of 3 and 0
  // give 3 and the saved command time-out.
  if (m_options.loginTimeout > 0 || m_options.commandTimeout > 0)
    CMailSocket::SetDefaultTimeouts(m_options.loginTimeout > 0 ? m_options.loginTimeout : m_savedLogin,
                                    m_options.commandTimeout > 0 ? m_options.commandTimeout : m_savedCommand);

  m_app = std::make_unique<App>();
  m_app->SetCommandLine(m_runName);
  auto makeView = m_options.makeView;
  m_app->AddDocTemplate(std::make_unique<tk::CSingleDocTemplate>(
      128, [] { return std::make_unique<tk::CDocument>(); },
      [] { return std::make_unique<tk::CFrameWnd>(); },
      [makeView]() -> std::unique_ptr<tk::CView> {
        if (makeView) return makeView();
        return std::make_unique<CHalvernView>();
      }));
}

ViewFixture::~ViewFixture() {
  // The view's clean-up first, then the store, as the application orders it.
  if (m_app->GetFirstDocTemplate() != nullptr) m_app->GetFirstDocTemplate()->CloseAll();
  m_app.reset();
  if (!m_options.storeUrl.empty()) StoreShutdown();
  // Nothing of this run stays queued for the next fixture.
  tk::MSG msg;
  // Drops messages without dispatching them. Peeking leaves WM_QUIT pending, so the loop must stop
  // on it, and GetMessage then takes it off.
  while (tk::PeekMessage(&msg, 0, 0, 0, tk::PM_REMOVE) && msg.message != tk::WM_QUIT) {}
  if (tk::QuitPosted()) tk::GetMessage(&msg, 0, 0, 0);
  // Detached before the file is closed below, so the view class keeps no pointer to a closed
  // stream.
  CHalvernView::SetTraceFile(nullptr);
  CHalvernView::SetExitDelay(5000);
  CMailSocket::SetDefaultTimeouts(m_savedLogin, m_savedCommand);
  if (m_trace != nullptr) std::fclose(m_trace);
  tk::SetFrontend(nullptr);
  if (m_hadRuntimeDir)
    ::setenv("VORDEX_RUNTIME_DIR", m_savedRuntimeDir.c_str(), 1);
  else
    ::unsetenv("VORDEX_RUNTIME_DIR");
  if (!m_ownRuntimeDir.empty()) {
    std::error_code ec;
    // The error_code overload reports failures instead of throwing, which would end the process
    // inside a destructor.
    std::filesystem::remove_all(m_ownRuntimeDir, ec);
  }
}

bool ViewFixture::Start() {
  if (!m_options.storeUrl.empty()) {
    StoreSetLocation(m_options.storeUrl.c_str());
    storeStarted = StoreStartup(m_runName.c_str(), "Vordex") != 0;
  }
  return m_app->GetFirstDocTemplate()->OpenDocumentFile(nullptr) != nullptr;
}

CHalvernView& ViewFixture::View() const {
  // The cast holds because both branches of the view factory give a CHalvernView or a class
  // derived from it.
  return *static_cast<CHalvernView*>(m_app->GetFirstDocTemplate()->View());
}

tk::CFrameWnd& ViewFixture::Frame() const { return *m_app->GetFirstDocTemplate()->Frame(); }

bool ViewFixture::FrameOpen() const {
  const tk::CFrameWnd* frame = m_app->GetFirstDocTemplate()->Frame();
  return frame != nullptr && frame->GetSafeHwnd() != 0;
}

void ViewFixture::Post(tk::UINT commandId) { View().PostMessage(tk::WM_COMMAND, commandId, 0); }

void ViewFixture::PostToFrame(tk::UINT commandId) { Frame().PostMessage(tk::WM_COMMAND, commandId, 0); }

bool ViewFixture::PumpUntil(const std::function<bool()>& done, unsigned deadlineMs) {
  const uint64_t deadline = tk::GetTickCount64() + deadlineMs;
  while (!done()) {
    if (!FrameOpen() || tk::GetTickCount64() >= deadline) return done();
    tk::MSG msg;
    if (tk::PeekMessage(&msg, 0, 0, 0, tk::PM_REMOVE)) {
      if (msg.message == tk::WM_QUIT) return done();  // stays pending; the fixture clears it
      tk::DispatchMessage(&msg);
    } else {
      const uint64_t left = deadline - tk::GetTickCount64();
      // Sleeps at most 50 ms, so a condition that changes without a message is still noticed soon;
      // with 30 ms left it sleeps 30.
      tk::Sleep(static_cast<tk::UINT>(left < 50 ? left : 50));
    }
  }
  return true;
}

bool ViewFixture::PumpUntilExitTimer(unsigned deadlineMs) {
  return PumpUntil([this] { return ExitTimerStarted(); }, deadlineMs);
}

bool ViewFixture::PumpUntilClosed(unsigned deadlineMs) {
  // This condition does not hold at any time, so the pump ends on a closed frame, a quit message
  // or the deadline, and the frame's state gives the answer.
  PumpUntil([] { return false; }, deadlineMs);
  return !FrameOpen();
}

bool ViewFixture::ExitTimerStarted() const {
  const tk::CSingleDocTemplate* t = m_app->GetFirstDocTemplate();
  return t->View() != nullptr && t->View()->IsTimerSet(kExitTimerId);
}

const std::vector<tk::RecordingFrontend::Shown>& ViewFixture::Forms() const { return m_frontend->shown; }

tk::RecordingFrontend::Shown ViewFixture::LastForm() const {
  return m_frontend->shown.empty() ? tk::RecordingFrontend::Shown{} : m_frontend->shown.back();
}

std::vector<std::string> ViewFixture::TraceLines() const {
  std::vector<std::string> lines;
  if (m_trace == nullptr) return lines;
  // The stream is both written and read: the flush and rewind allow the switch to reading, and the
  // seek to the end lets later trace lines follow the old ones. A line longer than 1,023 bytes
  // comes back in pieces.
  std::fflush(m_trace);
  std::rewind(m_trace);
  char buf[1024];
  while (std::fgets(buf, sizeof buf, m_trace) != nullptr) {
    std::string line(buf);
    if (!line.empty() && line.back() == '\n') line.pop_back();
    lines.push_back(line);
  }
  std::fseek(m_trace, 0, SEEK_END);
  return lines;
}
