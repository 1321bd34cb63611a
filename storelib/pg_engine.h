// The PostgreSQL engine: one store on a server that every machine shares. One connection
// per engine, never re-opened: the run's advisory lock lives as long as it does, so a lost
// connection ends the run (the store fails) instead of silently giving the lock up.
// Texts are bytea, passed and read in binary only; each changing operation is one
// transaction; every call to the server is bounded by a deadline.
#pragma once

#include <memory>
#include <string>

#include "storelib/engine.h"

namespace storelib {

// True for the URL schemes this engine serves: postgresql:// and postgres://.
bool IsPgUrl(const std::string& url);

// `url` with any password taken out (the user info's ":password" and a password=
// parameter), for every message and trace line.
std::string UrlWithoutPassword(const std::string& url);

// Connects to the server that `url` names. A URL that holds a password is refused: the
// password belongs in libpq's own places (~/.pgpass, PGPASSFILE, PGPASSWORD). Null with
// `error` set when it cannot connect.
std::unique_ptr<CStoreEngine> OpenPgEngine(const std::string& url, std::string* error);

}  // namespace storelib
