// The framework with the program's resources: the document template's order, command
// routing, data exchange, modal dialogs; the display conversion and the plain frontend.
#include <gtest/gtest.h>

#include <cstdio>

#include "res/vordex_resources.h"
#include "res/vordex_texts.h"
#include "toolkit/framework.h"
#include "toolkit/frontend.h"

namespace {

using namespace tk;

// Runs the framework against the program's resources with a frontend that records forms instead of
// drawing them. The fixture installs both, and most tests then register a template, open a
// document and read the outcome from the frame, the view, the application or the recorded forms.
// Opening the document is what creates the view, so the view pointer is null before that call. The
// display conversion needs none of this and is checked from a plain table.
struct DisplayCase {
  const char* label;
  std::string sjis;
  bool keepNewlines;
  std::string want;  // UTF-8
};

TEST(SjisToDisplayUtf8, ConvertsAndNeverPassesAControlCharacter) {
  // In the bad trail row 81 41 converts as a pair, but 0x7F cannot be a trail, so the second 0x81
  // becomes U+FFFD and 0x7F is read again as a character of its own. The unassigned pair 85 40
  // likewise loses only its lead and keeps the "@". With newlines kept, a CR is dropped only in
  // front of an LF.
  const DisplayCase cases[] = {
      {"ascii", "alice 42", false, "alice 42"},
      {"kanji", res::kLabelState, false, "状態"},
      {"halfwidth_katakana", "\xcc\xa7\xb2\xd9", false, "ﾌｧｲﾙ"},
      {"escape_and_bell", "a\x1b[2J\x07", false, "a␛[2J␇"},
      {"del", "\x7f", false, "␡"},
      {"tab_shown", "a\tb", false, "a␉b"},
      {"crlf_kept_as_one_break", "a\r\nb\nc", true, "a\nb\nc"},
      {"crlf_shown_when_not_kept", "a\r\n", false, "a␍␊"},
      {"lone_cr_shown", "a\rb", true, "a␍b"},
      {"lead_byte_at_end", "ab\x82", false, "ab\xef\xbf\xbd"},
      {"bad_trail_resynchronises", "\x81\x41\x81\x7f", false, "、\xef\xbf\xbd␡"},
      {"unassigned_byte", "\xa0z", false, "\xef\xbf\xbdz"},
      {"unassigned_pair", "\x85\x40z", false, "\xef\xbf\xbd@z"},
  };
  for (const DisplayCase& c : cases)
    EXPECT_EQ(SjisToDisplayUtf8(c.sjis, c.keepNewlines), c.want) << c.label;
}

// A bench with the program's resources, a recording frontend and an application object.
class FrameworkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetResources(&res::kResources);
    auto frontend = std::make_unique<RecordingFrontend>();
    // The raw pointer is taken before ownership moves to the toolkit, and may be used only while
    // this frontend stays installed.
    recording = frontend.get();
    SetFrontend(std::move(frontend));
  }
  void TearDown() override {
    SetFrontend(nullptr);
    MSG msg;
    // Stops at a quit, because reading one with a peek leaves it pending. The GetMessage below
    // then consumes it, so that the next test does not start with a quit.
    while (PeekMessage(&msg, 0, 0, 0, PM_REMOVE) && msg.message != WM_QUIT) {}
    if (QuitPosted()) GetMessage(&msg, 0, 0, 0);
  }
  RecordingFrontend* recording = nullptr;
};

// A form view that notes what it saw at its initial update and handles one command.
class NoteView : public CFormView {
 public:
  NoteView() : CFormView(101) {}
  CString captionAtInitialUpdate;
  CString name = "bob";
  int commands = 0;
  void OnInitialUpdate() override {
    CFormView::OnInitialUpdate();
    // Reads the caption at this point to show that the frame still has its plain name while the
    // view initialises.
    captionAtInitialUpdate = GetParent()->GetWindowText();
  }
  // One exchange line serves both directions: the object passed in decides whether the control or
  // the member is written.
  void DoDataExchange(CDataExchange* pDX) override { DDX_Text(pDX, 1000, name); }
  void OnCommand() { ++commands; }

 protected:
  const MessageMap* GetMessageMap() const override {
    // The entries and the map are static because the caller keeps using the returned pointer after
    // this call. The null base ends the search here.
    static const MessageMapEntry entries[] = {OnCommandEntry(40001, &NoteView::OnCommand)};
    static const MessageMap map{nullptr, entries};
    return &map;
  }
};

class NoteApp : public CWinApp {
 public:
  int appCommands = 0;
  bool OnCmdMsg(UINT id) override {
    // Counts 40002 and reports it as handled. Other ids go to the base, whose false result is what
    // tells the sender that nobody took the command.
    if (id == 40002) return ++appCommands, true;
    return CWinApp::OnCmdMsg(id);
  }
};

// The factory stores the new view through the caller's pointer, so that variable must still exist
// when the template opens a document. The pointer does not own the view.
std::unique_ptr<CSingleDocTemplate> MakeTemplate(NoteView** view) {
  return std::make_unique<CSingleDocTemplate>(
      128, [] { return std::make_unique<CDocument>(); }, [] { return std::make_unique<CFrameWnd>(); },
      [view] {
        auto v = std::make_unique<NoteView>();
        *view = v.get();
        return v;
      });
}

TEST_F(FrameworkTest, TheTemplateMakesFrameFromResourceThenViewAndTitlesAfterTheInitialUpdate) {
  NoteApp app;
  NoteView* view = nullptr;
  app.AddDocTemplate(MakeTemplate(&view));
  ASSERT_NE(app.GetFirstDocTemplate()->OpenDocumentFile(nullptr), nullptr);
  CFrameWnd* frame = app.GetFirstDocTemplate()->Frame();
  EXPECT_EQ(app.m_pMainWnd, frame);
  EXPECT_EQ(view->captionAtInitialUpdate, "Vordex");
  EXPECT_EQ(frame->GetWindowText(), std::string(res::kUntitled) + " - Vordex");
  ASSERT_NE(frame->Menu(), nullptr);
  EXPECT_EQ(frame->Menu()->popups.size(), 3u);
  // The form's controls come from dialog 101 in pixels (2 per dialog unit).
  ASSERT_NE(view->GetDlgItem(1000), nullptr);
  // Halving the pixels gives the dialog units: left 55, top 5, width (350 - 110) / 2 = 120 and
  // height (38 - 10) / 2 = 14.
  const RECT r = view->GetDlgItem(1000)->GetWindowRectInParent();
  EXPECT_EQ(r.left, 110);
  EXPECT_EQ(r.top, 10);
  EXPECT_EQ(r.right, 350);
  EXPECT_EQ(r.bottom, 38);
  // The initial update showed the fields: the recorded form has the exchanged text.
  ASSERT_FALSE(recording->shown.empty());
  EXPECT_EQ(recording->shown.back().Field(1000), "bob");
}

TEST_F(FrameworkTest, CommandsRouteViewFrameAppAndExitEndsTheLoopAfterTheViewIsGone) {
  NoteApp app;
  NoteView* view = nullptr;
  app.AddDocTemplate(MakeTemplate(&view));
  ASSERT_NE(app.GetFirstDocTemplate()->OpenDocumentFile(nullptr), nullptr);
  CFrameWnd* frame = app.GetFirstDocTemplate()->Frame();
  // All three commands enter at the frame. The view's map takes 40001, and 40002 passes the view
  // and reaches the application.
  EXPECT_TRUE(frame->OnCmdMsg(40001));
  EXPECT_TRUE(frame->OnCmdMsg(40002));
  EXPECT_FALSE(frame->OnCmdMsg(40003)) << "a command nobody handles";
  EXPECT_EQ(view->commands, 1);
  EXPECT_EQ(app.appCommands, 1);
  // Posted and not sent, so the exit is handled from inside the message loop that it has to end.
  frame->PostMessage(WM_COMMAND, ID_APP_EXIT);
  EXPECT_EQ(RunMessageLoop(), 0);
  // The windows are gone but the frame and view objects must still exist, since their handles are
  // read here.
  EXPECT_EQ(frame->GetSafeHwnd(), 0u);
  EXPECT_EQ(view->GetSafeHwnd(), 0u);
  EXPECT_EQ(app.m_pMainWnd, nullptr);
}

TEST_F(FrameworkTest, TheProgressTextIsRecordedWithTheFormItBelongsTo) {
  NoteApp app;
  NoteView* view = nullptr;
  app.AddDocTemplate(MakeTemplate(&view));
  ASSERT_NE(app.GetFirstDocTemplate()->OpenDocumentFile(nullptr), nullptr);
  SetProgressText("3/10");
  ASSERT_FALSE(recording->shown.empty());
  EXPECT_EQ(recording->shown.back().progress, "3/10");
  EXPECT_EQ(recording->shown.back().Field(1000), "bob");
  // Shows the form again without touching the progress text, which must be carried into the new
  // record.
  view->UpdateData(false);
  EXPECT_EQ(recording->shown.back().progress, "3/10") << "it stays until changed";
  SetProgressText("");
  EXPECT_EQ(recording->shown.back().progress, "");
}

TEST_F(FrameworkTest, DataExchangeGoesBothWaysAndSkipsMissingControls) {
  NoteApp app;
  NoteView* view = nullptr;
  app.AddDocTemplate(MakeTemplate(&view));
  ASSERT_NE(app.GetFirstDocTemplate()->OpenDocumentFile(nullptr), nullptr);
  // Changes the control alone, as typing would. The member keeps "bob" until UpdateData(true)
  // copies the text over.
  view->GetDlgItem(1000)->SetWindowText("typed");
  view->UpdateData(true);
  EXPECT_EQ(view->name, "typed");
  CString ignored = "x";
  CDataExchange dx(view, false);
  DDX_Text(&dx, 4242, ignored);  // no such control: nothing happens
  EXPECT_EQ(ignored, "x");
}

TEST_F(FrameworkTest, ModalDialogsRunThroughTheFrontend) {
  NoteApp app;
  NoteView* view = nullptr;
  app.AddDocTemplate(MakeTemplate(&view));
  ASSERT_NE(app.GetFirstDocTemplate()->OpenDocumentFile(nullptr), nullptr);
  {
    CDialog about(100);
    // The recording frontend answers a modal run with this value at once, so no input is needed.
    recording->modalResult = IDOK;
    EXPECT_EQ(about.DoModal(), IDOK);
    EXPECT_EQ(about.GetSafeHwnd(), 0u) << "the dialog's window ends with the modal run";
  }
  // No dialog resource has this id, so the run is cancelled before the frontend is asked.
  CDialog missing(999);
  EXPECT_EQ(missing.DoModal(), IDCANCEL);
  PostQuitMessage(0);
  CDialog afterQuit(100);
  EXPECT_EQ(afterQuit.DoModal(), IDCANCEL) << "a quit already pending never opens a box";
  // afterQuit uses id 100 too, so a box opened by mistake would show up as a second entry.
  EXPECT_EQ(recording->modalDialogs, (std::vector<UINT>{100}));
}

TEST_F(FrameworkTest, ThePlainFrontendWritesOneLinePerChangeOfTheWatchedText) {
  std::FILE* out = std::tmpfile();
  ASSERT_NE(out, nullptr);
  // Replaces the recording frontend, so the fixture's recording pointer must not be used in this
  // test.
  SetFrontend(MakePlainFrontend(1000, out));
  {
    NoteApp app;
    NoteView* view = nullptr;
    app.AddDocTemplate(MakeTemplate(&view));
    ASSERT_NE(app.GetFirstDocTemplate()->OpenDocumentFile(nullptr), nullptr);
    view->UpdateData(false);  // same text: no line
    view->name = "bob\x1b[2J";
    view->UpdateData(false);
    app.GetFirstDocTemplate()->CloseAll();
  }
  // The frontend writes to the file, so it is removed before the file is read back and closed.
  SetFrontend(nullptr);
  std::rewind(out);
  char buf[512] = {};
  const size_t n = std::fread(buf, 1, sizeof buf - 1, out);
  std::fclose(out);
  const std::string untitled = SjisToDisplayUtf8(res::kUntitled);
  // The first line comes at the initial update, before the frame has its title.
  EXPECT_EQ(std::string(buf, n), "Vordex: bob\n" + untitled + " - Vordex: bob␛[2J\n");
}

}  // namespace
