// How soon a waiting pump notices a ready descriptor, for three waits: the toolkit's
// idle wait standing for a 1 ms sleep (tk::Sleep(1) with the descriptor as a poll
// source), the same pump on a real 1 ms sleep (usleep(1000) then a zero poll: what a
// literal 1 ms sleep gives), and one blocking poll() (the floor). A writer thread makes
// the pipe readable at a random moment; the median and 99th percentile latency of each
// are printed with their ratios. Then posted messages per second through
// PostMessage/PeekMessage/DispatchMessage.
//
// Usage: bench_toolkit [WAKES] (default 400)
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <thread>
#include <vector>

#include "toolkit/toolkit.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Pipe {
  int fds[2];
  Pipe() {
    if (::pipe(fds) != 0) std::exit(1);
  }
  ~Pipe() {
    ::close(fds[0]);
    ::close(fds[1]);
  }
};

class PipeSource : public tk::PollSource {
 public:
  explicit PipeSource(int fd) : m_fd(fd) {}
  void AddPollFds(std::vector<pollfd>& fds) override { fds.push_back({m_fd, POLLIN, 0}); }
  void OnPollReady(const pollfd&) override {
    char c;
    if (::read(m_fd, &c, 1) == 1) ready = true;
  }
  bool ready = false;

 private:
  int m_fd;
};

enum class Wait { Toolkit, RealSleep, BlockingPoll };

// One wake: a thread writes after a random pause; returns microseconds from the write to
// the moment the pump saw it.
double OneWake(Wait kind, std::mt19937& rng) {
  Pipe p;
  PipeSource source(p.fds[0]);
  if (kind == Wait::Toolkit) tk::RegisterPollSource(&source);
  std::atomic<int64_t> writtenAt{0};
  const int pauseUs = std::uniform_int_distribution<int>(200, 1500)(rng);
  std::thread writer([&] {
    std::this_thread::sleep_for(std::chrono::microseconds(pauseUs));
    writtenAt = Clock::now().time_since_epoch().count();
    if (::write(p.fds[1], "x", 1) != 1) std::exit(1);
  });
  switch (kind) {
    case Wait::Toolkit:
      while (!source.ready) {
        tk::MSG msg;
        if (tk::PeekMessage(&msg, 0, 0, 0, tk::PM_REMOVE)) tk::DispatchMessage(&msg);
        tk::Sleep(1);
      }
      break;
    case Wait::RealSleep:
      for (;;) {
        ::usleep(1000);
        pollfd pfd{p.fds[0], POLLIN, 0};
        if (::poll(&pfd, 1, 0) > 0) break;
      }
      break;
    case Wait::BlockingPoll: {
      pollfd pfd{p.fds[0], POLLIN, 0};
      ::poll(&pfd, 1, -1);
      break;
    }
  }
  const int64_t seen = Clock::now().time_since_epoch().count();
  writer.join();
  if (kind == Wait::Toolkit) tk::UnregisterPollSource(&source);
  return std::chrono::duration<double, std::micro>(Clock::duration(seen - writtenAt.load())).count();
}

struct Summary {
  double median, p99;
};

Summary Measure(Wait kind, int wakes) {
  std::mt19937 rng(42);
  std::vector<double> us;
  for (int i = 0; i < wakes; ++i) us.push_back(OneWake(kind, rng));
  std::sort(us.begin(), us.end());
  return {us[us.size() / 2], us[us.size() * 99 / 100]};
}

double PostedPerSecond(int count) {
  tk::CWnd w;
  w.CreateEx(nullptr);
  const auto start = Clock::now();
  for (int i = 0; i < count; ++i) {
    w.PostMessage(tk::WM_USER);
    tk::MSG msg;
    while (tk::PeekMessage(&msg, 0, 0, 0, tk::PM_REMOVE)) tk::DispatchMessage(&msg);
  }
  return count / std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  const int wakes = argc > 1 ? std::atoi(argv[1]) : 400;
  const Summary floor = Measure(Wait::BlockingPoll, wakes);
  const Summary ours = Measure(Wait::Toolkit, wakes);
  const Summary sleep1 = Measure(Wait::RealSleep, wakes);
  std::printf("wake latency, %d wakes (microseconds: median / p99)\n", wakes);
  std::printf("  blocking poll (floor)        %8.1f / %8.1f\n", floor.median, floor.p99);
  std::printf("  tk::Sleep(1) idle wait       %8.1f / %8.1f\n", ours.median, ours.p99);
  std::printf("  usleep(1000) + poll(0)       %8.1f / %8.1f\n", sleep1.median, sleep1.p99);
  std::printf("  ratio real 1 ms sleep / idle wait (median): %.1f\n", sleep1.median / ours.median);
  std::printf("  ratio idle wait / floor (median):           %.2f\n", ours.median / floor.median);
  std::printf("posted messages per second: %.0f\n", PostedPerSecond(200000));
  return 0;
}
