// The SQLite engine: one database file in WAL mode shared by every run and by vordexctl.
// Prepared statements only; every changing operation is one IMMEDIATE transaction, and
// a busy time-out lets processes for different names wait for each other's short writes.
#pragma once

#include <memory>
#include <string>

#include "storelib/engine.h"

namespace storelib {

inline constexpr int kSqliteBusyTimeoutMs = 30000;

inline constexpr const char* kBusyTimeoutVariable = "VORDEX_STORE_BUSY_TIMEOUT";

// How long a store operation waits for another process's write to end before it fails:
// VORDEX_STORE_BUSY_TIMEOUT (milliseconds, a positive integer) when set, else
// kSqliteBusyTimeoutMs. False, with `error` set, for a value that is not such a number.
bool SqliteBusyTimeoutMs(int* ms, std::string* error);

// Opens (creating it 0600 when missing) the SQLite database at `path`. Null with `error`
// set when it cannot be opened or is not a database.
std::unique_ptr<CStoreEngine> OpenSqliteEngine(const std::string& path, std::string* error);

}  // namespace storelib
