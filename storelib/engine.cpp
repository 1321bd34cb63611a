// Store URLs to engines, and the run name of a principal.
#include "storelib/engine.h"

#include "storelib/run_name.h"
#include "storelib/sqlite_engine.h"

namespace storelib {

std::string RunNameOf(const Principal& principal) { return RunName::Of(principal).Text(); }

std::unique_ptr<CStoreEngine> OpenStoreEngine(const std::string& url, std::string* error) {
  std::string path = url;
  if (url.starts_with("postgresql://") || url.starts_with("postgres://")) {
    *error = "cannot open store " + url + ": PostgreSQL stores are not supported in this build";
    return nullptr;
  }
  if (url.starts_with("sqlite:")) {
    path = url.substr(7);
  } else if (size_t colon = url.find("://"); colon != std::string::npos) {
    *error = "cannot open store " + url + ": unknown kind of store URL '" +
             url.substr(0, colon) + "://' (use a path or sqlite:PATH)";
    return nullptr;
  }
  if (path.empty()) {
    *error = "cannot open store: the store location is empty";
    return nullptr;
  }
  return OpenSqliteEngine(path, error);
}

}  // namespace storelib
