// The process's stop request: the first request's moment is kept, and it ends when cleared.
#include "toolkit/stop_request.h"

#include <gtest/gtest.h>

#include "toolkit/toolkit.h"

namespace {

TEST(StopRequest, KeepsTheFirstRequestUntilCleared) {
  tk::ClearStopRequest();
  EXPECT_FALSE(tk::StopRequested());
  EXPECT_EQ(tk::StopRequestedAt(), 0u);
  const uint64_t before = tk::GetTickCount64();
  tk::RequestStop();
  const uint64_t first = tk::StopRequestedAt();
  EXPECT_TRUE(tk::StopRequested());
  EXPECT_GE(first, before);
  tk::Sleep(5);
  tk::RequestStop();
  EXPECT_EQ(tk::StopRequestedAt(), first) << "a second request does not move the first";
  tk::ClearStopRequest();
  EXPECT_FALSE(tk::StopRequested());
}

}  // namespace
