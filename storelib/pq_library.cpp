// Loading libpq on first use: one dlopen of the soname Debian's libpq5 ships, every
// function looked up at once.
#include "storelib/pq_library.h"

#include <dlfcn.h>

#include "toolkit/vx_assert.h"

namespace storelib {
namespace {

constexpr const char* kSoname = "libpq.so.5";

struct Loaded {
  PqLibrary functions;
  std::string error;  // empty: loaded
};

Loaded Load() {
  Loaded loaded;
  void* handle = dlopen(kSoname, RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    const char* why = dlerror();
    loaded.error = std::string("cannot load ") + kSoname + ": " + (why ? why : "unknown reason");
    return loaded;
  }
#define VX_PQ_BIND(name)                                                                   \
  loaded.functions.name = reinterpret_cast<decltype(&::name)>(dlsym(handle, #name));       \
  if (!loaded.functions.name && loaded.error.empty()) loaded.error = std::string(kSoname) + " lacks " #name;
  VX_PQ_FUNCTIONS(VX_PQ_BIND)
#undef VX_PQ_BIND
  return loaded;  // the library stays loaded for the process
}

const Loaded& Library() {
  static const Loaded loaded = Load();
  return loaded;
}

}  // namespace

bool LoadPq(std::string* error) {
  if (Library().error.empty()) return true;
  *error = Library().error;
  return false;
}

const PqLibrary& Pq() {
  VX_ASSERT(Library().error.empty(), "libpq is used only after LoadPq succeeded");
  return Library().functions;
}

}  // namespace storelib
