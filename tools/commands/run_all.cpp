// vordexctl run-all [--jobs N] [--users] [--boards]: one gateway run (`vordex --ui none
// --exit-delay 0`) for every user and board of the store, at most N at once, each on the
// same store; one line per name with its status, its duration and, for a failed run, the
// run's own last line on standard error. The children are started with posix_spawn
// (argument vectors, no shell), each with its standard error on a pipe; one poll() waits
// on those pipes and on a signalfd for SIGCHLD, SIGINT and SIGTERM, and nothing is polled
// by time. A run is done once it has exited and its pipe has closed.
//
// Exit status: 0 when every run ended with 0 or found its name served by another run (4);
// else the highest status of the runs, and at least 1 when the store could not be listed
// or a name was not run (vordex could not be started, or a stop came first). SIGINT and
// SIGTERM are passed on to every running child (a second signal too), no further run
// starts, and every child is waited for.
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/signalfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "storelib/admin.h"
#include "toolkit/diag_line.h"
#include "tools/command.h"
#include "tools/command_support.h"
#include "tools/text_edge.h"

extern char** environ;

namespace vordexctl {
namespace {

struct RunAllArgs {
  int jobs = 0;         // runs at once; 0: the number of CPUs, at most kDefaultJobsMax
  bool users = false;   // only users (with boards: both)
  bool boards = false;  // only boards
};

constexpr int kDefaultJobsMax = 8;

using Clock = std::chrono::steady_clock;
using tk::LinePriority;

constexpr int kStatusServedElsewhere = 4;  // vordex: another instance serves the name
constexpr size_t kLineMax = 4096;          // of a child's last line kept for the report

struct Run {
  std::string runName;  // UTF-8, as vordex takes it
  std::string shown;    // for the report: control characters made harmless
  pid_t pid = -1;
  int errFd = -1;
  bool exited = false;
  int status = 0;
  Clock::time_point started;
  std::string partial;   // the line being read
  std::string lastLine;  // the last complete, non-empty line
};

int DefaultJobs() {
  cpu_set_t set;
  CPU_ZERO(&set);
  int cpus = ::sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 1;
  return std::clamp(cpus, 1, kDefaultJobsMax);
}

// The vordex beside this vordexctl, else "vordex" for a search of PATH.
std::string VordexProgram() {
  char self[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n > 0) {
    std::string path(self, static_cast<size_t>(n));
    path = path.substr(0, path.rfind('/') + 1) + "vordex";
    if (::access(path.c_str(), X_OK) == 0) return path;
  }
  return "vordex";
}

std::string Seconds(Clock::duration d) {
  char text[32];
  std::snprintf(text, sizeof text, "%.2f s", std::chrono::duration<double>(d).count());
  return text;
}

// Keeps the last non-empty line a child writes, cut at kLineMax bytes.
void TakeOutput(Run& run, const char* data, size_t size) {
  for (size_t i = 0; i < size; ++i) {
    if (data[i] == '\n') {
      if (!run.partial.empty() && run.partial.back() == '\r') run.partial.pop_back();
      if (!run.partial.empty()) run.lastLine = std::move(run.partial);
      run.partial.clear();
    } else if (run.partial.size() < kLineMax) {
      run.partial += data[i];
    }
  }
}

// Blocks the signals that the loop reads from a signalfd, and gives the old mask back when
// it goes.
class SignalWatch {
 public:
  SignalWatch() {
    // An ignored SIGCHLD, inherited from whoever started us, would reap the runs unseen.
    ::signal(SIGCHLD, SIG_DFL);
    sigemptyset(&m_set);
    sigaddset(&m_set, SIGCHLD);
    sigaddset(&m_set, SIGINT);
    sigaddset(&m_set, SIGTERM);
    ::sigprocmask(SIG_BLOCK, &m_set, &m_old);
    m_fd = ::signalfd(-1, &m_set, SFD_CLOEXEC | SFD_NONBLOCK);
  }
  ~SignalWatch() {
    if (m_fd >= 0) ::close(m_fd);
    ::sigprocmask(SIG_SETMASK, &m_old, nullptr);
  }
  SignalWatch(const SignalWatch&) = delete;
  SignalWatch& operator=(const SignalWatch&) = delete;
  int Fd() const { return m_fd; }
  const sigset_t& Watched() const { return m_set; }

 private:
  sigset_t m_set, m_old;
  int m_fd = -1;
};

class CRunAll {
 public:
  // storeUrl: given on run-all's command line, else empty (the runs find the store by the
  // same environment).
  CRunAll(const std::string& storeUrl, int jobs)
      : m_nJobs(jobs), m_program(VordexProgram()), m_bProgress(::isatty(STDERR_FILENO) != 0) {
    // The store goes to the runs in their environment, not on their command lines, which
    // every user can read (a store URL may hold a password).
    const std::string storeVariable = "VORDEX_STORE=";
    for (char** e = environ; *e != nullptr; ++e) {
      if (storeUrl.empty() || std::string_view(*e).substr(0, storeVariable.size()) != storeVariable)
        m_env.emplace_back(*e);
    }
    if (!storeUrl.empty()) m_env.push_back(storeVariable + storeUrl);
  }

  int Serve(std::deque<Run> pending) {
    if (m_signals.Fd() < 0) {
      tk::DiagLine(LinePriority::kError, std::string("vordexctl: run-all: signalfd: ") + std::strerror(errno));
      return kExitFailure;
    }
    m_nTotal = pending.size();
    const Clock::time_point begin = Clock::now();
    while (!pending.empty() || !m_running.empty()) {
      while (!m_bStopping && !pending.empty() && static_cast<int>(m_running.size()) < m_nJobs) {
        Start(std::move(pending.front()));
        pending.pop_front();
      }
      if (m_bStopping && m_running.empty()) break;
      ShowProgress();
      Wait();
    }
    for (const Run& run : pending) {
      Report(LinePriority::kError, run.shown + ": not run: stop requested");
      ++m_nNotRun;
    }
    ClearProgress();
    std::string summary = "run-all: " + std::to_string(m_nTotal) + (m_nTotal == 1 ? " name" : " names") +
                          ", " + std::to_string(m_nOk) + " went through, " +
                          std::to_string(m_nServed) + " served by another run, " +
                          std::to_string(m_nFailed) + " failed";
    if (m_nNotRun > 0) summary += ", " + std::to_string(m_nNotRun) + " not run";
    summary += "; " + Seconds(Clock::now() - begin);
    const bool clean = m_nFailed == 0 && m_nNotRun == 0;
    WriteOut(clean ? LinePriority::kInfo : LinePriority::kError, summary);
    int status = m_worst;
    if (m_nNotRun > 0) status = std::max(status, static_cast<int>(kExitFailure));
    return status;
  }

 private:
  void Start(Run run) {
    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) {
      NotRun(run, std::string("no pipe: ") + std::strerror(errno));
      return;
    }
    std::vector<std::string> args = {m_program, "--ui", "none", "--exit-delay", "0"};
    args.push_back("--");
    args.push_back(run.runName);
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDERR_FILENO);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &m_signals.Watched());
    // A process group of its own: a terminal's Ctrl-C reaches run-all alone, which passes
    // one stop on (a second signal would end a run at once).
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
    std::vector<char*> envp;
    for (std::string& e : m_env) envp.push_back(e.data());
    envp.push_back(nullptr);
    const int err = ::posix_spawnp(&run.pid, m_program.c_str(), &actions, &attr, argv.data(), envp.data());
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipeFds[1]);
    if (err != 0) {
      ::close(pipeFds[0]);
      NotRun(run, "cannot start " + m_program + ": " + std::strerror(err));
      return;
    }
    run.errFd = pipeFds[0];
    run.started = Clock::now();
    m_running.push_back(std::move(run));
  }

  void NotRun(const Run& run, const std::string& why) {
    Report(LinePriority::kError, run.shown + ": not run: " + why);
    ++m_nNotRun;
    ++m_nDone;
  }

  // One poll over the signalfd and the open pipes; handles what is ready.
  void Wait() {
    std::vector<pollfd> fds = {{m_signals.Fd(), POLLIN, 0}};
    for (const Run& run : m_running) {
      if (run.errFd >= 0) fds.push_back({run.errFd, POLLIN, 0});
    }
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) return;
      tk::DiagLine(LinePriority::kError, std::string("vordexctl: run-all: poll: ") + std::strerror(errno));
      std::abort();  // cannot wait for the children any more
    }
    if (fds[0].revents != 0) TakeSignals();
    for (size_t i = 1; i < fds.size(); ++i) {
      if (fds[i].revents == 0) continue;
      for (Run& run : m_running) {
        if (run.errFd == fds[i].fd) ReadOutput(run);
      }
    }
    Finish();
  }

  void TakeSignals() {
    signalfd_siginfo info;
    while (::read(m_signals.Fd(), &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
      const int sig = static_cast<int>(info.ssi_signo);
      if (sig == SIGCHLD) {
        Reap();
        continue;
      }
      m_bStopping = true;
      for (const Run& run : m_running) {
        if (!run.exited) ::kill(run.pid, sig);
      }
    }
  }

  void Reap() {
    for (Run& run : m_running) {
      if (run.exited) continue;
      int wstatus = 0;
      if (::waitpid(run.pid, &wstatus, WNOHANG) != run.pid) continue;
      run.exited = true;
      run.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
    }
  }

  void ReadOutput(Run& run) {
    char buf[4096];
    const ssize_t n = ::read(run.errFd, buf, sizeof buf);
    if (n > 0) {
      TakeOutput(run, buf, static_cast<size_t>(n));
      return;
    }
    if (n < 0 && errno == EINTR) return;
    if (!run.partial.empty()) run.lastLine = std::move(run.partial);
    ::close(run.errFd);
    run.errFd = -1;
  }

  // Reports and drops every run that has exited and whose pipe has closed.
  void Finish() {
    for (auto it = m_running.begin(); it != m_running.end();) {
      if (!it->exited || it->errFd >= 0) {
        ++it;
        continue;
      }
      const std::string took = Seconds(Clock::now() - it->started);
      const std::string head = it->shown + ": status " + std::to_string(it->status);
      if (it->status == 0) {
        ++m_nOk;
        Report(LinePriority::kInfo, head + " in " + took);
      } else if (it->status == kStatusServedElsewhere) {
        ++m_nServed;
        Report(LinePriority::kInfo, head + " (served by another run) in " + took);
      } else {
        ++m_nFailed;
        m_worst = std::max(m_worst, it->status);
        std::string line = head + " in " + took;
        if (!it->lastLine.empty()) line += ": " + ForTerminal(it->lastLine, true);
        Report(LinePriority::kError, line);
      }
      it = m_running.erase(it);
      ++m_nDone;
    }
  }

  void Report(LinePriority priority, const std::string& line) {
    ClearProgress();
    WriteOut(priority, line);
  }

  static void WriteOut(LinePriority priority, const std::string& line) {
    tk::WriteLines(stdout, priority, line);
  }

  void ShowProgress() {
    if (!m_bProgress) return;
    const std::string text = "\r\033[Krun-all: " + std::to_string(m_nDone) + " of " +
                             std::to_string(m_nTotal) + " done, " + std::to_string(m_running.size()) +
                             " running" + (m_bStopping ? ", stopping" : "");
    std::fputs(text.c_str(), stderr);
    std::fflush(stderr);
  }

  void ClearProgress() {
    if (!m_bProgress) return;
    std::fputs("\r\033[K", stderr);
    std::fflush(stderr);
  }

  SignalWatch m_signals;
  std::vector<std::string> m_env;  // the runs' environment
  int m_nJobs;
  std::string m_program;
  bool m_bProgress;
  bool m_bStopping = false;
  std::vector<Run> m_running;
  size_t m_nTotal = 0, m_nDone = 0, m_nOk = 0, m_nServed = 0, m_nFailed = 0, m_nNotRun = 0;
  int m_worst = 0;
};

int RunAll(const std::string& storeUrl, const RunAllArgs& args) {
  const bool both = args.users == args.boards;
  std::deque<Run> names;
  {
    storelib::CStoreAdmin admin;
    std::vector<storelib::Principal> principals;
    if (!OpenStore(storeUrl, &admin)) return kExitFailure;
    if (!admin.ListPrincipals(&principals)) return Fail(admin.Error());
    for (const storelib::Principal& who : principals) {
      const bool board = who.kind == storelib::PrincipalKind::kBoard;
      if (!both && board != args.boards) continue;
      Run run;
      run.runName = Utf8(storelib::RunNameOf(who));
      run.shown = ForTerminal(run.runName, true);
      names.push_back(std::move(run));
    }
  }  // the store is closed before the runs open it
  CRunAll runAll(storeUrl, args.jobs > 0 ? args.jobs : DefaultJobs());
  return runAll.Serve(std::move(names));
}

Handler SetUp(CLI::App* command) {
  auto args = std::make_shared<RunAllArgs>();
  command->add_option("--jobs", args->jobs, "runs at once (default: the CPUs, at most 8)")
      ->check(CLI::PositiveNumber)
      ->type_name("N");
  command->add_flag("--users", args->users, "only the users");
  command->add_flag("--boards", args->boards, "only the boards");
  command->footer(
      "The vordex beside vordexctl is run, else the one on PATH, each run on this store.\n"
      "SIGINT or SIGTERM is passed on to every run, no further run starts, and every run\n"
      "is waited for.\n"
      "Exit status: 0 when every run ended with 0 or found its name served by another run\n"
      "(4); else the highest status of the runs (see vordex --help), and at least 1 when\n"
      "the store could not be listed or a name was not run.");
  return [args](const Context& context) { return RunAll(context.storeUrl, *args); };
}

}  // namespace

Command RunAllCommand() {
  return {"run-all",
          "run vordex --ui none --exit-delay 0 for every user and board of the store,\n"
          "at most --jobs at once; one line per name with its status and duration",
          SetUp};
}

}  // namespace vordexctl
