// Child processes for the binary's tests (see process_runner.h).
#include "tests/app/process_runner.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string_view>
#include <utility>
#include <thread>

extern char** environ;

namespace {

// The steady clock keeps deadlines right when the system time is changed.
uint64_t NowMs() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count());
}

}  // namespace

ExecImage::ExecImage(std::string path, std::vector<std::string> argv, const std::vector<std::string>& extraEnv)
    : m_path(std::move(path)), m_argv(std::move(argv)) {
  // The "=" stays in the compared name: "LC_ALL=C" gives "LC_ALL=", so a variable whose name
  // merely begins with another's is not taken for it.
  auto name = [](std::string_view entry) { return entry.substr(0, entry.find('=') + 1); };
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    const std::string_view entry(*e);
    bool replaced = false;
    for (const std::string& extra : extraEnv) replaced = replaced || name(extra) == name(entry);
    if (!replaced) m_env.emplace_back(entry);
  }
  m_env.insert(m_env.end(), extraEnv.begin(), extraEnv.end());
  // Pointers are taken only once both vectors have their final size, since growth would move the
  // strings and short ones hold their text inside themselves.
  for (std::string& a : m_argv) m_argvPointers.push_back(a.data());
  m_argvPointers.push_back(nullptr);
  for (std::string& e : m_env) m_envPointers.push_back(e.data());
  m_envPointers.push_back(nullptr);
}

void ExecImage::Exec() const {
  ::execve(m_path.c_str(), m_argvPointers.data(), m_envPointers.data());
  ::_exit(127);
}

std::string VordexBinary() {
  if (const char* dir = std::getenv("VORDEX_BUILD_DIR"); dir != nullptr && *dir != '\0')
    return std::string(dir) + "/app/vordex";
  // This test lives in <build>/tests/app/.
  std::error_code ec;
  // The link gives <build>/tests/app/NAME, and three steps up from there is <build>.
  const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  return (self.parent_path().parent_path().parent_path() / "app" / "vordex").string();
}

ProcessResult RunProcess(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                         unsigned timeoutMs) {
  int out[2], err[2];
  // Close-on-exec shuts the child's original pipe ends at execve. The dup2 copies lose the flag,
  // so they stay open as its output.
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) return {};
  const ExecImage image(argv.at(0), argv, env);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], STDOUT_FILENO);
    ::dup2(err[1], STDERR_FILENO);
    const int devnull = ::open("/dev/null", O_RDONLY);
    ::dup2(devnull, STDIN_FILENO);
    image.Exec();
  }
  ::close(out[1]);
  ::close(err[1]);
  ProcessResult r;
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  const uint64_t deadline = NowMs() + timeoutMs;
  int open = 2;
  // Both pipes are drained as data comes, so a child that fills one is never stuck while the other
  // is being read.
  while (open > 0 && NowMs() < deadline) {
    // Waking every 100 ms lets the loop see the deadline while the child is silent.
    if (::poll(fds, 2, 100) <= 0) continue;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].revents == 0) continue;
      char buf[4096];
      const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        (i == 0 ? r.out : r.err).append(buf, static_cast<size_t>(n));
      } else {
        // poll skips negative descriptors and sets their revents to 0. The form -fd - 1 turns 5
        // into -6 and is negative for 0 too.
        fds[i].fd = -fds[i].fd - 1;
        --open;
      }
    }
  }
  ::close(out[0]);
  ::close(err[0]);
  // The wait gets only what is left of the one time limit. A child that is still running then is
  // killed, and the output read so far is returned with status -1.
  r.status = WaitProcess(pid, deadline > NowMs() ? static_cast<unsigned>(deadline - NowMs()) : 0);
  return r;
}

pid_t StartProcess(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
  const ExecImage image(argv.at(0), argv, env);
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int devnull = ::open("/dev/null", O_RDWR);
    ::dup2(devnull, STDIN_FILENO);
    ::dup2(devnull, STDOUT_FILENO);
    ::dup2(devnull, STDERR_FILENO);
    image.Exec();
  }
  return pid;
}

// Append mode makes each write go to the end of the file, so both streams may name the same path
// without overwriting each other.
pid_t StartProcessToFiles(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                          const std::string& outPath, const std::string& errPath) {
  const ExecImage image(argv.at(0), argv, env);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(::open("/dev/null", O_RDONLY), STDIN_FILENO);
    ::dup2(::open(outPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600), STDOUT_FILENO);
    ::dup2(::open(errPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600), STDERR_FILENO);
    image.Exec();
  }
  return pid;
}

int WaitProcess(pid_t pid, unsigned timeoutMs) {
  const uint64_t deadline = NowMs() + timeoutMs;
  int status = 0;
  for (;;) {
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    // Death by a signal gives -1, so a result of 0 or more means that the child exited by itself.
    if (r == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    if (r < 0) return -1;
    // Tested after waitpid, so even a time-out of 0 collects a child that has already ended.
    if (NowMs() >= deadline) {
      ::kill(pid, SIGKILL);  // our own child, by its PID
      ::waitpid(pid, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}
