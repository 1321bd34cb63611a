// vordexctl run-all: one gateway run (`vordex --ui none --exit-delay 0`) for every user and
// board of the store, at most N at once, each on the same store; one line per name with its
// status, its duration and, for a failed run, the run's own last line on standard error.
#pragma once

#include <string>

namespace vordexctl {

struct RunAllArgs {
  int jobs = 0;         // runs at once; 0: the number of CPUs, at most kDefaultJobsMax
  bool users = false;   // only users (with boards: both)
  bool boards = false;  // only boards
};

inline constexpr int kDefaultJobsMax = 8;

// Runs every name and returns the exit status: 0 when every run ended with 0 or found its
// name served by another run (4); else the highest status of the runs, and at least 1 when
// the store could not be listed or a name was not run (vordex could not be started, or a
// stop came first). SIGINT and SIGTERM are passed on to every running child (a second
// signal too), no further run is started, and every child is waited for.
int RunAll(const std::string& storeUrl, const RunAllArgs& args);

}  // namespace vordexctl
