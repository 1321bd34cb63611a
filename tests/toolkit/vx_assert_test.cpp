// VX_ASSERT: a held precondition costs nothing visible; a broken one names the place and
// the reason and aborts the process.
#include "toolkit/vx_assert.h"

#include <gtest/gtest.h>

namespace {

int Checked(int slot) {
  VX_ASSERT(slot >= 0 && slot < 10, "connection slot out of range");
  return slot * 2;
}

TEST(VxAssert, HeldPassesBrokenAbortsWithFileLineAndMessage) {
  EXPECT_EQ(Checked(3), 6);
  EXPECT_DEATH(Checked(10),
               "vx_assert_test\\.cpp:[0-9]+: assertion failed: connection slot out of range "
               "\\(slot >= 0 && slot < 10\\)");
}

}  // namespace
