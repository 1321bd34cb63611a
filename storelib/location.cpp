// The location rules for the store and its key file, and private file creation.
#include "storelib/location.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace storelib {
namespace {

std::string EnvOrEmpty(const char* name) {
  const char* value = std::getenv(name);
  return value ? std::string(value) : std::string();
}

std::string HomeDirectory() {
  std::string home = EnvOrEmpty("HOME");
  if (!home.empty()) return home;
  if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) return pw->pw_dir;
  return ".";
}

// An XDG base directory: the variable when it holds an absolute path, else the fallback
// below the home directory.
std::string XdgDirectory(const char* variable, const char* fallback) {
  std::string dir = EnvOrEmpty(variable);
  if (!dir.empty() && dir.front() == '/') return dir;
  return HomeDirectory() + "/" + fallback;
}

}  // namespace

std::string ResolveStoreUrl(const std::string& explicitUrl) {
  if (!explicitUrl.empty()) return explicitUrl;
  std::string fromEnv = EnvOrEmpty("VORDEX_STORE");
  if (!fromEnv.empty()) return fromEnv;
  return XdgDirectory("XDG_DATA_HOME", ".local/share") + "/vordex/store.db";
}

std::string ResolveKeyPath() {
  std::string fromEnv = EnvOrEmpty("VORDEX_STORE_KEY_FILE");
  if (!fromEnv.empty()) return fromEnv;
  return XdgDirectory("XDG_CONFIG_HOME", ".config") + "/vordex/store.key";
}

bool MakeParentDirectories(const std::string& path, std::string* error) {
  for (size_t slash = path.find('/', 1); slash != std::string::npos;
       slash = path.find('/', slash + 1)) {
    std::string dir = path.substr(0, slash);
    if (mkdir(dir.c_str(), 0700) == 0 || errno == EEXIST) continue;
    *error = "cannot create directory " + dir + ": " + std::strerror(errno);
    return false;
  }
  return true;
}

bool EnsurePrivateFile(const std::string& path, std::string* error) {
  if (!MakeParentDirectories(path, error)) return false;
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    *error = path + ": " + std::strerror(errno);
    return false;
  }
  struct stat st {};
  bool regular = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  close(fd);
  if (!regular) {
    *error = path + ": not a regular file";
    return false;
  }
  return true;
}

}  // namespace storelib
