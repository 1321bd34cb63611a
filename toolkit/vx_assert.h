// VX_ASSERT(cond, "message"): a precondition that only a programming error can break.
// When it fails it prints file:line, the message and the condition on standard error and
// aborts; it is never compiled out. A failure of the world (a refused connect, a full
// disk, bad input) is a returned result instead, never an assertion.
// Header only, with no link dependency, so every folder may use it.
#pragma once

#include <cstdio>
#include <cstdlib>

namespace tk::detail {

[[noreturn]] inline void AssertionFailed(const char* file, int line, const char* condition,
                                         const char* message) {
  std::fprintf(stderr, "%s:%d: assertion failed: %s (%s)\n", file, line, message, condition);
  std::fflush(stderr);
  std::abort();
}

}  // namespace tk::detail

#define VX_ASSERT(cond, message) \
  ((cond) ? static_cast<void>(0)  \
          : ::tk::detail::AssertionFailed(__FILE__, __LINE__, #cond, message))
