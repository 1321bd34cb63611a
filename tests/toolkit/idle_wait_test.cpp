// The idle wait: it returns as soon as a poll source or a signal is ready, and at once
// when there is already something to read. A test that fails here hangs until ctest's
// time-out rather than asserting on a duration.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <thread>

#include "toolkit/toolkit.h"

namespace {

using namespace tk;

// A pipe whose read end the idle wait polls.
class PipeSource : public PollSource {
 public:
  PipeSource() { EXPECT_EQ(::pipe(fds_), 0); }
  ~PipeSource() override {
    UnregisterPollSource(this);
    ::close(fds_[0]);
    ::close(fds_[1]);
  }
  void AddPollFds(std::vector<pollfd>& fds) override { fds.push_back({fds_[0], POLLIN, 0}); }
  void OnPollReady(const pollfd& pfd) override {
    char c;
    if (::read(pfd.fd, &c, 1) == 1) received += c;
    if (onReady) onReady();
  }
  int WriteEnd() const { return fds_[1]; }
  std::string received;
  std::function<void()> onReady;

 private:
  int fds_[2] = {-1, -1};
};

constexpr UINT kLong = 600000;  // ten minutes: returning at all proves the early wake-up

TEST(IdleWait, ReturnsAsSoonAsAPollSourceIsReady) {
  PipeSource source;
  RegisterPollSource(&source);
  RegisterPollSource(&source);  // twice is once
  std::thread writer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    ASSERT_EQ(::write(source.WriteEnd(), "x", 1), 1);
  });
  Sleep(kLong);
  writer.join();
  EXPECT_EQ(source.received, "x");
}

TEST(IdleWait, ASourceRemovedByAnEarlierCallbackIsNotCalled) {
  PipeSource first, second;
  RegisterPollSource(&first);
  RegisterPollSource(&second);
  first.onReady = [&] { UnregisterPollSource(&second); };
  ASSERT_EQ(::write(first.WriteEnd(), "a", 1), 1);
  ASSERT_EQ(::write(second.WriteEnd(), "b", 1), 1);
  Sleep(kLong);
  EXPECT_EQ(first.received, "a");
  EXPECT_EQ(second.received, "");
}

int g_lastSignal = 0;

TEST(IdleWait, AWatchedSignalIsHandedOverOnTheNextWait) {
  WatchSignal(SIGUSR1, [](int signo) { g_lastSignal = signo; });
  ASSERT_EQ(::raise(SIGUSR1), 0);
  EXPECT_EQ(g_lastSignal, 0) << "the handler runs from the wait, not from the signal";
  Sleep(kLong);
  EXPECT_EQ(g_lastSignal, SIGUSR1);
  WatchSignal(SIGUSR1, nullptr);
}

TEST(IdleWait, ReturnsAtOnceWhenAMessageIsWaitingOrATimerIsDue) {
  CWnd w;
  ASSERT_TRUE(w.CreateEx(nullptr));
  w.PostMessage(WM_USER);
  Sleep(kLong);
  MSG msg;
  ASSERT_TRUE(PeekMessage(&msg, 0, 0, 0, PM_REMOVE));
  ASSERT_TRUE(w.SetTimer(1, 10));
  Sleep(kLong);  // bounded by the timer
  ASSERT_TRUE(PeekMessage(&msg, 0, 0, 0, PM_REMOVE));
  EXPECT_EQ(msg.message, WM_TIMER);
}

TEST(IdleWait, GetMessageWakesForAPollSourceThatPostsAMessage) {
  CWnd w;
  ASSERT_TRUE(w.CreateEx(nullptr));
  PipeSource source;
  RegisterPollSource(&source);
  source.onReady = [&] { w.PostMessage(WM_USER + 9); };
  std::thread writer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_EQ(::write(source.WriteEnd(), "k", 1), 1);
  });
  MSG msg;
  ASSERT_TRUE(GetMessage(&msg, 0, 0, 0));
  writer.join();
  EXPECT_EQ(msg.message, WM_USER + 9);
}

}  // namespace
