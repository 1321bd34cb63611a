// The caption registry: a top-level window's caption is claimed, across the processes of
// one OS user, by an flock() on a lock file named after a hash of the caption, held for as
// long as the window carries that caption. The kernel drops the lock with its process, so
// nothing goes stale; lock files are never removed (removing one would let two processes
// lock different files under one name).
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>

#include "toolkit/toolkit.h"
#include "toolkit/toolkit_state.h"

namespace tk {
namespace {

// FindWindow's answer for a caption held by another process: never a local handle.
constexpr HWND kForeignWindow = 0xFFFFFFFFu;

struct Claim {
  int fd = -1;
  HWND owner = 0;  // 0: reserved by FindWindow, not yet taken by a window
};

std::map<CString, Claim>& Claims() {
  static detail::Immortal<std::map<CString, Claim>> claims;
  return claims.get();
}

std::string g_lastError;
std::string g_fallbackDir;

enum class LockResult { Taken, HeldElsewhere, Failed };

std::string LockFileName(const CString& caption) {
  uint64_t h = 0xcbf29ce484222325ull;  // FNV-1a, 64 bits
  for (unsigned char c : caption) {
    h ^= c;
    h *= 0x100000001b3ull;
  }
  char name[32];
  std::snprintf(name, sizeof name, "%016llx.lock", static_cast<unsigned long long>(h));
  return name;
}

// The directory must be ours alone: created 0700, and refused when it is a link, someone
// else's, or open to others (a directory planted in /tmp by another user).
bool EnsurePrivateDir(const std::string& dir) {
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    g_lastError = "cannot create " + dir + ": " + std::strerror(errno);
    return false;
  }
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() ||
      (st.st_mode & 077) != 0) {
    g_lastError = dir + " is not a private directory of this user";
    return false;
  }
  return true;
}

LockResult TryLock(const CString& caption, int* fdOut) {
  const std::string dir = CaptionRegistryDir();
  if (!EnsurePrivateDir(dir)) return LockResult::Failed;
  const std::string path = dir + "/" + LockFileName(caption);
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    g_lastError = "cannot open " + path + ": " + std::strerror(errno);
    return LockResult::Failed;
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int err = errno;
    ::close(fd);
    if (err == EWOULDBLOCK) return LockResult::HeldElsewhere;
    g_lastError = "cannot lock " + path + ": " + std::strerror(err);
    return LockResult::Failed;
  }
  // The caption inside tells a person which name the lock stands for.
  if (::ftruncate(fd, 0) == 0) {
    [[maybe_unused]] ssize_t n = ::write(fd, caption.data(), caption.size());
  }
  *fdOut = fd;
  return LockResult::Taken;
}

}  // namespace

std::string CaptionRegistryDir() {
  if (const char* dir = std::getenv("VORDEX_RUNTIME_DIR"); dir != nullptr && *dir != '\0') return dir;
  if (const char* xdg = std::getenv("XDG_RUNTIME_DIR"); xdg != nullptr && *xdg == '/')
    return std::string(xdg) + "/vordex";
  if (!g_fallbackDir.empty()) return g_fallbackDir;
  return "/tmp/vordex-" + std::to_string(::geteuid());
}

void SetCaptionRegistryFallbackDir(const std::string& dir) { g_fallbackDir = dir; }

const std::string& CaptionRegistryError() { return g_lastError; }

HWND FindWindow(const char* /*className*/, const char* caption) {
  if (caption == nullptr) return 0;
  const CString text(caption);
  if (HWND local = detail::FindLocalTopLevel(text); local != 0) return local;
  auto& claims = Claims();
  if (claims.contains(text)) return 0;  // reserved by this process already
  g_lastError.clear();
  int fd = -1;
  switch (TryLock(text, &fd)) {
    case LockResult::Taken:
      claims[text] = {fd, 0};
      return 0;
    case LockResult::HeldElsewhere:
      return kForeignWindow;
    case LockResult::Failed:
      return 0;
  }
  return 0;
}

namespace detail {

bool ClaimCaption(HWND hwnd, const CString& caption) {
  auto& claims = Claims();
  if (auto it = claims.find(caption); it != claims.end()) {
    if (it->second.owner != 0 && it->second.owner != hwnd) return false;  // another window of ours
    it->second.owner = hwnd;
    return true;
  }
  int fd = -1;
  if (TryLock(caption, &fd) != LockResult::Taken) return false;
  claims[caption] = {fd, hwnd};
  return true;
}

void ReleaseCaption(HWND hwnd) {
  auto& claims = Claims();
  for (auto it = claims.begin(); it != claims.end(); ++it) {
    if (it->second.owner != hwnd) continue;
    // Another window of ours with the same caption keeps the caption held.
    for (const auto& [other, wnd] : GetState().windows) {
      if (other != hwnd && wnd->GetParent() == nullptr && wnd->GetWindowText() == it->first) {
        it->second.owner = other;
        return;
      }
    }
    ::close(it->second.fd);
    claims.erase(it);
    return;
  }
}

}  // namespace detail
}  // namespace tk
