// The SQLite engine: one database file in WAL mode shared by every run and by vordexctl.
// Prepared statements only; every changing operation is one IMMEDIATE transaction, and
// a busy time-out lets processes for different names wait for each other's short writes.
#pragma once

#include <memory>
#include <string>

#include "storelib/engine.h"

namespace storelib {

// Opens (creating it 0600 when missing) the SQLite database at `path`. Null with `error`
// set when it cannot be opened or is not a database.
std::unique_ptr<CStoreEngine> OpenSqliteEngine(const std::string& path, std::string* error);

}  // namespace storelib
