// The message queue, timers, nested pumps and quit.
#include <gtest/gtest.h>

#include <vector>

#include "toolkit/toolkit.h"

namespace {

using namespace tk;

// A window that records what it is handed, and can run a step from inside its handler.
class RecordingWnd : public CWnd {
 public:
  // Leaves out lParam, which these tests do not compare. The defaulted equality lets a whole
  // sequence be checked in one expectation.
  struct Seen {
    UINT message;
    WPARAM wParam;
    bool operator==(const Seen&) const = default;
  };
  std::vector<Seen> seen;
  std::function<void(UINT, WPARAM)> onMessage;

  LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam) override {
    // WM_DESTROY is not recorded, so the counts in the tests cover only the messages they sent or
    // posted, even when a window is destroyed halfway.
    if (message != WM_DESTROY) seen.push_back({message, wParam});
    // Runs after the recording, so messages dispatched from inside the hook are listed behind the
    // one that caused them. The hook may destroy the window, and the base call below then runs on
    // an object without a handle.
    if (onMessage) onMessage(message, wParam);
    return CWnd::WindowProc(message, wParam, lParam);
  }
};

// Leaves the queue empty and no quit pending for the next test.
class QueueTest : public ::testing::Test {
 protected:
  void TearDown() override {
    MSG msg;
    while (PeekMessage(&msg, 0, 0, 0, PM_REMOVE) && msg.message != WM_QUIT) {}
    // A quit read by a peek stays pending until GetMessage takes it. The check comes first because
    // GetMessage would wait without end on an empty queue.
    if (QuitPosted()) GetMessage(&msg, 0, 0, 0);
  }
  // Has no exit for WM_QUIT, so it is meant for tests that post no quit.
  static void Pump() {
    MSG msg;
    while (PeekMessage(&msg, 0, 0, 0, PM_REMOVE)) DispatchMessage(&msg);
  }
};

TEST_F(QueueTest, PostedMessagesArriveInOrderAndPeekFiltersByWindowAndRange) {
  RecordingWnd a, b;
  ASSERT_TRUE(a.CreateEx(nullptr));
  ASSERT_TRUE(b.CreateEx(nullptr));
  a.PostMessage(WM_USER + 1, 1);
  b.PostMessage(WM_USER + 2, 2);
  a.PostMessage(WM_USER + 3, 3);

  MSG msg;
  // The queue holds 1, 2, 3 and this look leaves it so. The window filter then takes 2 from the
  // middle, the range filter takes 3 from behind 1, and the unfiltered peek finds 1 still waiting.
  ASSERT_TRUE(PeekMessage(&msg, 0, 0, 0, PM_NOREMOVE));
  EXPECT_EQ(msg.wParam, 1u);
  ASSERT_TRUE(PeekMessage(&msg, b.GetSafeHwnd(), 0, 0, PM_REMOVE));
  EXPECT_EQ(msg.message, WM_USER + 2);
  ASSERT_TRUE(PeekMessage(&msg, 0, WM_USER + 3, WM_USER + 3, PM_REMOVE));
  EXPECT_EQ(msg.wParam, 3u);
  ASSERT_TRUE(PeekMessage(&msg, 0, 0, 0, PM_REMOVE));
  EXPECT_EQ(msg.wParam, 1u);
  EXPECT_FALSE(PeekMessage(&msg, 0, 0, 0, PM_REMOVE));
}

TEST_F(QueueTest, SendCallsAtOncePostWaitsForDispatch) {
  RecordingWnd w;
  ASSERT_TRUE(w.CreateEx(nullptr));
  w.PostMessage(WM_USER, 1);
  // Calls the window procedure directly and so overtakes the message posted a line earlier, which
  // is why the first entry seen has wParam 2.
  EXPECT_EQ(w.SendMessage(WM_USER, 2), 0);
  ASSERT_EQ(w.seen.size(), 1u);
  EXPECT_EQ(w.seen[0].wParam, 2u);
  Pump();
  EXPECT_EQ(w.seen.size(), 2u);
}

TEST_F(QueueTest, MessagesToADestroyedWindowAreDropped) {
  HWND gone = 0;
  {
    RecordingWnd w;
    ASSERT_TRUE(w.CreateEx(nullptr));
    gone = w.GetSafeHwnd();
    // Still queued when the window is destroyed at the end of the scope. The peek further down
    // proves that it was removed with its window.
    w.PostMessage(WM_USER, 1);
  }
  EXPECT_EQ(CWnd::FromHandle(gone), nullptr);
  EXPECT_FALSE(PostMessage(gone, WM_USER, 2, 0));
  EXPECT_EQ(SendMessage(gone, WM_USER, 3, 0), 0);
  MSG msg;
  EXPECT_FALSE(PeekMessage(&msg, 0, 0, 0, PM_REMOVE));
  // A later window never takes the old handle.
  RecordingWnd next;
  ASSERT_TRUE(next.CreateEx(nullptr));
  // A reused handle would let something still holding the old one reach an unrelated window.
  EXPECT_NE(next.GetSafeHwnd(), gone);
}

TEST_F(QueueTest, AWindowMayDestroyItselfInItsOwnHandler) {
  RecordingWnd w;
  ASSERT_TRUE(w.CreateEx(nullptr));
  w.onMessage = [&](UINT m, WPARAM) {
    // Only the window goes away here. The object lives on to the end of the test, so its record
    // can still be read.
    if (m == WM_USER) w.DestroyWindow();
  };
  w.PostMessage(WM_USER);
  w.PostMessage(WM_USER + 1);  // behind the one that destroys: never delivered
  Pump();
  ASSERT_EQ(w.seen.size(), 1u);
  EXPECT_EQ(w.GetSafeHwnd(), 0u);
}

TEST_F(QueueTest, DestroyingAParentDestroysItsChildrenAfterItsOwnDestroy) {
  std::vector<std::string> order;
  struct Logged : CWnd {
    std::vector<std::string>* log = nullptr;
    std::string name;
    LRESULT WindowProc(UINT m, WPARAM w, LPARAM l) override {
      // Logs on entry, before the base class handles the message, so the order shown is the order
      // in which the windows were told.
      if (m == WM_DESTROY) log->push_back(name);
      return CWnd::WindowProc(m, w, l);
    }
  } parent, child;
  parent.log = child.log = &order;
  parent.name = "parent";
  child.name = "child";
  ASSERT_TRUE(parent.CreateEx(nullptr));
  ASSERT_TRUE(child.CreateEx(nullptr, &parent));
  parent.DestroyWindow();
  EXPECT_EQ(order, (std::vector<std::string>{"parent", "child"}));
  // The child was never destroyed directly, so its cleared handle shows that the parent's
  // destruction reached it.
  EXPECT_EQ(child.GetSafeHwnd(), 0u);
  EXPECT_EQ(parent.GetDlgItem(0), nullptr);
}

TEST_F(QueueTest, ALateTimerYieldsOneMessageAndThenAFullPeriod) {
  RecordingWnd w;
  ASSERT_TRUE(w.CreateEx(nullptr));
  // With a 20 ms period the wait of at least 70 ms below passes the due times at 20, 40 and 60,
  // yet they may yield only one message.
  ASSERT_TRUE(w.SetTimer(7, 20));
  MSG msg;
  EXPECT_FALSE(PeekMessage(&msg, 0, 0, 0, PM_REMOVE));
  // Wait several periods through the idle wait: the timer bounds it.
  const uint64_t start = GetTickCount64();
  while (GetTickCount64() - start < 70) Sleep(100);
  ASSERT_TRUE(PeekMessage(&msg, 0, 0, 0, PM_NOREMOVE));  // looking does not consume it
  ASSERT_TRUE(PeekMessage(&msg, 0, 0, 0, PM_REMOVE));
  EXPECT_EQ(msg.message, WM_TIMER);
  EXPECT_EQ(msg.wParam, 7u);
  EXPECT_EQ(msg.hwnd, w.GetSafeHwnd());
  EXPECT_FALSE(PeekMessage(&msg, 0, 0, 0, PM_REMOVE)) << "missed periods must not pile up";
  // GetMessage waits for the next period.
  ASSERT_TRUE(GetMessage(&msg, 0, 0, 0));
  EXPECT_EQ(msg.message, WM_TIMER);
}

TEST_F(QueueTest, AKilledTimerIsNotDeliveredEvenWhenAlreadyRead) {
  RecordingWnd w;
  ASSERT_TRUE(w.CreateEx(nullptr));
  // A period of 0 is due at once, so the message can be read without sleeping.
  ASSERT_TRUE(w.SetTimer(1, 0));
  MSG msg;
  ASSERT_TRUE(PeekMessage(&msg, 0, 0, 0, PM_REMOVE));
  EXPECT_TRUE(w.KillTimer(1));
  EXPECT_FALSE(w.KillTimer(1));
  // The message was copied out before the timer was killed, so clearing the queue is not enough:
  // dispatching has to notice that the timer no longer exists.
  DispatchMessage(&msg);
  EXPECT_TRUE(w.seen.empty());
  EXPECT_FALSE(PeekMessage(&msg, 0, 0, 0, PM_REMOVE));
}

TEST_F(QueueTest, TimersOfADestroyedWindowStop) {
  auto w = std::make_unique<RecordingWnd>();
  ASSERT_TRUE(w->CreateEx(nullptr));
  ASSERT_TRUE(w->SetTimer(1, 0));
  w.reset();
  MSG msg;
  // A timer with period 0 would be due at any peek, so an empty result shows that it went with its
  // window.
  EXPECT_FALSE(PeekMessage(&msg, 0, 0, 0, PM_REMOVE));
}

TEST_F(QueueTest, ANestedPumpDispatchesAndAQuitItTakesStillEndsTheMainLoop) {
  RecordingWnd w;
  ASSERT_TRUE(w.CreateEx(nullptr));
  bool nestedSawQuit = false;
  w.onMessage = [&](UINT m, WPARAM wp) {
    // Message 2 is dispatched from inside this handler. Without this test it would start another
    // nested loop.
    if (m != WM_USER || wp != 1) return;
    // A client-style wait: one message and a short sleep per pass, ended by the quit.
    w.PostMessage(WM_USER, 2);
    // The quit is posted while message 2 is still queued, so the nested pump delivers 2 first and
    // meets WM_QUIT on a later pass.
    PostQuitMessage(9);
    // The limit ends the wait after 100 passes if the quit never shows up, so the test fails and
    // does not hang.
    for (int pass = 0; pass < 100 && !nestedSawQuit; ++pass) {
      MSG msg;
      if (PeekMessage(&msg, 0, 0, 0, PM_REMOVE)) {
        if (msg.message == WM_QUIT) {
          nestedSawQuit = true;
          break;  // the toolkit keeps the quit pending for the outer loop
        }
        DispatchMessage(&msg);
      }
      Sleep(1);
    }
  };
  w.PostMessage(WM_USER, 1);
  // The outer loop still returns 9, the code given to PostQuitMessage, although the nested peek
  // had already read the quit. Returning also clears it, as the check below confirms.
  EXPECT_EQ(RunMessageLoop(), 9);
  EXPECT_TRUE(nestedSawQuit);
  EXPECT_FALSE(QuitPosted());
  EXPECT_EQ(w.seen, (std::vector<RecordingWnd::Seen>{{WM_USER, 1}, {WM_USER, 2}}));
}

TEST_F(QueueTest, QuitComesAfterMessagesPostedBeforeIt) {
  RecordingWnd w;
  ASSERT_TRUE(w.CreateEx(nullptr));
  w.PostMessage(WM_USER, 1);
  PostQuitMessage(0);
  EXPECT_TRUE(QuitPosted());
  // Posting the quit again (what a nested pump may do) changes nothing.
  PostQuitMessage(0);
  EXPECT_EQ(RunMessageLoop(), 0);
  EXPECT_EQ(w.seen.size(), 1u);
}

// Message maps: every handler shape, a base map consulted after the derived one.
class MapBase : public CWnd {
 public:
  std::vector<std::string> calls;
  void OnBaseCommand() { calls.push_back("base-cmd"); }
  void OnShadowed() { calls.push_back("base-shadowed"); }

 protected:
  const MessageMap* GetMessageMap() const override { return &kMap; }
  static const MessageMapEntry kEntries[];
  static const MessageMap kMap;
};
const MessageMapEntry MapBase::kEntries[] = {
    OnCommandEntry(100, &MapBase::OnBaseCommand),
    OnCommandEntry(101, &MapBase::OnShadowed),
};
// The null base ends the chain: a message without an entry here has no further map to try.
const MessageMap MapBase::kMap{nullptr, kEntries};

class MapDerived : public MapBase {
 public:
  // Hides the base method and does not override it, as neither is virtual. Which one runs is
  // decided by the map entry that is found first.
  void OnShadowed() { calls.push_back("derived-shadowed"); }
  void OnTimer(UINT id) { calls.push_back("timer " + std::to_string(id)); }
  void OnSize(UINT type, int cx, int cy) {
    calls.push_back("size " + std::to_string(type) + " " + std::to_string(cx) + "x" + std::to_string(cy));
  }
  // Its sum becomes the result of SendMessage, so 2 and 3 give 5. It logs nothing, which is why
  // the list of calls has no line for it.
  LRESULT OnUser(WPARAM w, LPARAM l) { return static_cast<LRESULT>(w) + l; }
  void OnDestroy() { calls.push_back("destroy"); }

 protected:
  const MessageMap* GetMessageMap() const override { return &kDerivedMap; }
  static const MessageMapEntry kDerivedEntries[];
  static const MessageMap kDerivedMap;
};
const MessageMapEntry MapDerived::kDerivedEntries[] = {
    OnDestroyEntry(&MapDerived::OnDestroy),
    OnCommandEntry(101, &MapDerived::OnShadowed),
    OnTimerEntry(&MapDerived::OnTimer),
    OnSizeEntry(&MapDerived::OnSize),
    OnMessageEntry(WM_USER + 5, &MapDerived::OnUser),
};
// Links to the base map, which is searched after these entries. Command 101 is found here and
// stops, while 100 has no entry here and falls through to OnBaseCommand.
const MessageMap MapDerived::kDerivedMap{&MapBase::kMap, kDerivedEntries};

TEST_F(QueueTest, MessageMapsRouteEveryHandlerShapeAndConsultTheBaseLast) {
  MapDerived w;
  ASSERT_TRUE(w.CreateEx(nullptr));
  w.SendMessage(WM_COMMAND, 100);
  w.SendMessage(WM_COMMAND, 101);
  EXPECT_FALSE(w.OnCmdMsg(999));
  w.SendMessage(WM_TIMER, 42);
  // The width goes in the low half of lParam and the height in the high half. The size entry
  // unpacks them before calling OnSize.
  w.SendMessage(WM_SIZE, 0, MAKELPARAM(640, 480));
  EXPECT_EQ(w.SendMessage(WM_USER + 5, 2, 3), 5);
  w.DestroyWindow();
  EXPECT_EQ(w.calls, (std::vector<std::string>{"base-cmd", "derived-shadowed", "timer 42",
                                               "size 0 640x480", "destroy"}));
}

TEST(TickCount, IsMonotonicMilliseconds) {
  const uint64_t a = GetTickCount64();
  const uint64_t b = GetTickCount64();
  // Equality is allowed because both reads can fall within the same millisecond.
  EXPECT_LE(a, b);
  EXPECT_GT(a, 0u);
}

}  // namespace
