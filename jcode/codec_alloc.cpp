// Allocation for the codecs' own result buffers; see codec_alloc.h.
#include "jcode/codec_alloc.h"

#include <cstdio>
#include <cstdlib>

namespace jcode {
namespace {

[[noreturn]] void OutOfMemory(size_t size) {
  std::fprintf(stderr, "vordex: out of memory (%zu bytes for a text conversion)\n", size);
  std::abort();
}

}  // namespace

char* AllocBytes(size_t size) {
  // malloc(0) may return null without having failed, so size 0 asks for one byte.
  void* p = std::malloc(size ? size : 1);
  if (!p) OutOfMemory(size);
  return static_cast<char*>(p);
}

char* GrowBytes(char* buffer, size_t size) {
  // A null buffer starts a new block; otherwise the old pointer is dead afterwards, so callers
  // keep only the result.
  void* p = std::realloc(buffer, size ? size : 1);
  if (!p) OutOfMemory(size);
  return static_cast<char*>(p);
}

// Null is a no-op, so never-filled buffers can be freed.
void FreeBytes(char* buffer) { std::free(buffer); }

}  // namespace jcode
