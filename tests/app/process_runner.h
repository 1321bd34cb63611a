// Runs a program with arguments and extra environment, collecting its exit status and
// what it wrote; a child that outlives its bound is ended by its PID.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

struct ProcessResult {
  int status = -1;  // exit status; -1 when it did not exit normally in time
  std::string out;
  std::string err;
};

ProcessResult RunProcess(const std::vector<std::string>& argv, const std::vector<std::string>& env = {},
                         unsigned timeoutMs = 30000);

// Starts a program in the background (output to /dev/null); WaitProcess collects it.
pid_t StartProcess(const std::vector<std::string>& argv, const std::vector<std::string>& env = {});
// Starts a program with its standard output and error appended to files (so that their
// device and inode are known to the caller); WaitProcess collects it.
pid_t StartProcessToFiles(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                          const std::string& outPath, const std::string& errPath);
int WaitProcess(pid_t pid, unsigned timeoutMs = 30000);

std::string VordexBinary();

// A program's path, arguments and environment (this process's, with `extraEnv` entries
// "NAME=value" put over it), laid out before fork: the child of a test that runs threads
// must not allocate between fork and exec, since another thread may have held the
// allocator's lock at the fork and the child would wait for it for ever.
class ExecImage {
 public:
  ExecImage(std::string path, std::vector<std::string> argv, const std::vector<std::string>& extraEnv);
  ExecImage(const ExecImage&) = delete;
  ExecImage& operator=(const ExecImage&) = delete;
  // In the child: execve, or _exit(127). Allocates nothing.
  [[noreturn]] void Exec() const;

 private:
  std::string m_path;
  std::vector<std::string> m_argv;
  std::vector<std::string> m_env;
  std::vector<char*> m_argvPointers;
  std::vector<char*> m_envPointers;
};
