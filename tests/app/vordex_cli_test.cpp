// The vordex binary from outside: its command line, its exit statuses, the single
// instance across processes, and that a password never shows in its output or trace.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "storelib/admin.h"
#include "tests/app/process_runner.h"
#include "tests/peer/scripted_peer.h"

namespace {

// Gives each test its own directory for the store, the locks and the data, so that runs of one
// test never meet those of another. Tests fill the store through CStoreAdmin where they need an
// account, start the binary with Vordex() or StartProcess, and judge it by its exit status, its
// two output streams and its trace.
class VordexBinaryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X's, so this must be a writable array.
    char tmpl[] = "/tmp/vordex-app-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    store_ = dir_ + "/store.db";
    // The runtime directory must stay the first entry: the lock directory test replaces env_[0].
    env_ = {"VORDEX_RUNTIME_DIR=" + dir_ + "/run", "XDG_DATA_HOME=" + dir_ + "/data", "LC_ALL=C.UTF-8"};
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  ProcessResult Vordex(std::vector<std::string> args) {
    args.insert(args.begin(), VordexBinary());
    return RunProcess(args, env_);
  }
  // With no window and no exit delay the run ends as soon as its work is done. No trace is asked
  // for, so tests can expect empty output.
  std::vector<std::string> Base(const std::string& name) {
    return {"--store", store_, "--ui", "none", "--exit-delay", "0", name};
  }

  std::string dir_, store_;
  std::vector<std::string> env_;
};

struct UsageCase {
  const char* label;
  std::vector<std::string> args;
  int status;
  const char* inOutput;  // expected in stdout (status 0) or stderr
};

TEST_F(VordexBinaryTest, CommandLineUsage) {
  // The name in no_sjis_form holds the four UTF-8 bytes of an emoji. Its literal is split because
  // "c" and "e" are hex digits and would be read as part of \x80. The name in too_long has 247
  // bytes, one over the limit. RunProcess gives the child /dev/null and pipes, so the tty case has
  // no terminal on its standard streams.
  const UsageCase cases[] = {
      {"help", {"--help"}, 0, "Exit status:"},
      {"help_names_statuses", {"--help"}, 0, "5  a server could not be reached"},
      {"version", {"--version"}, 0, "vordex 1.0.3.42"},
      {"no_name", {}, 2, "no run name given"},
      {"empty_name", {""}, 2, "no run name given"},
      {"unknown_option", {"--frobnicate", "alice"}, 2, "--frobnicate"},
      {"bad_ui", {"--ui", "gtk", "alice"}, 2, "--ui"},
      {"tty_without_terminal", {"--ui", "tty", "alice"}, 2, "needs a terminal"},
      {"negative_delay", {"--exit-delay", "-5", "alice"}, 2, "--exit-delay"},
      {"zero_timeout", {"--login-timeout", "0", "alice"}, 2, "--login-timeout"},
      {"no_sjis_form", {"--store", "x", "al\xf0\x9f\x98\x80" "ce"}, 2, "no Shift_JIS form"},
      {"too_long", {"--store", "x", std::string(247, 'a')}, 2, "longer than 246 bytes"},
      {"trace_unwritable", {"--trace", "/proc/vordex/none", "alice"}, 2, "cannot open the trace file"},
  };
  for (const UsageCase& c : cases) {
    const ProcessResult r = Vordex(c.args);
    EXPECT_EQ(r.status, c.status) << c.label << "\n" << r.err;
    const std::string& text = c.status == 0 ? r.out : r.err;
    EXPECT_NE(text.find(c.inOutput), std::string::npos) << c.label << ": " << text;
    EXPECT_FALSE(std::filesystem::exists(store_)) << c.label << ": bad usage must not open a store";
  }
}

TEST_F(VordexBinaryTest, AStoreThatCannotBeOpenedEndsWithStatus3AndOneLine) {
  // Nobody, not even root, can create a directory under /proc, so the open fails for whichever
  // user runs the tests.
  const ProcessResult r = Vordex({"--store", "/proc/vordex-none/store.db", "--ui", "none", "alice"});
  EXPECT_EQ(r.status, 3);
  EXPECT_TRUE(r.err.starts_with("vordex: cannot open the store: ")) << r.err;
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
}

TEST_F(VordexBinaryTest, ALockDirectoryOpenToOthersIsRefusedWithStatus4) {
  const std::string open = dir_ + "/open";
  std::filesystem::create_directory(open);
  // Set separately because the umask would take bits away from the mode that create_directory asks
  // for.
  std::filesystem::permissions(open, std::filesystem::perms::all);
  env_[0] = "VORDEX_RUNTIME_DIR=" + open;
  const ProcessResult r = Vordex(Base("alice"));
  EXPECT_EQ(r.status, 4);
  EXPECT_NE(r.err.find("cannot take the single-instance lock"), std::string::npos) << r.err;
}

TEST_F(VordexBinaryTest, ARunWithNothingToDoGoesThrough) {
  // The three words after the options must come out as one name joined by single spaces. "--trace
  // -" sends the trace to standard error, so standard output has to stay empty.
  const ProcessResult r = Vordex({"--store", store_, "--ui", "none", "--exit-delay", "0", "--trace", "-",
                                  "alice", "van", "Berg"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("Vordex Start:alice van Berg\n"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("Vordex Exit:alice van Berg\n"), std::string::npos) << r.err;
  EXPECT_TRUE(r.out.empty());
}

// Without the "--", "-alice" would be read as an option and "--ui" would want a value.
TEST_F(VordexBinaryTest, WordsAfterTheEndOfOptionsAreTheNameEvenWhenTheyLookLikeOptions) {
  const ProcessResult r = Vordex({"--store", store_, "--ui", "none", "--exit-delay", "0", "--trace", "-", "--",
                                  "-alice", "--ui"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("Vordex Start:-alice --ui\n"), std::string::npos) << r.err;
}

// Gives an empty text when the file cannot be opened, so a caller may poll for a trace file that
// does not exist yet.
std::string ReadFile(const std::string& path) {
  std::string text;
  if (FILE* f = std::fopen(path.c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
    std::fclose(f);
  }
  return text;
}

// A trace file is appended to and made 0600; a symbolic link planted where it is named is
// refused, and what it points to is left as it was.
TEST_F(VordexBinaryTest, MendTheTraceFileIsPrivateAppendedAndNeverAFollowedLink) {
  const std::string trace = dir_ + "/trace.txt";
  ASSERT_EQ(Vordex({"--store", store_, "--ui", "none", "--exit-delay", "0", "--trace", trace, "alice"}).status, 0);
  // Compares all nine permission bits with 0600, so a missing owner bit fails as well as an extra
  // one for group or others.
  EXPECT_EQ(std::filesystem::status(trace).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  ASSERT_EQ(Vordex({"--store", store_, "--ui", "none", "--exit-delay", "0", "--trace", trace, "bob"}).status, 0);
  const std::string both = ReadFile(trace);
  EXPECT_NE(both.find("Vordex Start:alice"), std::string::npos) << both;
  EXPECT_NE(both.find("Vordex Start:bob"), std::string::npos) << "appended, not replaced: " << both;

  const std::string target = dir_ + "/precious", link = dir_ + "/planted";
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes it:
  // "keep" is in the file before the run starts.
  std::ofstream(target) << "keep";
  std::filesystem::create_symlink(target, link);
  const ProcessResult r = Vordex({"--store", store_, "--ui", "none", "--exit-delay", "0", "--trace", link, "alice"});
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("cannot open the trace file " + link + ": it is a symbolic link"), std::string::npos) << r.err;
  // The exact text shows that the target was neither truncated nor appended to.
  EXPECT_EQ(ReadFile(target), "keep");
}

// The run holds the POP3 password in memory: a signal that dumps core writes no core file.
// Checked against a program that does dump on this machine; skipped where none would.
TEST_F(VordexBinaryTest, MendARunWritesNoCoreDump) {
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_CORE, &saved), 0);
  // An unprivileged process cannot raise its hard limit, so with 0 no child could dump.
  if (saved.rlim_max == 0) GTEST_SKIP() << "core dumps are off for this user";
  rlimit on = saved;
  // Raises the soft limit to the hard one; the children inherit it through fork and exec.
  on.rlim_cur = saved.rlim_max;
  ASSERT_EQ(::setrlimit(RLIMIT_CORE, &on), 0);
  const std::string cwd = std::filesystem::current_path();
  const std::string cores = dir_ + "/cores";
  std::filesystem::create_directory(cores);
  // Children inherit this directory, and a core pattern without a path writes there, so the dumps
  // are removed with the test's files.
  std::filesystem::current_path(cores);
  // Starts argv, lets it settle until `ready` holds, sends SIGQUIT; the wait status.
  auto quitStatus = [&](std::vector<std::string> argv, const std::function<bool()>& ready) {
    std::vector<std::string> env = env_;
    // AddressSanitizer turns core dumps off by default on 64-bit systems, which would let the
    // check pass without the program having done anything for it.
    env.push_back("ASAN_OPTIONS=disable_coredump=0");
    const pid_t pid = StartProcess(argv, env);
    // Waits at most 200 times 25 ms, which is 5 s, and then sends the signal whether or not the
    // program is ready.
    for (int i = 0; i < 200 && !ready(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
    ::kill(pid, SIGQUIT);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // The raw status is needed because WaitProcess turns every death by signal into -1 and so
    // loses the core flag.
    return status;
  };
  const int control = quitStatus({"/bin/sleep", "30"}, [] { return true; });
  const std::string trace = dir_ + "/trace.txt";
  // The trace line shows that the run has started, and the 30 s exit delay keeps it alive until
  // the signal comes.
  const int run = quitStatus({VordexBinary(), "--store", store_, "--ui", "none", "--exit-delay", "30000",
                              "--trace", trace, "alice"},
                             [&] { return ReadFile(trace).find("Vordex Start:") != std::string::npos; });
  // The directory and the limit belong to the whole test process. They are put back before any
  // skip or assertion can return, or later tests would inherit them.
  std::filesystem::current_path(cwd);
  ::setrlimit(RLIMIT_CORE, &saved);
  // If the control left no core either, the absence of one from the run would prove nothing.
  if (!(WIFSIGNALED(control) && WCOREDUMP(control))) GTEST_SKIP() << "this machine writes no core dumps";
  std::filesystem::remove_all(cores);
  std::filesystem::create_directory(cores);
  ASSERT_TRUE(WIFSIGNALED(run)) << run;
  // The run must have died of SIGQUIT itself; had it ended another way, a missing core flag would
  // say nothing.
  EXPECT_EQ(WTERMSIG(run), SIGQUIT);
  EXPECT_FALSE(WCOREDUMP(run)) << "the run's memory went into a core dump";
}

// Both streams must be exactly empty, so a stray warning fails this too.
TEST_F(VordexBinaryTest, TraceLinesGoNowhereUnlessAsked) {
  const ProcessResult r = Vordex(Base("alice"));
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, "");
}


TEST_F(VordexBinaryTest, UnreachableServersGiveStatus5AndThePasswordNeverShows) {
  const std::string server = "127.0.0.1:" + std::to_string(vtest::FreeLoopbackPort());
  const std::string password = "Pw-9f3Kq!x";
  {
    // The block destroys the admin before the binary opens the same store file.
    storelib::CStoreAdmin admin;
    ASSERT_TRUE(admin.Open(store_)) << admin.Error();
    ASSERT_TRUE(admin.WriteServers(server, server)) << admin.Error();
    const storelib::Principal alice{storelib::PrincipalKind::kUser, "alice"};
    ASSERT_TRUE(admin.AddPrincipal(alice)) << admin.Error();
    storelib::AccountChange change;
    change.popUser = "alice";
    change.popServer = server;
    change.mailAddress = "alice@example.test";
    change.password = password;
    ASSERT_TRUE(admin.WriteAccount(alice, change)) << admin.Error();
  }
  const std::string trace = dir_ + "/trace.txt";
  // The 2 s time-outs bound the run should a connection hang instead of being refused.
  const ProcessResult r = Vordex({"--store", store_, "--ui", "plain", "--exit-delay", "0", "--login-timeout", "2",
                                  "--command-timeout", "2", "--trace", trace, "alice"});
  EXPECT_EQ(r.status, 5) << r.err;
  // The plain frontend: one line per state the run passed through.
  EXPECT_NE(r.err.find("alice - Vordex: SMTP接続待ち\n"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find(password), std::string::npos);
  EXPECT_EQ(r.out.find(password), std::string::npos);
  std::string traced;
  if (FILE* f = std::fopen(trace.c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) traced.append(buf, n);
    std::fclose(f);
  }
  // Proves that the trace was written and read; an empty text would pass the password check below
  // without meaning anything.
  EXPECT_NE(traced.find("Vordex Start:alice"), std::string::npos);
  EXPECT_EQ(traced.find(password), std::string::npos);
}

// A flock belongs to the open file description, so a fresh open conflicts with a lock held by any
// other process. LOCK_NB makes the attempt return at once, and closing gives back a lock that was
// obtained. A directory that does not exist yet sets `ec` and yields no entries, so callers may
// poll before the run has made it.
bool AnyLockHeld(const std::string& dir) {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
    const int fd = ::open(entry.path().c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    const bool held = ::flock(fd, LOCK_EX | LOCK_NB) != 0;
    ::close(fd);
    if (held) return true;
  }
  return false;
}

TEST_F(VordexBinaryTest, ASecondInstanceOfANameEndsWithStatus4WhileAnotherNameRuns) {
  // The 20 s delay keeps the first run, and so its lock, alive while the other two are tried.
  const pid_t first = StartProcess({VordexBinary(), "--store", store_, "--ui", "none", "--exit-delay", "20000", "alice"},
                                   env_);
  ASSERT_GT(first, 0);
  // Up to 5 s for the first run to take its lock; starting the second sooner could let that one
  // win.
  for (int i = 0; i < 500 && !AnyLockHeld(dir_ + "/run"); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(AnyLockHeld(dir_ + "/run"));

  const ProcessResult second = Vordex(Base("alice"));
  EXPECT_EQ(second.status, 4);
  EXPECT_EQ(second.err, "vordex: another instance serves alice\n");
  // The same store and lock directory with another name goes through, so the lock is per name.
  const ProcessResult bob = Vordex(Base("bob"));
  EXPECT_EQ(bob.status, 0) << bob.err;

  // SIGTERM is a stop request: the first run ends by itself, the normal way.
  ::kill(first, SIGTERM);
  // WaitProcess gives -1 for a child that a signal ended or that had to be killed, so 0 or more
  // means a normal exit.
  EXPECT_GE(WaitProcess(first, 30000), 0);
  EXPECT_FALSE(AnyLockHeld(dir_ + "/run"));
  // The name can be served again once its first run has ended.
  EXPECT_EQ(Vordex(Base("alice")).status, 0);
}

// A second stop signal ends a run at once even while a client waits for a server that
// never answers (here one that accepts and stays silent, with the real 120 s log-in
// time-out in force).
TEST_F(VordexBinaryTest, ASecondStopSignalEndsARunWaitingForASilentServer) {
  // The test never calls accept: the kernel completes connections up to the backlog, so the client
  // connects and then waits for a greeting that does not come.
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The port stays 0 here, so bind picks a free one and getsockname reads it back.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(listener, 8), 0);
  socklen_t len = sizeof a;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
  const std::string server = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
  {
    storelib::CStoreAdmin admin;
    ASSERT_TRUE(admin.Open(store_)) << admin.Error();
    ASSERT_TRUE(admin.WriteServers(server, server)) << admin.Error();
    const storelib::Principal alice{storelib::PrincipalKind::kUser, "alice"};
    ASSERT_TRUE(admin.AddPrincipal(alice)) << admin.Error();
    storelib::AccountChange change;
    change.popUser = "alice";
    change.popServer = server;
    change.mailAddress = "alice@example.test";
    ASSERT_TRUE(admin.WriteAccount(alice, change)) << admin.Error();
  }
  // No time-out option is given, so the defaults apply.
  const pid_t run = StartProcess({VordexBinary(), "--store", store_, "--ui", "none", "alice"}, env_);
  for (int i = 0; i < 500 && !AnyLockHeld(dir_ + "/run"); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(AnyLockHeld(dir_ + "/run"));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // inside the greeting wait
  ::kill(run, SIGTERM);
  // Pending signals of one kind are not queued: two sent back to back could arrive as one, and the
  // run would see a single stop request.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ::kill(run, SIGTERM);
  // The 20 s bound lies well under 120 s, so a run that sat out its log-in time-out would be
  // killed here and give -1.
  const int status = WaitProcess(run, 20000);
  ::close(listener);
  EXPECT_GE(status, 0) << "it ended by itself, long before the 120 s time-out";
  EXPECT_FALSE(AnyLockHeld(dir_ + "/run"));
}

}  // namespace
