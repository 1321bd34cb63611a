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

// Makes sure a regular file of this user's that nobody else can read or write exists at
// `path`, creating it (and its directories) with mode 0600 when missing. An existing file
// of another user's, or one open to others, is refused (see CheckPrivateFile).
bool EnsurePrivateFile(const std::string& path, std::string* error);

// Why the open file `fd` (named `path`) must not hold secrets, or true when it is a
// regular file owned by this user that neither group nor others can read or write. The
// reason says what to do (chmod 600 PATH).
bool CheckPrivateFile(int fd, const std::string& path, std::string* error);

// Gives an existing file beside the store (its -wal or -shm) the mode 0600 when it is this
// user's; refuses one of another user's. A missing file is fine.
bool TightenCompanionFile(const std::string& path, std::string* error);

// Makes sure `dir` is a directory of this user's that only this user can enter, creating
// it (and its parents) with mode 0700 when missing. Anything else there is refused.
bool EnsurePrivateFolder(const std::string& dir, std::string* error);

// A private state folder of this user's for stores that have no file beside which to keep
// one: $XDG_STATE_HOME/vordex (default ~/.local/state/vordex).
std::string ResolveStateDirectory();

}  // namespace storelib
