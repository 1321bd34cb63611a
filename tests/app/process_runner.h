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
