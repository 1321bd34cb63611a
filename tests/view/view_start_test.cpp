// The view's own behaviour: the start logic and the caption lock, the exit timer, the
// resize rule of the text edit, and the guard on run commands. No store is opened here,
// so a started run finds no user and goes straight to its end.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "res/vordex_texts.h"
#include "smtp/smtp_client.h"
#include "tests/view/view_fixture.h"

namespace {

std::string Sjis(const char* literalFromTexts) { return literalFromTexts; }

bool HasLine(const std::vector<std::string>& lines, const std::string& want) {
  return std::find(lines.begin(), lines.end(), want) != lines.end();
}

int CountPrefix(const std::vector<std::string>& lines, const std::string& prefix) {
  return static_cast<int>(std::count_if(lines.begin(), lines.end(),
                                        [&](const std::string& l) { return l.starts_with(prefix); }));
}

bool SmtpStartQueued(const CHalvernView& view) {
  tk::MSG msg;
  return tk::PeekMessage(&msg, view.GetSafeHwnd(), tk::WM_COMMAND, tk::WM_COMMAND, tk::PM_NOREMOVE) &&
         msg.wParam == ID_SMTP_START;
}

TEST(StartLogic, AnEmptyNameEndsAtOnceWithoutFillingTheForm) {
  ViewFixture f("");
  ASSERT_TRUE(f.Start());
  EXPECT_EQ(f.View().StartResult(), RunStart::EmptyName);
  EXPECT_FALSE(SmtpStartQueued(f.View()));
  EXPECT_TRUE(f.PumpUntilClosed(2000));
  for (const auto& shown : f.Forms())
    for (const auto& [id, text] : shown.fields) EXPECT_EQ(text, "") << "edit " << id;
  EXPECT_TRUE(f.TraceLines().empty());
}

TEST(StartLogic, ANameTooLongForTheCaptionIsNotServed) {
  ViewFixture f(std::string(kRunNameMax + 1, 'a'));
  ASSERT_TRUE(f.Start());
  EXPECT_EQ(f.View().StartResult(), RunStart::NameTooLong);
  EXPECT_TRUE(f.PumpUntilClosed(2000));
}

struct NameCase {
  const char* label;
  std::string name;  // Shift_JIS
};

class RunNames : public ::testing::TestWithParam<NameCase> {};

TEST_P(RunNames, StandWholeInTheCaptionAndTheForm) {
  const std::string name = GetParam().name;
  ViewFixture f(name);
  ASSERT_TRUE(f.Start());
  EXPECT_EQ(f.View().StartResult(), RunStart::Started);
  EXPECT_EQ(f.Frame().GetWindowText(), name + " - Vordex");
  EXPECT_TRUE(SmtpStartQueued(f.View()));
  EXPECT_EQ(f.TraceLines().front(), tk::SjisToDisplayUtf8("Vordex Start:" + name));
  ASSERT_TRUE(f.PumpUntilExitTimer());
  EXPECT_EQ(f.LastForm().Field(IDC_USER_NAME), name);
  EXPECT_EQ(f.LastForm().caption, name + " - Vordex");
}

INSTANTIATE_TEST_SUITE_P(
    Names, RunNames,
    ::testing::Values(NameCase{"user", "alice"}, NameCase{"several_words", "alice  van der Berg "},
                      NameCase{"quotes", "\"al ice\""},
                      NameCase{"board", Sjis(res::kBoardPrefix) + Sjis(res::kFolderInbox)},
                      NameCase{"longest", std::string(kRunNameMax, 'n')}),
    [](const auto& paramInfo) { return std::string(paramInfo.param.label); });

// A process standing for another instance: it holds `caption` in `dir` until released.
class OtherInstance {
 public:
  OtherInstance(const std::string& dir, const std::string& caption) {
    int up[2], down[2];
    EXPECT_EQ(::pipe(up), 0);
    EXPECT_EQ(::pipe(down), 0);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::setenv("VORDEX_RUNTIME_DIR", dir.c_str(), 1);
      static tk::CWnd frame;
      const char ok = frame.CreateEx(caption.c_str()) ? 'y' : 'n';
      [[maybe_unused]] ssize_t n = ::write(up[1], &ok, 1);
      char b;
      n = ::read(down[0], &b, 1);
      ::_exit(0);
    }
    ::close(up[1]);
    ::close(down[0]);
    char ok = 0;
    EXPECT_EQ(::read(up[0], &ok, 1), 1);
    EXPECT_EQ(ok, 'y');
    ::close(up[0]);
    release_ = down[1];
  }
  ~OtherInstance() {
    [[maybe_unused]] ssize_t n = ::write(release_, "e", 1);
    ::close(release_);
    ::waitpid(pid_, nullptr, 0);
  }

 private:
  pid_t pid_ = -1;
  int release_ = -1;
};

class SharedRegistry : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/vordex-shared-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string dir_;
};

TEST_F(SharedRegistry, ASecondInstanceOfANameEndsAtOnceAndAnotherNameRunsBesideIt) {
  OtherInstance first(dir_, "alice - Vordex");
  {
    ViewFixture second("alice", {.runtimeDir = dir_});
    ASSERT_TRUE(second.Start());
    EXPECT_EQ(second.View().StartResult(), RunStart::AlreadyServed);
    EXPECT_FALSE(SmtpStartQueued(second.View()));
    EXPECT_TRUE(second.PumpUntilClosed(2000));
    EXPECT_FALSE(HasLine(second.TraceLines(), "Vordex Start:alice"));
  }
  ViewFixture bob("bob", {.runtimeDir = dir_});
  ASSERT_TRUE(bob.Start());
  EXPECT_EQ(bob.View().StartResult(), RunStart::Started);
}

// How many lock files of the registry are locked (tried through another open file
// description, so this process's own locks count too).
int LockedCaptions(const std::string& dir) {
  int held = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    const int fd = ::open(entry.path().c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    held += ::flock(fd, LOCK_EX | LOCK_NB) != 0;
    ::close(fd);
  }
  return held;
}
bool AnyCaptionLocked(const std::string& dir) { return LockedCaptions(dir) > 0; }

TEST_F(SharedRegistry, ARunHoldsItsCaptionUntilItsFrameCloses) {
  ViewFixture run("carol", {.runtimeDir = dir_});
  ASSERT_TRUE(run.Start());
  EXPECT_TRUE(AnyCaptionLocked(dir_));
  ASSERT_TRUE(run.PumpUntilClosed());
  EXPECT_FALSE(AnyCaptionLocked(dir_));
}

// The caption of the frame before it has a run name (the application title alone) and of
// an untitled document stand for nothing: only the run's own caption is locked.
TEST_F(SharedRegistry, MendARunLocksOnlyItsOwnCaption) {
  OtherInstance first(dir_, "alice - Vordex");
  ASSERT_EQ(LockedCaptions(dir_), 1);
  {
    ViewFixture refused("alice", {.runtimeDir = dir_});
    ASSERT_TRUE(refused.Start());
    EXPECT_EQ(refused.View().StartResult(), RunStart::AlreadyServed);
    EXPECT_EQ(LockedCaptions(dir_), 1) << "a refused start holds no lock of its own";
    EXPECT_TRUE(refused.PumpUntilClosed(2000));
  }
  ViewFixture run("erin", {.runtimeDir = dir_});
  ASSERT_TRUE(run.Start());
  EXPECT_EQ(run.Frame().GetWindowText(), "erin - Vordex");
  EXPECT_EQ(LockedCaptions(dir_), 2) << "alice's and erin's, nothing for \"Vordex\"";
}

TEST(ExitTimer, FiresOnceAfterTheDelayAndClosesTheFrame) {
  ViewFixture f("dave", {.exitDelayMs = 60});
  ASSERT_TRUE(f.Start());
  const uint64_t started = tk::GetTickCount64();  // before the timer is set: never late
  f.View().StartExitTimer();
  ASSERT_TRUE(f.PumpUntilClosed());
  EXPECT_GE(tk::GetTickCount64() - started, 60u);
  EXPECT_EQ(CountPrefix(f.TraceLines(), "Vordex Exit:"), 1);
  EXPECT_TRUE(HasLine(f.TraceLines(), "Vordex Exit:dave"));
}

TEST(ExitTimer, ItsHandlerKillsItAndOtherTimersAreLeftAlone) {
  ViewFixture f("erin");
  ASSERT_TRUE(f.Start());
  f.View().StartExitTimer();
  f.View().OnTimer(1);
  EXPECT_TRUE(f.ExitTimerStarted());
  f.View().OnTimer(kExitTimerId);
  EXPECT_FALSE(f.ExitTimerStarted());
}

// The text edit follows the view's right and bottom edges with a 10-pixel margin, and
// never moves its left and top edges; too small a view leaves an edge where it was.
TEST(OnSize, TheTextEditFollowsTheViewAndKeepsItsEdgesWhenTooSmall) {
  ViewFixture f("frank");
  ASSERT_TRUE(f.Start());
  tk::CWnd* edit = f.View().GetDlgItem(IDC_RECV_TEXT);
  ASSERT_NE(edit, nullptr);
  // Dialog units 55, 45 at 2 pixels a unit; the view was first sized to the form's own
  // 182 x 93 units (364 x 186 pixels), which the edit already follows.
  const tk::RECT initial = edit->GetWindowRectInParent();
  EXPECT_EQ(initial.left, 110);
  EXPECT_EQ(initial.top, 90);
  EXPECT_EQ(initial.right, 354);
  EXPECT_EQ(initial.bottom, 176);
  struct Step {
    int cx, cy;
    tk::RECT want;
  };
  const Step steps[] = {
      {640, 400, {110, 90, 630, 390}},  // wider and taller: both edges follow
      {100, 80, {110, 90, 630, 390}},   // narrower than left + 10, lower than top + 10
      {120, 100, {110, 90, 630, 390}},  // exactly left + 10 / top + 10: still kept
      {121, 101, {110, 90, 111, 91}},   // one pixel more: followed
      {800, 90, {110, 90, 790, 91}},    // width follows, height kept
  };
  for (const Step& s : steps) {
    f.View().SendMessage(tk::WM_SIZE, 0, tk::MAKELPARAM(s.cx, s.cy));
    const tk::RECT r = edit->GetWindowRectInParent();
    EXPECT_EQ(r.left, s.want.left) << s.cx << "x" << s.cy;
    EXPECT_EQ(r.top, s.want.top) << s.cx << "x" << s.cy;
    EXPECT_EQ(r.right, s.want.right) << s.cx << "x" << s.cy;
    EXPECT_EQ(r.bottom, s.want.bottom) << s.cx << "x" << s.cy;
  }
  // The frame's resize reaches the view the same way (the terminal's SIGWINCH path).
  f.Frame().SetClientSize(400, 300);
  EXPECT_EQ(edit->GetWindowRectInParent().right, 390);
  EXPECT_EQ(edit->GetWindowRectInParent().bottom, 290);
}

// --- The guard on run commands --------------------------------------------------------

std::vector<std::string> Ignored(const ViewFixture& f) {
  std::vector<std::string> out;
  for (const std::string& l : f.TraceLines())
    if (l.starts_with("Command ignored:")) out.push_back(l.substr(16));
  return out;
}

TEST(CommandGuard, CommandsOutOfOrderOrBeforeAStartAreIgnored) {
  {
    ViewFixture f("");  // no run started
    ASSERT_TRUE(f.Start());
    f.View().SendMessage(tk::WM_COMMAND, ID_SMTP_START);
    f.View().SendMessage(tk::WM_COMMAND, ID_POP3_START);
    EXPECT_EQ(Ignored(f), (std::vector<std::string>{"32781", "32771"}));
  }
  ViewFixture f("grace", {.exitDelayMs = 60000});  // the run must not end under the test
  ASSERT_TRUE(f.Start());
  ASSERT_TRUE(f.PumpUntilExitTimer());  // no store: the run ends with no client left
  EXPECT_EQ(f.View().m_pPop3, nullptr);
  EXPECT_EQ(f.View().m_pSmtp, nullptr);
  // The run is over: a new start would be cut short by the exit timer, and each of the
  // others needs a client that is gone, so none may act.
  for (tk::UINT id : {ID_SMTP_START, ID_SMTP_SEND, ID_POP3_COUNT, ID_POP3_RECEIVE, ID_POP3_END}) f.PostToFrame(id);
  f.PumpUntil([&] { return Ignored(f).size() == 5; }, 2000);
  EXPECT_EQ(Ignored(f), (std::vector<std::string>{"32781", "32783", "32778", "32779", "32780"}));
  // Without the exit timer and with no client, ID_POP3_END is still out of order.
  f.View().KillTimer(kExitTimerId);
  f.View().SendMessage(tk::WM_COMMAND, ID_POP3_END);
  EXPECT_EQ(Ignored(f).size(), 6u);
  EXPECT_FALSE(f.ExitTimerStarted()) << "OnPop3End would have started the exit timer";
}

// A view whose ID_SMTP_START handler stands for a run handler waiting inside a client
// call: it holds an SMTP client and runs a nested pump, as a client's wait does.
class WaitingView : public CHalvernView {
 public:
  std::function<void(WaitingView&)> duringWait;
  bool clientHeldAfterDestroy = false;

  void OnWaitingSmtpStart() {
    m_pSmtp = std::make_unique<CSmtpClient>();
    if (duringWait) duringWait(*this);
    for (int pass = 0; pass < 50 && !tk::QuitPosted(); ++pass) {
      tk::MSG msg;
      if (tk::PeekMessage(&msg, 0, 0, 0, tk::PM_REMOVE)) tk::DispatchMessage(&msg);
      tk::Sleep(1);
    }
    clientHeldAfterDestroy = GetSafeHwnd() == 0 && m_pSmtp != nullptr;
  }

 protected:
  const tk::MessageMap* GetMessageMap() const override {
    static const tk::MessageMapEntry entries[] = {
        tk::OnCommandEntry(ID_SMTP_START, &WaitingView::OnWaitingSmtpStart)};
    static const tk::MessageMap map{CHalvernView::GetMessageMap(), entries};
    return &map;
  }
};

TEST(CommandGuard, RunCommandsGivenWhileAHandlerWaitsAreIgnoredButCopiesPass) {
  WaitingView* view = nullptr;
  ViewFixture f("heidi", {.makeView = [&] {
                  auto v = std::make_unique<WaitingView>();
                  view = v.get();
                  return v;
                }});
  view = nullptr;
  ASSERT_TRUE(f.Start());
  ASSERT_NE(view, nullptr);
  view->duringWait = [&](WaitingView& v) {
    for (tk::UINT id : {ID_SMTP_SEND, ID_POP3_START, ID_SMTP_START}) f.PostToFrame(id);
    v.PostMessage(tk::WM_COMMAND, ID_POP_TEXT_SEND, 0);  // a copy command: not a run command
  };
  ASSERT_TRUE(f.PumpUntil([&] { return Ignored(f).size() == 3; }, 2000));
  EXPECT_EQ(Ignored(f), (std::vector<std::string>{"32783", "32771", "32781"}));
  EXPECT_NE(view->m_pSmtp, nullptr) << "the waiting handler's client was left alone";
}

TEST(CommandGuard, AFrameClosedWhileAHandlerWaitsReleasesTheClientOnlyAfterIt) {
  WaitingView* view = nullptr;
  ViewFixture f("ivan", {.makeView = [&] {
                  auto v = std::make_unique<WaitingView>();
                  view = v.get();
                  return v;
                }});
  ASSERT_TRUE(f.Start());
  view->duringWait = [&](WaitingView&) { f.PostToFrame(tk::ID_APP_EXIT); };
  EXPECT_TRUE(f.PumpUntilClosed(2000));
  EXPECT_TRUE(view->clientHeldAfterDestroy);
  EXPECT_EQ(view->m_pSmtp, nullptr);
}

}  // namespace
