// The store's cost per gateway step against a floor: SQLite used directly, with the same
// file settings (WAL, full sync) and one prepared statement per step. Measures the
// received-message step (Message-Id lookup, then add) and the outbox walk (open a folder
// query, read each message). Prints operations per second for both and the ratio.
// Usage: store_bench [MESSAGES] (default 500).
#include <sqlite3.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>

#include "res/vordex_texts.h"
#include "store/store.h"

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point since) {
  return std::chrono::duration<double>(Clock::now() - since).count();
}

// Both runs take their ids from here, so they look up and insert the same keys. Each i gives a
// different id, so in a fresh file the lookup before an add finds nothing.
std::string MessageId(int i) {
  char id[64];
  std::snprintf(id, sizeof id, "<%d.bench@example.jp>", i);
  return id;
}

// The gateway's store calls for `count` new messages, then a walk over them.
bool RunStore(const std::string& path, int count, double* addSeconds, double* walkSeconds) {
  StoreSetLocation(path.c_str());
  if (!StoreStartup("bench", "Vordex")) {
    std::fprintf(stderr, "store_bench: %s\n", StoreLastError());
    return false;
  }
  auto record = std::make_unique<MessageRecord>();
  // The zeroing also ends the body: the 4000 'b' bytes set below bring no NUL of their own.
  std::memset(record.get(), 0, sizeof *record);
  std::strcpy(record->folder, res::kFolderInbox);
  std::strcpy(record->subject, "\x93\xfa\x96\x7b\x8c\xea subject");
  std::memset(record->body, 'b', 4000);
  auto start = Clock::now();
  for (int i = 0; i < count; ++i) {
    std::string id = MessageId(i);
    char folder[256];
    StoreTm stored{};
    FolderQueryOpen("bench", nullptr, id.c_str(), 0);
    // A hit means the id is already stored, so the run would no longer time new messages and
    // counts as failed.
    if (FolderQueryFind(folder, 0, &stored)) return false;
    FolderQueryClose();
    std::strcpy(record->messageId, id.c_str());
    if (!MessageAdd(record.get())) return false;
  }
  *addSeconds = Seconds(start);
  start = Clock::now();
  FolderQueryOpen("bench", res::kFolderInbox, nullptr, 0);
  int read = 0;
  // The first read that fails ends the walk, whether at the end or on an error; the comparison
  // with count below tells a short walk from a full one.
  for (; FolderQueryRead(record.get(), 0); FolderQueryNext()) ++read;
  FolderQueryClose();
  *walkSeconds = Seconds(start);
  StoreShutdown();
  return read == count;
}

// The floor: one table, the same pragmas, a prepared SELECT and INSERT per message.
bool RunFloor(const std::string& path, int count, double* addSeconds, double* walkSeconds) {
  sqlite3* db = nullptr;
  if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) return false;
  // Only the journal mode is set here; synchronous keeps SQLite's default, normally FULL. The
  // table must exist before the statements below are prepared, since preparing checks them against
  // the schema.
  sqlite3_exec(db,
               "PRAGMA journal_mode=WAL;"
               "CREATE TABLE m (id INTEGER PRIMARY KEY, run BLOB, folder BLOB, mid BLOB, subject BLOB,"
               " body BLOB, stored INTEGER);"
               "CREATE INDEX m_mid ON m (run, mid)",
               nullptr, nullptr, nullptr);
  sqlite3_stmt *find = nullptr, *insert = nullptr, *walk = nullptr;
  sqlite3_prepare_v2(db, "SELECT folder, stored FROM m WHERE run = ? AND mid = ?", -1, &find, nullptr);
  sqlite3_prepare_v2(db, "INSERT INTO m (run, folder, mid, subject, body, stored) VALUES (?, ?, ?, ?, ?, 0)",
                     -1, &insert, nullptr);
  sqlite3_prepare_v2(db, "SELECT folder, mid, subject, body FROM m WHERE run = ? AND folder = ? ORDER BY id",
                     -1, &walk, nullptr);
  const std::string body(4000, 'b');
  auto start = Clock::now();
  for (int i = 0; i < count; ++i) {
    std::string id = MessageId(i);
    // Bound as blobs throughout, because in SQLite a blob never equals a text value. SQLITE_STATIC
    // makes no copy, so id must outlive the step; the next round binds its new id before stepping
    // again.
    sqlite3_bind_blob(find, 1, "bench", 5, SQLITE_STATIC);
    sqlite3_bind_blob(find, 2, id.data(), static_cast<int>(id.size()), SQLITE_STATIC);
    if (sqlite3_step(find) == SQLITE_ROW) return false;
    // A stepped statement must be reset before it can be bound again.
    sqlite3_reset(find);
    sqlite3_bind_blob(insert, 1, "bench", 5, SQLITE_STATIC);
    sqlite3_bind_blob(insert, 2, res::kFolderInbox, static_cast<int>(std::strlen(res::kFolderInbox)),
                      SQLITE_STATIC);
    sqlite3_bind_blob(insert, 3, id.data(), static_cast<int>(id.size()), SQLITE_STATIC);
    sqlite3_bind_blob(insert, 4, "subject", 7, SQLITE_STATIC);
    sqlite3_bind_blob(insert, 5, body.data(), static_cast<int>(body.size()), SQLITE_STATIC);
    // No transaction is open around the loop, so each insert commits by itself and its cost is
    // part of the time.
    if (sqlite3_step(insert) != SQLITE_DONE) return false;
    sqlite3_reset(insert);
  }
  *addSeconds = Seconds(start);
  start = Clock::now();
  sqlite3_bind_blob(walk, 1, "bench", 5, SQLITE_STATIC);
  sqlite3_bind_blob(walk, 2, res::kFolderInbox, static_cast<int>(std::strlen(res::kFolderInbox)),
                    SQLITE_STATIC);
  // Rows are counted without fetching a column, so the floor's walk copies no values out.
  int read = 0;
  while (sqlite3_step(walk) == SQLITE_ROW) ++read;
  *walkSeconds = Seconds(start);
  // Statements go before the connection: sqlite3_close refuses to close while one is still
  // unfinalized.
  sqlite3_finalize(find);
  sqlite3_finalize(insert);
  sqlite3_finalize(walk);
  sqlite3_close(db);
  return read == count;
}

}  // namespace

int main(int argc, char** argv) {
  int count = argc > 1 ? std::atoi(argv[1]) : 500;
  // Text that is no number gives 0 from atoi and ends here too.
  if (count <= 0) {
    std::fprintf(stderr, "usage: store_bench [MESSAGES]\n");
    return 2;
  }
  // mkdtemp replaces the X's in place, so this must be a writable array.
  char pattern[] = "/tmp/vordex-store-bench-XXXXXX";
  if (!mkdtemp(pattern)) return 1;
  const std::string dir = pattern;
  // Set before the store starts; the 1 overrides a value inherited from the caller. The path lies
  // in the temporary directory and is removed with it.
  setenv("VORDEX_STORE_KEY_FILE", (dir + "/key").c_str(), 1);
  double storeAdd = 0, storeWalk = 0, floorAdd = 0, floorWalk = 0;
  bool ok = RunStore(dir + "/store.db", count, &storeAdd, &storeWalk) &&
            RunFloor(dir + "/floor.db", count, &floorAdd, &floorWalk);
  // Removed before the result is checked, so a failed run leaves no files either.
  std::filesystem::remove_all(dir);
  if (!ok) {
    std::fprintf(stderr, "store_bench: a run failed\n");
    return 1;
  }
  std::printf("messages: %d\n", count);
  // The ratio divides times, not rates, so above 1 the store is slower: 500 messages in 0.50 s
  // against 0.25 s print 1000/s, 2000/s and 2.00.
  std::printf("lookup+add  store %9.0f/s  floor (raw SQLite) %9.0f/s  ratio %.2f\n",
              count / storeAdd, count / floorAdd, storeAdd / floorAdd);
  std::printf("outbox walk store %9.0f/s  floor (raw SQLite) %9.0f/s  ratio %.2f\n",
              count / storeWalk, count / floorWalk, storeWalk / floorWalk);
  return 0;
}
