// Eight gateway-like processes for different run names on one store file that none of
// them finds existing, with vordexctl writing beside them: no operation may fail and
// nothing may be lost.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "res/vordex_texts.h"
#include "store_fixture.h"

namespace {

using storelib::PrincipalKind;

constexpr int kRuns = 8;
constexpr int kMessagesPerRun = 60;
constexpr int kAdminWrites = 12;

// Odd runs are boards and even ones users: 3 gives the board prefix plus `b3`, 4 gives `u4`. The
// children and the final check both derive the names here, so they agree.
std::string RunName(int run) {
  return run % 2 ? std::string(res::kBoardPrefix) + "b" + std::to_string(run)
                 : "u" + std::to_string(run);
}

// The gateway's pattern for each message: look the Message-Id up, store it, count it.
// Returns the number of failed operations.
int GatewayRun(const std::string& runName) {
  int failures = 0;
  // This runs in a forked child, where a gtest failure would not reach the parent; failures go to
  // stderr and into the count that decides the exit status.
  auto fail = [&](const char* what, int i) {
    std::fprintf(stderr, "%s #%d: %s failed: %s\n", runName.c_str(), i, what, StoreLastError());
    ++failures;
  };
  if (StoreStartup(runName.c_str(), "Vordex") != 1) {
    fail("StoreStartup", 0);
    return failures;
  }
  auto record = std::make_unique<MessageRecord>();
  for (int i = 0; i < kMessagesPerRun; ++i) {
    // The run name makes the id unique across runs and the index makes it unique within one, so
    // the lookup must find nothing.
    std::string id = "<" + std::to_string(i) + "@" + runName + ">";
    if (FolderQueryOpen(runName.c_str(), nullptr, id.c_str(), 0) != 1) fail("lookup", i);
    char folder[256];
    StoreTm stored{};
    if (FolderQueryFind(folder, 0, &stored) != 0) fail("lookup found a new message", i);
    FolderQueryClose();
    // The record is reused for every message, so clearing it keeps fields of the previous one from
    // being stored again.
    std::memset(record.get(), 0, sizeof *record);
    std::strcpy(record->folder, res::kFolderInbox);
    std::strcpy(record->messageId, id.c_str());
    // The final check expects exactly this subject, run name and index, in the order written.
    std::snprintf(record->subject, sizeof record->subject, "%s %d", runName.c_str(), i);
    if (MessageAdd(record.get()) != 1) fail("MessageAdd", i);
    if (UserValueSetInt(runName.c_str(), res::kKeyLastCount, i) != 1) fail("UserValueSetInt", i);
    const char* value = UserValueGet(runName.c_str(), res::kKeyLastCount);
    // Each run reads back its own last write at once, so a value lost or mixed up with another
    // run's shows at the message where it happens.
    if (!value || std::stoi(value) != i) fail("UserValueGet", i);
    if (StoreStopRequested() != 0) fail("no stop was requested", i);
  }
  StoreShutdown();
  return failures;
}

// Runs vordexctl with the given arguments; its exit status.
int Vordexctl(const std::string& store, std::vector<std::string> args) {
  pid_t pid = fork();
  if (pid == 0) {
    int devnull = open("/dev/null", O_RDWR);
    dup2(devnull, STDIN_FILENO);
    // stderr is left alone, so the tool's error messages still appear in the test output.
    dup2(devnull, STDOUT_FILENO);
    std::vector<char*> argv;
    // execv wants writable character pointers, so the option and the program path are held in
    // local strings that live until the call.
    std::string storeOption = "--store=" + store;
    std::string program = VORDEXCTL_PATH;
    argv.push_back(program.data());
    argv.push_back(storeOption.data());
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    // _exit skips the exit handlers and stream buffers inherited from the test process.
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  // 128 stands for an end without an exit status, such as a signal; AdminRun counts any value but
  // 0 as a failure.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
}

// The admin's share: compose messages and set values for its own user.
int AdminRun(const std::string& store) {
  int failures = 0;
  if (Vordexctl(store, {"user", "add", "admin"}) != 0) ++failures;
  for (int i = 0; i < kAdminWrites; ++i) {
    if (Vordexctl(store, {"compose", "admin", "--to", "x@example.jp", "--subject",
                          "c" + std::to_string(i)}) != 0)
      ++failures;
    if (Vordexctl(store, {"value", "admin", "Mail\\Keep", std::to_string(i)}) != 0) ++failures;
  }
  return failures;
}

using StoreConcurrencyTest = StoreFixture;

TEST_F(StoreConcurrencyTest, EightRunsAndTheAdminLoseNothing) {
  // The pipe is a starting gate: nothing is ever written to it, and read returns only at end of
  // file, when the last write end is closed.
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  std::vector<pid_t> children;
  // `<=` makes one child more than there are runs: 0 to 7 are gateways, 8 is the admin.
  for (int child = 0; child <= kRuns; ++child) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // Without this the child would hold a write end itself and its read would never see end of
      // file.
      close(ready[1]);
      char go;
      (void)!read(ready[0], &go, 1);  // all start at once, on a store nobody created yet
      int failures = child == kRuns ? AdminRun(m_path) : GatewayRun(RunName(child));
      _exit(failures == 0 ? 0 : 1);
    }
    children.push_back(pid);
  }
  close(ready[0]);
  close(ready[1]);  // releases every child
  // All children are reaped before the parent opens the store, so the checks below see the
  // finished state.
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child " << pid;
  }

  Start("check");
  for (int run = 0; run < kRuns; ++run) {
    std::string runName = RunName(run);
    SCOPED_TRACE(runName);
    ASSERT_EQ(FolderQueryOpen(runName.c_str(), res::kFolderInbox, nullptr, 0), 1);
    auto record = std::make_unique<MessageRecord>();
    int count = 0;
    // count is also the index expected next, so a missing, doubled or misplaced message fails on
    // its subject, and a missing tail on the total below.
    for (; FolderQueryRead(record.get(), 0); FolderQueryNext(), ++count)
      EXPECT_EQ(std::string(record->subject), runName + " " + std::to_string(count));
    EXPECT_EQ(count, kMessagesPerRun);
    // Indexes start at 0, so the last value each run stored is 59.
    EXPECT_STREQ(UserValueGet(runName.c_str(), res::kKeyLastCount),
                 std::to_string(kMessagesPerRun - 1).c_str());
  }
  std::vector<storelib::MessageData> composed;
  ASSERT_TRUE(Admin().ListMessages({PrincipalKind::kUser, "admin"}, nullptr, &composed));
  EXPECT_EQ(composed.size(), static_cast<size_t>(kAdminWrites));
  // The admin wrote 0 to 11 in turn through separate vordexctl processes, so `11` must remain.
  EXPECT_STREQ(UserValueGet("admin", res::kKeyKeep), std::to_string(kAdminWrites - 1).c_str());
}

}  // namespace
