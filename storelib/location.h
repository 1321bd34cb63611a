// Where the store and its key live, and how their files come into being: the location
// rules and private (0600 file, 0700 directory) creation. Failures come back as a text.
#pragma once

#include <string>

namespace storelib {

// The store URL to use: `explicitUrl` when not empty, else VORDEX_STORE, else
// $XDG_DATA_HOME/vordex/store.db (default ~/.local/share/vordex/store.db).
std::string ResolveStoreUrl(const std::string& explicitUrl);

// The key file: VORDEX_STORE_KEY_FILE, else $XDG_CONFIG_HOME/vordex/store.key (default
// ~/.config/vordex/store.key).
std::string ResolveKeyPath();

// Creates the missing directories above `path` with mode 0700. False: `error` says why.
bool MakeParentDirectories(const std::string& path, std::string* error);

// Makes sure a regular file exists at `path`, creating it (and its directories) with mode
// 0600 when missing; an existing file keeps its mode.
bool EnsurePrivateFile(const std::string& path, std::string* error);

}  // namespace storelib
