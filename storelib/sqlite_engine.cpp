// The SQLite engine: schema, migration and every storage operation as prepared statements.
// Texts are bound and read as BLOBs, so every byte comes back as it went in.
#include "storelib/sqlite_engine.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <string_view>
#include <thread>
#include <unordered_map>

#include "res/vordex_texts.h"
#include "storelib/location.h"
#include "storelib/transactional_engine.h"

namespace storelib {
namespace {

inline constexpr int kSchemaVersion = 4;
inline constexpr int kApplicationId = 0x56445831;  // identifies our database files
// The write-ahead log is checkpointed, and so synced, once it holds this many bytes,
// whatever the store's page size. Each sent message is moved in a commit of its own: the
// bound limits how many moves an operating-system crash can undo (and so resend; about
// 4 MiB held some 160 moves with 4 KB pages, and holds about 130 with 16 KB pages). Inside a
// group, which files a walk's new mail (still on the server, so fetched again if lost),
// the log may grow further, saving the disk flushes of a long fetch.
inline constexpr int64_t kCheckpointLogBytes = int64_t{4} << 20;
inline constexpr int64_t kGroupCheckpointLogBytes = int64_t{64} << 20;

// Schema version 1, created in one transaction on an empty database.
inline constexpr const char* kSchemaV1[] = {
    "CREATE TABLE principal ("
    " id INTEGER PRIMARY KEY,"
    " kind INTEGER NOT NULL CHECK (kind IN (0, 1)),"
    " name BLOB NOT NULL,"
    " UNIQUE (kind, name))",
    "CREATE TABLE account ("
    " principal_id INTEGER PRIMARY KEY REFERENCES principal(id) ON DELETE CASCADE,"
    " pop_user BLOB NOT NULL DEFAULT x'',"
    " pop_server BLOB NOT NULL DEFAULT x'',"
    " mail_address BLOB NOT NULL DEFAULT x'',"
    " pop_password BLOB)",
    "CREATE TABLE server_settings ("
    " id INTEGER PRIMARY KEY CHECK (id = 1),"
    " pop_host BLOB NOT NULL DEFAULT x'',"
    " smtp_host BLOB NOT NULL DEFAULT x'')",
    "CREATE TABLE user_value ("
    " run_name BLOB NOT NULL,"
    " key BLOB NOT NULL,"
    " value BLOB NOT NULL,"
    " PRIMARY KEY (run_name, key)) WITHOUT ROWID",
    "CREATE TABLE message ("
    " id INTEGER PRIMARY KEY AUTOINCREMENT,"
    " run_name BLOB NOT NULL,"
    " folder BLOB NOT NULL,"
    " subject BLOB NOT NULL,"
    " sender BLOB NOT NULL,"
    " recipients_to BLOB NOT NULL,"
    " recipients_cc BLOB NOT NULL,"
    " recipients_bcc BLOB NOT NULL,"
    " message_id BLOB NOT NULL,"
    " header BLOB NOT NULL,"
    " body BLOB NOT NULL,"
    " date_sec INTEGER NOT NULL, date_min INTEGER NOT NULL, date_hour INTEGER NOT NULL,"
    " date_mday INTEGER NOT NULL, date_mon INTEGER NOT NULL, date_year INTEGER NOT NULL,"
    " date_wday INTEGER NOT NULL, date_yday INTEGER NOT NULL, date_isdst INTEGER NOT NULL,"
    " stored_at INTEGER NOT NULL)",
    "CREATE INDEX message_by_folder ON message (run_name, folder, id)",
    "CREATE INDEX message_by_message_id ON message (run_name, message_id, id)",
    "CREATE TABLE stop_request ("
    " run_name BLOB PRIMARY KEY,"
    " requested_at INTEGER NOT NULL) WITHOUT ROWID",
};

// Version 2: what is kept beside a received message (its header digest and, up to the
// user's limit, its whole source), in a table of its own so the message rows stay as
// they are.
inline constexpr const char* kSchemaV2[] = {
    "CREATE TABLE message_source ("
    " message_id INTEGER PRIMARY KEY REFERENCES message(id) ON DELETE CASCADE,"
    " header_digest BLOB NOT NULL,"
    " source BLOB)",
};

// Version 3: the keys of deleted messages.
inline constexpr const char* kSchemaV3[] = {
    "CREATE TABLE deleted_message ("
    " run_name BLOB NOT NULL,"
    " message_id BLOB NOT NULL,"
    " stored_at INTEGER NOT NULL,"
    " PRIMARY KEY (run_name, message_id)) WITHOUT ROWID",
};

// Version 4: the record of the POP3 server's unique ids.
inline constexpr const char* kSchemaV4[] = {
    "CREATE TABLE server_uid ("
    " run_name BLOB NOT NULL,"
    " uid BLOB NOT NULL,"
    " message_id BLOB NOT NULL,"
    " PRIMARY KEY (run_name, uid)) WITHOUT ROWID",
};

class CSqliteEngine;

// One use of a cached prepared statement: binds in order, steps, and resets on scope exit.
// A statement that did not prepare binds nothing and fails at its step with the reason
// already recorded, so each use is checked once, at the step.
class CStatement {
 public:
  CStatement(CSqliteEngine& engine, sqlite3_stmt* stmt) : m_engine(engine), m_stmt(stmt) {}
  ~CStatement() {
    if (!m_stmt) return;
    sqlite3_reset(m_stmt);
    sqlite3_clear_bindings(m_stmt);
  }
  CStatement(const CStatement&) = delete;
  CStatement& operator=(const CStatement&) = delete;

  CStatement& Bind(std::string_view bytes) {
    // A zero-length BLOB needs a non-null pointer, or SQLite binds NULL instead.
    static const char kEmpty = 0;
    if (m_stmt)
      sqlite3_bind_blob64(m_stmt, ++m_index, bytes.empty() ? &kEmpty : bytes.data(),
                          bytes.size(), SQLITE_TRANSIENT);
    return *this;
  }
  CStatement& Bind(const std::string& bytes) { return Bind(std::string_view(bytes)); }
  // Bytes SQLite reads in place, without a copy of its own: for large values that stay
  // alive and unchanged until this use ends (its bindings are cleared with it).
  CStatement& BindInPlace(const std::optional<std::string>& bytes) {
    if (!bytes) return Bind(bytes);
    static const char kEmpty = 0;
    if (m_stmt)
      sqlite3_bind_blob64(m_stmt, ++m_index, bytes->empty() ? &kEmpty : bytes->data(), bytes->size(),
                          SQLITE_STATIC);
    return *this;
  }
  CStatement& Bind(int64_t value) {
    if (m_stmt) sqlite3_bind_int64(m_stmt, ++m_index, value);
    return *this;
  }
  CStatement& Bind(const std::optional<std::string>& bytes) {
    if (bytes) return Bind(std::string_view(*bytes));
    if (m_stmt) sqlite3_bind_null(m_stmt, ++m_index);
    return *this;
  }

  // Steps a statement that returns no row (or whose rows do not matter).
  bool Run();
  // Steps once: `row` says whether a row came, which the accessors then read.
  bool Row(bool* row);
  // Steps through every row, handing each to `onRow`.
  template <typename OnRow>
  bool Rows(OnRow&& onRow) {
    int rc = SQLITE_ERROR;
    while (m_stmt && (rc = sqlite3_step(m_stmt)) == SQLITE_ROW) onRow(*this);
    return rc == SQLITE_DONE || Failed();
  }

  std::string Bytes(int column) const {
    const void* data = sqlite3_column_blob(m_stmt, column);
    int size = sqlite3_column_bytes(m_stmt, column);
    return data ? std::string(static_cast<const char*>(data), size) : std::string();
  }
  int64_t Int(int column) const { return sqlite3_column_int64(m_stmt, column); }
  bool IsNull(int column) const { return sqlite3_column_type(m_stmt, column) == SQLITE_NULL; }

 private:
  bool Failed();  // records the engine's reason unless the statement never prepared

  CSqliteEngine& m_engine;
  sqlite3_stmt* m_stmt;
  int m_index = 0;
};

class CSqliteEngine final : public CTransactionalEngine {
 public:
  CSqliteEngine(sqlite3* db, std::string path)
      : CTransactionalEngine("store " + path), m_db(db), m_path(std::move(path)) {}
  ~CSqliteEngine() override {
    if (InGroup()) AbortGroup();
    if (m_runLock >= 0) ::close(m_runLock);
    SyncLog();
    for (auto& [sql, stmt] : m_statements) sqlite3_finalize(stmt);
    sqlite3_close_v2(m_db);
  }

  bool Configure(int busyMs);
  bool BeginGroup(GroupMode mode) override;
  bool CommitGroup() override;
  void AbortGroup() override;
  // The end of a run (or of an admin command) is its durability point: the write-ahead
  // log is synced, so what it stored is on disk before any later run acts on it. A
  // checkpoint would not do: another connection's older snapshot can hold it back, and
  // then it syncs nothing.
  void SyncLog() {
    sqlite3_file* log = nullptr;
    if (sqlite3_file_control(m_db, "main", SQLITE_FCNTL_JOURNAL_POINTER, &log) == SQLITE_OK &&
        log != nullptr && log->pMethods != nullptr)
      log->pMethods->xSync(log, SQLITE_SYNC_NORMAL);
  }

  bool Migrate() override;
  bool ReadServers(std::string* popHost, std::string* smtpHost) override;
  bool WriteServers(const std::optional<std::string>& popHost,
                    const std::optional<std::string>& smtpHost) override;
  bool FindPrincipal(const Principal& who, bool* found) override;
  bool AddPrincipal(const Principal& who, bool* added) override;
  bool RemovePrincipal(const Principal& who, bool force, RemoveOutcome* outcome,
                       int64_t* messages) override;
  bool ListPrincipals(std::vector<Principal>* out) override;
  bool ReadAccount(const Principal& who, AccountData* out, bool* found) override;
  bool WriteAccount(const Principal& who, const AccountUpdate& update, bool* found) override;
  bool ReadValue(const std::string& runName, const std::string& key,
                 std::optional<std::string>* value) override;
  bool WriteValue(const std::string& runName, const std::string& key,
                  const std::optional<std::string>& value) override;
  bool SelectMessageIds(const std::string& runName, const std::string* folder,
                        const std::string* messageId, std::vector<int64_t>* ids) override;
  bool ReadMessage(int64_t id, MessageData* out, bool* found) override;
  bool ReadMessagePlace(int64_t id, std::string* folder, int64_t* storedAt, bool* found) override;
  bool AddMessage(const MessageData& message, int64_t* id) override;
  bool ReadHeaderDigest(int64_t id, std::string* digest) override;
  // What is kept beside message `id`, inside the caller's transaction.
  bool AddSource(int64_t id, const MessageData& m);
  bool ReadSource(int64_t id, std::optional<std::string>* source) override;
  bool MoveMessage(int64_t id, const std::string& folder, bool* found) override;
  bool DeleteMessage(int64_t id, bool* found) override;
  bool FindDeletedKey(const std::string& runName, const std::string& messageId, int64_t* storedAt,
                      bool* found) override;
  bool ForgetDeletedKey(const std::string& runName, const std::string& messageId) override;
  bool ReadServerIds(const std::string& runName, std::vector<ServerIdEntry>* out) override;
  bool PutServerId(const std::string& runName, const ServerIdEntry& entry) override;
  bool ForgetServerIds(const std::string& runName, const std::string* uid) override;
  bool RequestStop(const std::string& runName) override;
  bool StopMark(const std::string& runName, int64_t* mark) override;
  bool StopPending(const std::string& runName, int64_t sinceMark, bool* pending) override;
  // An flock on a per-name file in the store's private folder beside it.
  bool LockRun(const std::string& runName, bool* held) override;
  bool IsEmpty(bool* empty) override;
  bool ListValues(std::vector<StoredValue>* out) override;
  bool AllMessageIds(std::vector<int64_t>* ids) override;
  bool CopyMessage(const MessageData& message) override;
  // The store file's name with "-locks": beside it, like its -wal and -shm files.
  std::string PrivateFolder() const override { return m_path + "-locks"; }

 private:
  friend class CStatement;


  // The cached statement for `sql` (a literal: the cache is keyed by its address).
  CStatement Statement(const char* sql) { return CStatement(*this, Prepare(sql)); }
  sqlite3_stmt* Prepare(const char* sql);
  bool Exec(const char* sql) { return Statement(sql).Run(); }
  // A change takes the write lock at once (IMMEDIATE); a snapshot reads one state of the
  // file (a deferred transaction in WAL mode).
  bool RunControl(Control control) override;
  using CTransactionalEngine::Fail;
  bool Fail();  // SQLite's reason
  bool PrincipalId(const Principal& who, int64_t* id);
  bool Changed() const { return sqlite3_changes(m_db) > 0; }

  sqlite3* m_db;
  std::string m_path;
  std::unordered_map<const char*, sqlite3_stmt*> m_statements;  // keyed by the SQL literal
  int m_runLock = -1;              // the run lock's file, held while open
  int m_checkpointPages = 0;       // the log's checkpoint bound, in pages, outside a group
  int m_groupCheckpointPages = 0;  // and inside one
};

bool CStatement::Failed() { return m_stmt ? m_engine.Fail() : false; }

bool CStatement::Run() {
  if (!m_stmt) return false;
  int rc = sqlite3_step(m_stmt);
  return rc == SQLITE_DONE || rc == SQLITE_ROW || Failed();
}

bool CStatement::Row(bool* row) {
  *row = false;
  if (!m_stmt) return false;
  int rc = sqlite3_step(m_stmt);
  *row = rc == SQLITE_ROW;
  return rc == SQLITE_ROW || rc == SQLITE_DONE || Failed();
}

// SQLite's text, with the system's reason when an I/O call failed ("disk I/O error" alone
// does not say that the disk is full).
bool CSqliteEngine::Fail() {
  std::string text = sqlite3_errmsg(m_db);
  const int code = sqlite3_errcode(m_db) & 0xff;
  const int systemError = sqlite3_system_errno(m_db);
  if (systemError != 0 && (code == SQLITE_IOERR || code == SQLITE_CANTOPEN || code == SQLITE_FULL))
    text += std::string(" (") + std::strerror(systemError) + ")";
  return Fail(text);
}

sqlite3_stmt* CSqliteEngine::Prepare(const char* sql) {
  if (auto it = m_statements.find(sql); it != m_statements.end()) return it->second;
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v3(m_db, sql, -1, SQLITE_PREPARE_PERSISTENT, &stmt, nullptr) != SQLITE_OK) {
    Fail();
    return nullptr;
  }
  m_statements.emplace(sql, stmt);
  return stmt;
}


bool CSqliteEngine::RunControl(Control control) {
  switch (control) {
    case Control::kBegin:
      return Exec("BEGIN IMMEDIATE");
    case Control::kBeginSnapshot:
      return Exec("BEGIN DEFERRED");
    case Control::kCommit:
      return Exec("COMMIT");
    case Control::kRollback:
      return Exec("ROLLBACK");
  }
  return false;
}

bool CSqliteEngine::LockRun(const std::string& runName, bool* held) {
  *held = false;
  std::string error;
  const std::string folder = PrivateFolder();
  if (!EnsurePrivateFolder(folder, &error)) return Fail(error);
  char name[32];
  std::snprintf(name, sizeof name, "/run-%016llx.lock",
                static_cast<unsigned long long>(RunLockKey(runName)));
  const std::string path = folder + name;
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return Fail("cannot open the run lock " + path + ": " + std::strerror(errno));
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int why = errno;
    ::close(fd);
    if (why == EWOULDBLOCK) {
      *held = true;
      return true;
    }
    return Fail("cannot take the run lock " + path + ": " + std::strerror(why));
  }
  if (m_runLock >= 0) ::close(m_runLock);
  m_runLock = fd;
  return true;
}

bool CSqliteEngine::IsEmpty(bool* empty) {
  CStatement q = Statement(
      "SELECT NOT (EXISTS (SELECT 1 FROM principal) OR EXISTS (SELECT 1 FROM server_settings)"
      " OR EXISTS (SELECT 1 FROM user_value) OR EXISTS (SELECT 1 FROM message))");
  bool row = false;
  if (!q.Row(&row)) return false;
  *empty = row && q.Int(0) != 0;
  return true;
}

bool CSqliteEngine::ListValues(std::vector<StoredValue>* out) {
  out->clear();
  return Statement("SELECT run_name, key, value FROM user_value ORDER BY run_name, key")
      .Rows([&](CStatement& q) { out->push_back({q.Bytes(0), q.Bytes(1), q.Bytes(2)}); });
}

bool CSqliteEngine::AllMessageIds(std::vector<int64_t>* ids) {
  ids->clear();
  return Statement("SELECT id FROM message ORDER BY id").Rows([&](CStatement& q) {
    ids->push_back(q.Int(0));
  });
}

bool CSqliteEngine::Configure(int busyMs) {
  sqlite3_busy_timeout(m_db, busyMs);
  sqlite3_extended_result_codes(m_db, 1);
  // Reading the schema is the first access to the file: a file that is not a database
  // fails here.
  bool row = false;
  if (!Statement("SELECT count(*) FROM sqlite_master").Row(&row)) return false;
  // The page size of a new store, set before its first page is written; a store that has
  // pages keeps its own. A typical message row (4-8 KB) then lies on one page, not on a
  // leaf and an overflow page: filing a sent message rewrites that one page, where with
  // 4 KB pages it wrote six (the row, a new overflow page, the freed one, the header page,
  // two index pages). Rows of a few KB pack three or more to a page, so the file grows
  // little for it.
  if (!Exec("PRAGMA page_size=16384")) return false;
  // Switching to WAL takes a lock that the busy handler does not wait for in every case:
  // retry for as long as the busy time-out allows.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(busyMs);
  while (!Exec("PRAGMA journal_mode=WAL")) {
    if ((sqlite3_errcode(m_db) & 0xff) != SQLITE_BUSY || std::chrono::steady_clock::now() > deadline)
      return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // WAL with synchronous=NORMAL: the file stays consistent through any crash; only an
  // operating-system crash or power failure can lose commits made since the last
  // checkpoint. No step of a run acts on what that same run stored (a server copy is
  // deleted only once its stored copy is older than the keep period), and every run ends
  // by syncing the log (SyncLog), so at worst such a failure makes the next run fetch a
  // message again or send a just-sent message once more. A sync per commit would cost one
  // disk flush per message (measured: about half the time of a 2,000-message fetch).
  if (!Exec("PRAGMA synchronous=NORMAL") || !Exec("PRAGMA foreign_keys=ON")) return false;
  CStatement size = Statement("PRAGMA page_size");
  if (!size.Row(&row)) return false;
  const int64_t pageSize = row && size.Int(0) > 0 ? size.Int(0) : 4096;
  m_checkpointPages = static_cast<int>(kCheckpointLogBytes / pageSize);
  m_groupCheckpointPages = static_cast<int>(kGroupCheckpointLogBytes / pageSize);
  if (sqlite3_wal_autocheckpoint(m_db, m_checkpointPages) != SQLITE_OK) return Fail();
  return true;
}

// The group's own commit still checkpoints at the group's bound; the next change alone is
// held to the run's again.
bool CSqliteEngine::BeginGroup(GroupMode mode) {
  if (!CTransactionalEngine::BeginGroup(mode)) return false;
  sqlite3_wal_autocheckpoint(m_db, m_groupCheckpointPages);
  return true;
}

bool CSqliteEngine::CommitGroup() {
  const bool committed = CTransactionalEngine::CommitGroup();
  sqlite3_wal_autocheckpoint(m_db, m_checkpointPages);
  return committed;
}

void CSqliteEngine::AbortGroup() {
  CTransactionalEngine::AbortGroup();
  sqlite3_wal_autocheckpoint(m_db, m_checkpointPages);
}

bool CSqliteEngine::Migrate() {
  CTransaction tx(*this);
  if (!tx.Open()) return false;
  int64_t version = 0, appId = 0, objects = 0;
  struct Probe {
    const char* sql;
    int64_t* out;
  };
  for (const Probe& probe : {Probe{"PRAGMA user_version", &version},
                             Probe{"PRAGMA application_id", &appId},
                             Probe{"SELECT count(*) FROM sqlite_master", &objects}}) {
    CStatement q = Statement(probe.sql);
    bool row = false;
    if (!q.Row(&row)) return false;
    if (!row) return Fail(std::string(probe.sql) + " returned nothing");
    *probe.out = q.Int(0);
  }
  if (appId != kApplicationId && (appId != 0 || objects != 0))
    return Fail("the database holds other data and is not a Vordex store");
  if (version > kSchemaVersion)
    return Fail("schema version " + std::to_string(version) + " is newer than this program's (" +
                std::to_string(kSchemaVersion) + ")");
  if (version == kSchemaVersion) return tx.Commit();
  // Each version's step from the one before it; run once each: not worth a place in the
  // statement cache.
  auto step = [this](const auto& statements) {
    for (const char* sql : statements) {
      if (sqlite3_exec(m_db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) return false;
    }
    return true;
  };
  if (version < 1 && !step(kSchemaV1)) return Fail();
  if (version < 2 && !step(kSchemaV2)) return Fail();
  if (version < 3 && !step(kSchemaV3)) return Fail();
  if (version < 4 && !step(kSchemaV4)) return Fail();
  if (!Exec("PRAGMA application_id=1447319601") || !Exec("PRAGMA user_version=4")) return false;
  static_assert(kApplicationId == 1447319601 && kSchemaVersion == 4);
  return tx.Commit();
}

bool CSqliteEngine::ReadServers(std::string* popHost, std::string* smtpHost) {
  CStatement q = Statement("SELECT pop_host, smtp_host FROM server_settings WHERE id = 1");
  bool row = false;
  if (!q.Row(&row)) return false;
  *popHost = row ? q.Bytes(0) : std::string();
  *smtpHost = row ? q.Bytes(1) : std::string();
  return true;
}

bool CSqliteEngine::WriteServers(const std::optional<std::string>& popHost,
                                 const std::optional<std::string>& smtpHost) {
  CTransaction tx(*this);
  if (!tx.Open()) return false;
  if (!Exec("INSERT OR IGNORE INTO server_settings (id) VALUES (1)")) return false;
  if (popHost && !Statement("UPDATE server_settings SET pop_host = ? WHERE id = 1").Bind(*popHost).Run())
    return false;
  if (smtpHost && !Statement("UPDATE server_settings SET smtp_host = ? WHERE id = 1").Bind(*smtpHost).Run())
    return false;
  return tx.Commit();
}

bool CSqliteEngine::PrincipalId(const Principal& who, int64_t* id) {
  CStatement q = Statement("SELECT id FROM principal WHERE kind = ? AND name = ?");
  bool row = false;
  if (!q.Bind(static_cast<int64_t>(who.kind)).Bind(who.name).Row(&row)) return false;
  *id = row ? q.Int(0) : 0;
  return true;
}

bool CSqliteEngine::FindPrincipal(const Principal& who, bool* found) {
  int64_t id = 0;
  if (!PrincipalId(who, &id)) return false;
  *found = id != 0;
  return true;
}

bool CSqliteEngine::AddPrincipal(const Principal& who, bool* added) {
  CTransaction tx(*this);
  if (!tx.Open()) return false;
  if (!Statement("INSERT OR IGNORE INTO principal (kind, name) VALUES (?, ?)")
           .Bind(static_cast<int64_t>(who.kind))
           .Bind(who.name)
           .Run())
    return false;
  *added = Changed();
  return tx.Commit();
}

bool CSqliteEngine::RemovePrincipal(const Principal& who, bool force, RemoveOutcome* outcome,
                                    int64_t* messages) {
  CTransaction tx(*this);
  if (!tx.Open()) return false;
  int64_t id = 0;
  if (!PrincipalId(who, &id)) return false;
  *messages = 0;
  if (id == 0) {
    *outcome = RemoveOutcome::kNotFound;
    return tx.Commit();
  }
  const std::string runName = RunNameOf(who);
  {
    CStatement q = Statement("SELECT count(*) FROM message WHERE run_name = ?");
    bool row = false;
    if (!q.Bind(runName).Row(&row)) return false;
    *messages = row ? q.Int(0) : 0;
  }
  if (*messages > 0 && !force) {
    *outcome = RemoveOutcome::kHasMessages;
    return tx.Commit();
  }
  static constexpr const char* kByRunName[] = {
      "DELETE FROM message WHERE run_name = ?",
      "DELETE FROM user_value WHERE run_name = ?",
      "DELETE FROM stop_request WHERE run_name = ?",
      "DELETE FROM deleted_message WHERE run_name = ?",
      "DELETE FROM server_uid WHERE run_name = ?",
  };
  for (const char* sql : kByRunName)
    if (!Statement(sql).Bind(runName).Run()) return false;
  // The account goes with it (ON DELETE CASCADE).
  if (!Statement("DELETE FROM principal WHERE id = ?").Bind(id).Run()) return false;
  *outcome = RemoveOutcome::kRemoved;
  return tx.Commit();
}

bool CSqliteEngine::ListPrincipals(std::vector<Principal>* out) {
  out->clear();
  return Statement("SELECT kind, name FROM principal ORDER BY kind, name").Rows([&](CStatement& q) {
    out->push_back({q.Int(0) == 1 ? PrincipalKind::kBoard : PrincipalKind::kUser, q.Bytes(1)});
  });
}

bool CSqliteEngine::ReadAccount(const Principal& who, AccountData* out, bool* found) {
  CStatement q = Statement(
      "SELECT a.pop_user, a.pop_server, a.mail_address, a.pop_password, p.id"
      " FROM principal p LEFT JOIN account a ON a.principal_id = p.id"
      " WHERE p.kind = ? AND p.name = ?");
  *out = AccountData{};
  if (!q.Bind(static_cast<int64_t>(who.kind)).Bind(who.name).Row(found)) return false;
  if (!*found) return true;
  out->popUser = q.Bytes(0);
  out->popServer = q.Bytes(1);
  out->mailAddress = q.Bytes(2);
  if (!q.IsNull(3)) out->sealedPassword = q.Bytes(3);
  return true;
}

bool CSqliteEngine::WriteAccount(const Principal& who, const AccountUpdate& update, bool* found) {
  CTransaction tx(*this);
  if (!tx.Open()) return false;
  int64_t id = 0;
  if (!PrincipalId(who, &id)) return false;
  *found = id != 0;
  if (id == 0) return tx.Commit();
  if (!Statement("INSERT OR IGNORE INTO account (principal_id) VALUES (?)").Bind(id).Run())
    return false;
  struct Field {
    const char* sql;
    const std::optional<std::string>& value;
  };
  const Field fields[] = {
      {"UPDATE account SET pop_user = ? WHERE principal_id = ?", update.popUser},
      {"UPDATE account SET pop_server = ? WHERE principal_id = ?", update.popServer},
      {"UPDATE account SET mail_address = ? WHERE principal_id = ?", update.mailAddress},
  };
  for (const Field& field : fields)
    if (field.value && !Statement(field.sql).Bind(*field.value).Bind(id).Run()) return false;
  if (update.sealedPassword &&
      !Statement("UPDATE account SET pop_password = ? WHERE principal_id = ?")
           .Bind(*update.sealedPassword)
           .Bind(id)
           .Run())
    return false;
  return tx.Commit();
}

bool CSqliteEngine::ReadValue(const std::string& runName, const std::string& key,
                              std::optional<std::string>* value) {
  CStatement q = Statement("SELECT value FROM user_value WHERE run_name = ? AND key = ?");
  bool row = false;
  value->reset();
  if (!q.Bind(runName).Bind(key).Row(&row)) return false;
  if (row) *value = q.Bytes(0);
  return true;
}

bool CSqliteEngine::WriteValue(const std::string& runName, const std::string& key,
                               const std::optional<std::string>& value) {
  CTransaction tx(*this);
  if (!tx.Open()) return false;
  CStatement q =
      value ? Statement("INSERT INTO user_value (run_name, key, value) VALUES (?, ?, ?)"
                        " ON CONFLICT (run_name, key) DO UPDATE SET value = excluded.value")
            : Statement("DELETE FROM user_value WHERE run_name = ? AND key = ?");
  q.Bind(runName).Bind(key);
  if (value) q.Bind(*value);
  if (!q.Run()) return false;
  return tx.Commit();
}

bool CSqliteEngine::SelectMessageIds(const std::string& runName, const std::string* folder,
                                     const std::string* messageId, std::vector<int64_t>* ids) {
  CStatement q =
      folder      ? Statement("SELECT id FROM message WHERE run_name = ? AND folder = ? ORDER BY id")
      : messageId ? Statement("SELECT id FROM message WHERE run_name = ? AND message_id = ? ORDER BY id")
                  : Statement("SELECT id FROM message WHERE run_name = ? ORDER BY id");
  q.Bind(runName);
  if (folder)
    q.Bind(*folder);
  else if (messageId)
    q.Bind(*messageId);
  ids->clear();
  return q.Rows([&](CStatement& row) { ids->push_back(row.Int(0)); });
}

bool CSqliteEngine::ReadMessage(int64_t id, MessageData* out, bool* found) {
  CStatement q = Statement(
      "SELECT run_name, folder, subject, sender, recipients_to, recipients_cc, recipients_bcc,"
      " message_id, header, body, date_sec, date_min, date_hour, date_mday, date_mon,"
      " date_year, date_wday, date_yday, date_isdst, stored_at FROM message WHERE id = ?");
  if (!q.Bind(id).Row(found)) return false;
  if (!*found) return true;
  out->id = id;
  int column = 0;
  for (std::string* text : MessageTexts(*out)) *text = q.Bytes(column++);
  for (int32_t* field : MessageDateFields(*out)) *field = static_cast<int32_t>(q.Int(column++));
  out->storedAt = q.Int(column);
  return true;
}

bool CSqliteEngine::ReadMessagePlace(int64_t id, std::string* folder, int64_t* storedAt, bool* found) {
  CStatement q = Statement("SELECT folder, stored_at FROM message WHERE id = ?");
  if (!q.Bind(id).Row(found)) return false;
  if (!*found) return true;
  *folder = q.Bytes(0);
  *storedAt = q.Int(1);
  return true;
}

// Binds the message's columns after its id, in the order of the INSERTs below.
CStatement& BindMessage(CStatement& q, const MessageData& m) {
  for (const std::string* text : MessageTexts(m)) q.Bind(*text);
  for (int32_t field : MessageDateFields(m)) q.Bind(static_cast<int64_t>(field));
  return q.Bind(m.storedAt);
}

bool CSqliteEngine::AddMessage(const MessageData& m, int64_t* id) {
  CTransaction tx(*this);
  if (!tx.Open()) return false;
  CStatement q = Statement(
      "INSERT INTO message (run_name, folder, subject, sender, recipients_to, recipients_cc,"
      " recipients_bcc, message_id, header, body, date_sec, date_min, date_hour, date_mday,"
      " date_mon, date_year, date_wday, date_yday, date_isdst, stored_at)"
      " VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
  if (!BindMessage(q, m).Run()) return false;
  *id = sqlite3_last_insert_rowid(m_db);
  if (!AddSource(*id, m)) return false;
  return tx.Commit();
}

bool CSqliteEngine::AddSource(int64_t id, const MessageData& m) {
  if (m.headerDigest.empty() && !m.source) return true;
  return Statement("INSERT INTO message_source (message_id, header_digest, source) VALUES (?, ?, ?)")
      .Bind(id)
      .Bind(m.headerDigest)
      .BindInPlace(m.source)  // up to the source limit: not copied once more
      .Run();
}

bool CSqliteEngine::ReadHeaderDigest(int64_t id, std::string* digest) {
  CStatement q = Statement("SELECT header_digest FROM message_source WHERE message_id = ?");
  bool row = false;
  if (!q.Bind(id).Row(&row)) return false;
  *digest = row ? q.Bytes(0) : std::string();
  return true;
}

bool CSqliteEngine::ReadSource(int64_t id, std::optional<std::string>* source) {
  CStatement q = Statement("SELECT source FROM message_source WHERE message_id = ?");
  bool row = false;
  if (!q.Bind(id).Row(&row)) return false;
  if (row && !q.IsNull(0)) {
    *source = q.Bytes(0);
  } else {
    source->reset();
  }
  return true;
}

// AUTOINCREMENT keeps its counter at the largest id ever stored, so a copied id is never
// handed out again.
bool CSqliteEngine::CopyMessage(const MessageData& m) {
  CTransaction tx(*this);
  if (!tx.Open()) return false;
  CStatement q = Statement(
      "INSERT INTO message (id, run_name, folder, subject, sender, recipients_to,"
      " recipients_cc, recipients_bcc, message_id, header, body, date_sec, date_min,"
      " date_hour, date_mday, date_mon, date_year, date_wday, date_yday, date_isdst,"
      " stored_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
  q.Bind(m.id);
  if (!BindMessage(q, m).Run()) return false;
  if (!AddSource(m.id, m)) return false;
  return tx.Commit();
}

bool CSqliteEngine::MoveMessage(int64_t id, const std::string& folder, bool* found) {
  CTransaction tx(*this);
  if (!tx.Open()) return false;
  if (!Statement("UPDATE message SET folder = ? WHERE id = ?").Bind(folder).Bind(id).Run())
    return false;
  *found = Changed();
  return tx.Commit();
}

bool CSqliteEngine::DeleteMessage(int64_t id, bool* found) {
  CTransaction tx(*this);
  if (!tx.Open()) return false;
  if (!Statement("INSERT INTO deleted_message (run_name, message_id, stored_at)"
                 " SELECT run_name, message_id, stored_at FROM message"
                 " WHERE id = ? AND length(message_id) > 0 AND folder NOT IN (?, ?)"
                 " ON CONFLICT (run_name, message_id) DO UPDATE SET stored_at = excluded.stored_at")
           .Bind(id)
           .Bind(std::string(res::kFolderOutbox))
           .Bind(std::string(res::kFolderSent))
           .Run())
    return false;
  if (!Statement("DELETE FROM message WHERE id = ?").Bind(id).Run()) return false;
  *found = Changed();
  return tx.Commit();
}

bool CSqliteEngine::FindDeletedKey(const std::string& runName, const std::string& messageId,
                                   int64_t* storedAt, bool* found) {
  CStatement q = Statement("SELECT stored_at FROM deleted_message WHERE run_name = ? AND message_id = ?");
  if (!q.Bind(runName).Bind(messageId).Row(found)) return false;
  if (*found) *storedAt = q.Int(0);
  return true;
}

bool CSqliteEngine::ForgetDeletedKey(const std::string& runName, const std::string& messageId) {
  CTransaction tx(*this);
  if (!tx.Open()) return false;
  if (!Statement("DELETE FROM deleted_message WHERE run_name = ? AND message_id = ?")
           .Bind(runName)
           .Bind(messageId)
           .Run())
    return false;
  return tx.Commit();
}

bool CSqliteEngine::ReadServerIds(const std::string& runName, std::vector<ServerIdEntry>* out) {
  out->clear();
  return Statement("SELECT uid, message_id, EXISTS (SELECT 1 FROM message WHERE message.run_name = server_uid.run_name"
                   " AND message.message_id = server_uid.message_id) FROM server_uid WHERE run_name = ?")
      .Bind(runName)
      .Rows([&](CStatement& q) { out->push_back({q.Bytes(0), q.Bytes(1), q.Int(2) != 0}); });
}

bool CSqliteEngine::PutServerId(const std::string& runName, const ServerIdEntry& entry) {
  CTransaction tx(*this);
  if (!tx.Open()) return false;
  if (!Statement("INSERT INTO server_uid (run_name, uid, message_id) VALUES (?, ?, ?)"
                 " ON CONFLICT (run_name, uid) DO UPDATE SET message_id = excluded.message_id")
           .Bind(runName)
           .Bind(entry.uid)
           .Bind(entry.messageId)
           .Run())
    return false;
  return tx.Commit();
}

bool CSqliteEngine::ForgetServerIds(const std::string& runName, const std::string* uid) {
  CTransaction tx(*this);
  if (!tx.Open()) return false;
  const bool done = uid ? Statement("DELETE FROM server_uid WHERE run_name = ? AND uid = ?").Bind(runName).Bind(*uid).Run()
                        : Statement("DELETE FROM server_uid WHERE run_name = ?").Bind(runName).Run();
  if (!done) return false;
  return tx.Commit();
}

bool CSqliteEngine::RequestStop(const std::string& runName) {
  CTransaction tx(*this);
  if (!tx.Open()) return false;
  // Milliseconds since the epoch, and never less than one more than the mark before, so
  // that every request moves the mark on, whatever the clock does.
  if (!Statement("INSERT INTO stop_request (run_name, requested_at)"
                 " VALUES (?, CAST((julianday('now') - 2440587.5) * 86400000 AS INTEGER))"
                 " ON CONFLICT (run_name) DO UPDATE SET"
                 " requested_at = max(excluded.requested_at, stop_request.requested_at + 1)")
           .Bind(runName)
           .Run())
    return false;
  return tx.Commit();
}

bool CSqliteEngine::StopMark(const std::string& runName, int64_t* mark) {
  CStatement q = Statement("SELECT requested_at FROM stop_request WHERE run_name = ?");
  bool row = false;
  if (!q.Bind(runName).Row(&row)) return false;
  *mark = row ? q.Int(0) : 0;
  return true;
}

bool CSqliteEngine::StopPending(const std::string& runName, int64_t sinceMark, bool* pending) {
  int64_t mark = 0;
  if (!StopMark(runName, &mark)) return false;
  *pending = mark > sinceMark;
  return true;
}

}  // namespace

std::unique_ptr<CStoreEngine> OpenSqliteEngine(const std::string& path, std::string* error) {
  int busyMs = 0;
  if (!StoreBusyTimeoutMs(&busyMs, error)) return nullptr;
  if (!EnsurePrivateFile(path, error) || !TightenCompanionFile(path + "-wal", error) ||
      !TightenCompanionFile(path + "-shm", error)) {
    *error = "cannot open store " + *error;
    return nullptr;
  }
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
    *error = "cannot open store " + path + ": " + (db ? sqlite3_errmsg(db) : "out of memory");
    sqlite3_close_v2(db);
    return nullptr;
  }
  auto engine = std::make_unique<CSqliteEngine>(db, path);
  if (!engine->Configure(busyMs)) {
    *error = "cannot open " + engine->Error();
    return nullptr;
  }
  return engine;
}

}  // namespace storelib
