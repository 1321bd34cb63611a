// The monotonic tick count and the idle wait: one poll() over every poll source and the
// signal self-pipe, bounded by the caller's bound and the next timer. Signals are only
// noted by their async handler (one byte into the pipe); their watchers run here, on the
// GUI thread.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <limits>

#include "toolkit/toolkit.h"
#include "toolkit/toolkit_state.h"

namespace tk {
namespace {

std::vector<PollSource*>& Sources() {
  static detail::Immortal<std::vector<PollSource*>> sources;
  return sources.get();
}

using SignalHandler = void (*)(int);
std::array<SignalHandler, NSIG> g_signalHandlers{};
int g_signalPipe[2] = {-1, -1};

void NoteSignal(int signo) {
  const int saved = errno;
  const unsigned char byte = static_cast<unsigned char>(signo);
  // A full pipe already guarantees a wake-up; the byte may be dropped then.
  [[maybe_unused]] ssize_t n = ::write(g_signalPipe[1], &byte, 1);
  errno = saved;
}

bool EnsureSignalPipe() {
  if (g_signalPipe[0] >= 0) return true;
  return ::pipe2(g_signalPipe, O_CLOEXEC | O_NONBLOCK) == 0;
}

void DrainSignalPipe() {
  unsigned char bytes[64];
  for (;;) {
    const ssize_t n = ::read(g_signalPipe[0], bytes, sizeof bytes);
    if (n <= 0) break;
    for (ssize_t i = 0; i < n; ++i) {
      const int signo = bytes[i];
      if (signo < NSIG && g_signalHandlers[signo] != nullptr) g_signalHandlers[signo](signo);
    }
  }
}

bool IsRegistered(PollSource* source) {
  const auto& v = Sources();
  return std::find(v.begin(), v.end(), source) != v.end();
}

}  // namespace

uint64_t GetTickCount64() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}

void RegisterPollSource(PollSource* source) {
  if (source != nullptr && !IsRegistered(source)) Sources().push_back(source);
}

void UnregisterPollSource(PollSource* source) { std::erase(Sources(), source); }

void WatchSignal(int signo, void (*handler)(int signo)) {
  if (signo <= 0 || signo >= NSIG || !EnsureSignalPipe()) return;
  g_signalHandlers[signo] = handler;
  struct sigaction sa {};
  sa.sa_handler = handler != nullptr ? NoteSignal : SIG_DFL;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  ::sigaction(signo, &sa, nullptr);
}

void Sleep(UINT ms) {
  // Bound: the caller's, the next timer's, and none at all when work is already queued.
  int timeout = ms == INFINITE ? -1 : static_cast<int>(std::min<UINT>(ms, std::numeric_limits<int>::max()));
  const int timer = detail::MsUntilNextTimer();
  if (timer >= 0 && (timeout < 0 || timer < timeout)) timeout = timer;
  if (detail::QueueHasWork()) timeout = 0;

  std::vector<pollfd> fds;
  std::vector<PollSource*> owners;
  if (g_signalPipe[0] >= 0) {
    fds.push_back({g_signalPipe[0], POLLIN, 0});
    owners.push_back(nullptr);
  }
  for (PollSource* source : Sources()) {
    source->AddPollFds(fds);
    owners.resize(fds.size(), source);
  }
  if (fds.empty() && timeout < 0) return;  // nothing could ever wake us: do not hang

  const int ready = ::poll(fds.data(), fds.size(), timeout);
  if (ready <= 0) return;  // time-out, or EINTR: the signal pipe tells the rest next time
  for (size_t i = 0; i < fds.size(); ++i) {
    if (fds[i].revents == 0) continue;
    if (owners[i] == nullptr) {
      DrainSignalPipe();
    } else if (IsRegistered(owners[i])) {  // an earlier callback may have removed it
      owners[i]->OnPollReady(fds[i]);
    }
  }
}

}  // namespace tk
