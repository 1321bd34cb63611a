// The location rules for the store and its key file, and private file creation.
#include "storelib/location.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace storelib {
namespace {

std::string EnvOrEmpty(const char* name) {
  const char* value = std::getenv(name);
  return value ? std::string(value) : std::string();
}

// An empty HOME counts as unset. The password database is asked next, and the current directory is
// the last resort.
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

// Picks a location only: nothing is created or checked here, and a value from the caller or the
// environment is returned unchanged.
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
  // Starting at 1 skips the root slash. For "/a/b/store.db" this makes "/a" and then "/a/b"; the
  // last component is left to the caller.
  for (size_t slash = path.find('/', 1); slash != std::string::npos;
       slash = path.find('/', slash + 1)) {
    std::string dir = path.substr(0, slash);
    // EEXIST lets the walk pass directories that are already there, and those keep the mode they
    // have.
    if (mkdir(dir.c_str(), 0700) == 0 || errno == EEXIST) continue;
    *error = "cannot create directory " + dir + ": " + std::strerror(errno);
    return false;
  }
  return true;
}

bool EnsurePrivateFile(const std::string& path, std::string* error) {
  if (!MakeParentDirectories(path, error)) return false;
  // Without O_EXCL an existing file is opened as it is, and the mode 0600 applies only to a file
  // created here; hence the check that follows.
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    *error = path + ": " + std::strerror(errno);
    return false;
  }
  const bool ok = CheckPrivateFile(fd, path, error);
  close(fd);
  return ok;
}

bool CheckPrivateFile(int fd, const std::string& path, std::string* error) {
  // Asking the descriptor rather than the path judges the very file that was opened, even if the
  // name has since come to mean another.
  struct stat st {};
  if (fstat(fd, &st) != 0) {
    *error = path + ": " + std::strerror(errno);
    return false;
  }
  if (!S_ISREG(st.st_mode)) {
    *error = path + ": not a regular file";
    return false;
  }
  if (st.st_uid != geteuid()) {
    *error = path + ": belongs to user id " + std::to_string(st.st_uid) + ", not to you (" +
             std::to_string(geteuid()) + "); refusing to keep secrets in it (remove it, or use a "
             "file of your own)";
    return false;
  }
  // Any group or other bit refuses the file: 0640 & 077 leaves 040, while 0600 and 0700 leave 0.
  if ((st.st_mode & 077) != 0) {
    char mode[8];
    // The mask drops the file type bits, so a regular file's 0100644 is shown as 0644.
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    *error = path + ": other users can read or write it (mode " + mode +
             "); refusing to use it. Run: chmod 600 " + path;
    return false;
  }
  return true;
}

bool TightenCompanionFile(const std::string& path, std::string* error) {
  // O_NOFOLLOW makes the open fail on a symbolic link, so the mode of a link's target is not
  // changed. Without O_CREAT a missing file stays missing.
  int fd = open(path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return true;
    *error = path + ": " + std::strerror(errno);
    return false;
  }
  // Ownership is tested before the mode is touched. Only the owner's bits survive the change, so
  // 0644 becomes 0600, and a file that is already private is left alone.
  struct stat st {};
  bool ok = fstat(fd, &st) == 0;
  if (!ok) {
    *error = path + ": " + std::strerror(errno);
  } else if (st.st_uid != geteuid()) {
    *error = path + ": belongs to user id " + std::to_string(st.st_uid) + ", not to you (" +
             std::to_string(geteuid()) + "); refusing to use the store beside it";
    ok = false;
  } else if ((st.st_mode & 077) != 0 && fchmod(fd, st.st_mode & 0700) != 0) {
    *error = path + ": cannot make it private: " + std::strerror(errno);
    ok = false;
  }
  close(fd);
  return ok;
}

bool EnsurePrivateFolder(const std::string& dir, std::string* error) {
  if (!MakeParentDirectories(dir, error)) return false;
  // MakeParentDirectories stops above the last component, so the folder itself is made here.
  // EEXIST says only that something has this name; the checks below decide whether it will do.
  if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    *error = "cannot create directory " + dir + ": " + std::strerror(errno);
    return false;
  }
  struct stat st {};
  // lstat describes a link itself, not its target, so a link to a directory fails the S_ISDIR test
  // below.
  if (lstat(dir.c_str(), &st) != 0) {
    *error = dir + ": " + std::strerror(errno);
    return false;
  }
  if (!S_ISDIR(st.st_mode) || st.st_uid != geteuid() || (st.st_mode & 077) != 0) {
    *error = dir + ": not a private folder of yours (it must be a directory you own with mode "
             "0700, not a link); remove it, or run: chmod 700 " + dir;
    return false;
  }
  return true;
}

// Only names the folder; creating and checking it is EnsurePrivateFolder's work.
std::string ResolveStateDirectory() {
  return XdgDirectory("XDG_STATE_HOME", ".local/state") + "/vordex";
}

}  // namespace storelib
