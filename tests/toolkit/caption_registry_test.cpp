// The caption registry across processes: a caption held by one process is seen by
// another, dies with its holder, and two processes asking at the same moment cannot both
// be told it is free.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "toolkit/toolkit.h"

namespace {

using namespace tk;

class CaptionRegistry : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/vordex-registry-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    base_ = tmpl;
    ::setenv("VORDEX_RUNTIME_DIR", (base_ + "/run").c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("VORDEX_RUNTIME_DIR");
    std::filesystem::remove_all(base_);
  }

  // Forks a process that runs `body`, reports its one-byte answer and then waits for a
  // byte from End before it ends.
  struct Child {
    pid_t pid = -1;
    int release = -1;
    char report = 0;
  };
  static Child Spawn(const std::function<char()>& body) {
    int up[2], down[2];
    EXPECT_EQ(::pipe(up), 0);
    EXPECT_EQ(::pipe(down), 0);
    Child c;
    c.pid = ::fork();
    if (c.pid == 0) {
      ::close(up[0]);
      ::close(down[1]);
      const char r = body();
      if (::write(up[1], &r, 1) != 1) ::_exit(2);
      char b;
      [[maybe_unused]] ssize_t n = ::read(down[0], &b, 1);
      ::_exit(0);
    }
    ::close(up[1]);
    ::close(down[0]);
    EXPECT_EQ(::read(up[0], &c.report, 1), 1);
    ::close(up[0]);
    c.release = down[1];
    return c;
  }
  static void End(Child& c) {
    ASSERT_EQ(::write(c.release, "e", 1), 1);
    ::close(c.release);
    int status = 0;
    ASSERT_EQ(::waitpid(c.pid, &status, 0), c.pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }

  std::string base_;
};

TEST_F(CaptionRegistry, ACaptionHeldByAnotherProcessIsFoundUntilThatProcessEnds) {
  Child holder = Spawn([] {
    static CWnd frame;  // outlives the lambda: the caption stands while the child waits
    frame.CreateEx("alice - Vordex");
    return 'h';
  });
  EXPECT_NE(FindWindow(nullptr, "alice - Vordex"), 0u);
  EXPECT_EQ(FindWindow(nullptr, "bob - Vordex"), 0u) << "another name runs beside it";
  End(holder);
  EXPECT_EQ(FindWindow(nullptr, "alice - Vordex"), 0u) << "the lock dies with its process";
}

TEST_F(CaptionRegistry, TwoProcessesAskingAtTheSameMomentCannotBothWin) {
  // Each child asks and then keeps its reservation until released: exactly one is free.
  auto ask = [] { return FindWindow(nullptr, "carol - Vordex") == 0 ? 'y' : 'n'; };
  Child a = Spawn(ask);
  Child b = Spawn(ask);
  EXPECT_NE(a.report, b.report);
  EXPECT_NE(FindWindow(nullptr, "carol - Vordex"), 0u);
  End(a);
  End(b);
}

TEST_F(CaptionRegistry, ALocalWindowIsFoundByItsCaptionAndARenameReleasesTheOld) {
  CWnd frame;
  ASSERT_TRUE(frame.CreateEx("Vordex"));
  EXPECT_EQ(FindWindow(nullptr, "dave - Vordex"), 0u);  // reserves it
  frame.SetWindowText("dave - Vordex");                  // adopts the reservation
  EXPECT_EQ(FindWindow(nullptr, "dave - Vordex"), frame.GetSafeHwnd());
  Child other = Spawn([] { return FindWindow(nullptr, "dave - Vordex") != 0 ? 'f' : '0'; });
  EXPECT_EQ(other.report, 'f');
  End(other);

  frame.SetWindowText("erin - Vordex");
  Child after = Spawn([] { return FindWindow(nullptr, "dave - Vordex") != 0 ? 'f' : '0'; });
  EXPECT_EQ(after.report, '0');
  End(after);
  frame.DestroyWindow();
  Child gone = Spawn([] { return FindWindow(nullptr, "erin - Vordex") != 0 ? 'f' : '0'; });
  EXPECT_EQ(gone.report, '0');
  End(gone);
}

TEST_F(CaptionRegistry, ASecondLocalWindowWithTheCaptionTakesTheClaimOver) {
  auto first = std::make_unique<CWnd>();
  CWnd second;
  ASSERT_TRUE(first->CreateEx("heidi - Vordex"));
  ASSERT_TRUE(second.CreateEx("heidi - Vordex"));
  first.reset();
  Child other = Spawn([] { return FindWindow(nullptr, "heidi - Vordex") != 0 ? 'f' : '0'; });
  EXPECT_EQ(other.report, 'f');
  End(other);
}

TEST_F(CaptionRegistry, TheDirectoryIsCreatedPrivateAndAnOpenOneIsRefused) {
  EXPECT_EQ(FindWindow(nullptr, "frank - Vordex"), 0u);
  struct stat st {};
  ASSERT_EQ(::stat((base_ + "/run").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_TRUE(CaptionRegistryError().empty());

  const std::string open = base_ + "/open";
  ASSERT_EQ(::mkdir(open.c_str(), 0777), 0);
  ASSERT_EQ(::chmod(open.c_str(), 0777), 0);
  ::setenv("VORDEX_RUNTIME_DIR", open.c_str(), 1);
  EXPECT_EQ(FindWindow(nullptr, "grace - Vordex"), 0u);
  EXPECT_NE(CaptionRegistryError().find("not a private directory"), std::string::npos);
}

}  // namespace
