// The process's stop request.
#include "toolkit/stop_request.h"

#include <algorithm>
#include <atomic>

#include "toolkit/toolkit.h"

namespace tk {
namespace {

std::atomic<uint64_t> g_requestedAt{0};
static_assert(std::atomic<uint64_t>::is_always_lock_free);

}  // namespace

void RequestStop() {
  uint64_t none = 0;
  // Swaps only while the value is still 0, so a second request keeps the first tick; the floor of
  // 1 keeps tick 0 from reading as no request.
  g_requestedAt.compare_exchange_strong(none, std::max<uint64_t>(GetTickCount64(), 1));
}

bool StopRequested() { return g_requestedAt.load() != 0; }

uint64_t StopRequestedAt() { return g_requestedAt.load(); }

void ClearStopRequest() { g_requestedAt.store(0); }

}  // namespace tk
