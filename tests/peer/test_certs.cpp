// TestCerts: runs tests/servers/test_certs once into a fresh temporary folder.
#include "tests/peer/test_certs.h"

#include <stdlib.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace vtest {

namespace {
std::string g_madeDir;  // removed when the process ends
}  // namespace

// The static's initializer runs once per process, even with concurrent first callers, and a failed
// attempt is kept too: later calls return the same empty object without trying again.
const TestCerts& TestCerts::Get() {
  static const TestCerts certs = [] {
    TestCerts made;
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/vordex-certs-XXXXXX";
    // mkdtemp overwrites the X's in place, so from here on pattern is the folder's real name.
    if (::mkdtemp(pattern.data()) == nullptr) {
      std::perror("vordex test certificates: mkdtemp");
      return made;
    }
    const char* source = std::getenv("VORDEX_SOURCE_DIR");
    const std::string script = std::string(source && *source ? source : VORDEX_TEST_SOURCE_DIR) +
                               "/tests/servers/test_certs";
    const std::string command = "'" + script + "' '" + pattern + "'";
    if (std::system(command.c_str()) != 0) {
      std::fprintf(stderr, "vordex test certificates: %s failed\n", command.c_str());
      return made;
    }
    made.m_dir = pattern;
    g_madeDir = pattern;
    // atexit takes a plain function pointer, so the lambda cannot capture the path and reads it
    // from g_madeDir.
    std::atexit([] {
      std::error_code ignored;
      std::filesystem::remove_all(g_madeDir, ignored);
    });
    return made;
  }();
  return certs;
}

}  // namespace vtest
