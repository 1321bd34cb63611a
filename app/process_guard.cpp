// The run's process guards: not dumpable, and a trace file that is never a followed link.
#include "app/process_guard.h"

#include <fcntl.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "toolkit/vx_assert.h"

void KeepOutOfCoreDumps() {
  const int rc = ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
  VX_ASSERT(rc == 0, "prctl(PR_SET_DUMPABLE, 0) refused");
}

std::FILE* OpenTraceFile(const std::string& path, std::string* error) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    *error = errno == ELOOP ? "it is a symbolic link, which is not followed" : std::strerror(errno);
    return nullptr;
  }
  std::FILE* file = ::fdopen(fd, "a");
  if (file == nullptr) {
    *error = std::strerror(errno);
    ::close(fd);
  }
  return file;
}
