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
int WaitProcess(pid_t pid, unsigned timeoutMs = 30000);

std::string VordexBinary();
