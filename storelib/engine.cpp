// Store URLs to engines, and what every engine shares: the run name of a principal, the
// busy time-out and the key of the run lock.
#include "storelib/engine.h"

#include <sodium.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

#include "storelib/pg_engine.h"
#include "storelib/run_name.h"
#include "storelib/sqlite_engine.h"

namespace storelib {

std::string RunNameOf(const Principal& principal) { return RunName::Of(principal).Text(); }

bool StoreBusyTimeoutMs(int* ms, std::string* error) {
  *ms = kStoreBusyTimeoutMs;
  const char* text = std::getenv(kBusyTimeoutVariable);
  if (text == nullptr || *text == '\0') return true;
  char* end = nullptr;
  errno = 0;
  const long value = std::strtol(text, &end, 10);
  if (errno != 0 || *end != '\0' || value <= 0 || value > INT_MAX) {
    *error = std::string(kBusyTimeoutVariable) + " must be a positive number of milliseconds, not '" +
             text + "'";
    return false;
  }
  *ms = static_cast<int>(value);
  return true;
}

int64_t RunLockKey(const std::string& runName) {
  static constexpr char kPrefix[] = "vordex run lock\n";
  // Safe to call again; the hash needs nothing that a failed start leaves out.
  [[maybe_unused]] const int started = sodium_init();
  const std::string input = kPrefix + runName;
  unsigned char hash[crypto_generichash_BYTES_MIN];
  crypto_generichash(hash, sizeof hash, reinterpret_cast<const unsigned char*>(input.data()),
                     input.size(), nullptr, 0);
  uint64_t key = 0;
  for (int i = 0; i < 8; ++i) key = (key << 8) | hash[i];
  return static_cast<int64_t>(key);
}

std::unique_ptr<CStoreEngine> OpenStoreEngine(const std::string& url, std::string* error) {
  if (IsPgUrl(url)) return OpenPgEngine(url, error);
  std::string path = url;
  if (url.starts_with("sqlite:")) {
    path = url.substr(7);
  } else if (size_t colon = url.find("://"); colon != std::string::npos) {
    *error = "cannot open store " + UrlWithoutPassword(url) + ": unknown kind of store URL '" +
             url.substr(0, colon) + "://' (use a path, sqlite:PATH or postgresql://...)";
    return nullptr;
  }
  if (path.empty()) {
    *error = "cannot open store: the store location is empty";
    return nullptr;
  }
  return OpenSqliteEngine(path, error);
}

}  // namespace storelib
