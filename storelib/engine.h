// The storage engine behind the store operations and the admin API: one small interface
// over byte strings and message ids, so that another database is one more implementation.
//
// Every operation returns true on success; on false, Error() holds a one-line reason and
// the out-parameters are unspecified. Each changing operation is one transaction: it is
// wholly done or not at all. Texts are opaque bytes, stored and returned unchanged.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "store/records.h"

namespace storelib {

enum class PrincipalKind { kUser = 0, kBoard = 1 };

// A user or a board. A user "x" and a board "x" are different principals.
struct Principal {
  PrincipalKind kind = PrincipalKind::kUser;
  std::string name;  // Shift_JIS, without the board prefix
  bool operator==(const Principal&) const = default;
};

// The run name under which the gateway keys values and messages: the name for a user,
// "\Board\" + name for a board.
std::string RunNameOf(const Principal& principal);

struct AccountData {
  std::string popUser;
  std::string popServer;
  std::string mailAddress;
  std::optional<std::string> sealedPassword;  // encrypted; unset: no password stored
};

// Fields left unset are kept as stored.
struct AccountUpdate {
  std::optional<std::string> popUser;
  std::optional<std::string> popServer;
  std::optional<std::string> mailAddress;
  std::optional<std::optional<std::string>> sealedPassword;  // inner unset: clear it
};

struct MessageData {
  int64_t id = 0;
  std::string runName;
  std::string folder;
  std::string subject;
  std::string from;
  std::string to;
  std::string cc;
  std::string bcc;
  std::string messageId;
  std::string header;
  std::string body;
  StoreTm date{};
  int64_t storedAt = 0;  // when it entered the store: seconds since the epoch
  // Received mail only, kept beside the record in a table of the store's own (AddMessage
  // writes them; ReadMessage leaves them empty: see ReadHeaderDigest and ReadSource).
  std::string headerDigest;           // digest of the header, trace fields aside
  std::optional<std::string> source;  // the whole message as received, when kept
};

// A message's texts and its date's fields, each in one fixed order: the order of the
// columns after the id in both engines' statements.
inline std::array<std::string*, 10> MessageTexts(MessageData& m) {
  return {&m.runName, &m.folder, &m.subject, &m.from, &m.to, &m.cc, &m.bcc, &m.messageId,
          &m.header, &m.body};
}
inline std::array<const std::string*, 10> MessageTexts(const MessageData& m) {
  return {&m.runName, &m.folder, &m.subject, &m.from, &m.to, &m.cc, &m.bcc, &m.messageId,
          &m.header, &m.body};
}
inline std::array<int32_t*, 9> MessageDateFields(MessageData& m) {
  return {&m.date.tm_sec,  &m.date.tm_min,  &m.date.tm_hour, &m.date.tm_mday, &m.date.tm_mon,
          &m.date.tm_year, &m.date.tm_wday, &m.date.tm_yday, &m.date.tm_isdst};
}
inline std::array<int32_t, 9> MessageDateFields(const MessageData& m) {
  return {m.date.tm_sec,  m.date.tm_min,  m.date.tm_hour, m.date.tm_mday, m.date.tm_mon,
          m.date.tm_year, m.date.tm_wday, m.date.tm_yday, m.date.tm_isdst};
}

// One message of a run name's POP3 mailbox as the record of server ids holds it: its
// unique id (UIDL) and the key it was stored or found under.
struct ServerIdEntry {
  std::string uid;
  std::string messageId;
  // ReadServerIds: a message of the run name is stored under the key (PutServerId ignores it).
  bool stored = false;
  bool operator==(const ServerIdEntry&) const = default;
};

enum class RemoveOutcome { kRemoved, kNotFound, kHasMessages };

struct StoredValue {
  std::string runName;
  std::string key;
  std::string value;
};

// What a group of operations is for: changes made together (one transaction that writes),
// or reads that all see one state of the store (a read-only snapshot).
enum class GroupMode { kChanges, kSnapshot };

class CStoreEngine {
 public:
  virtual ~CStoreEngine() = default;

  // Creates the schema in an empty store, or migrates an older one to the current version.
  virtual bool Migrate() = 0;

  virtual bool ReadServers(std::string* popHost, std::string* smtpHost) = 0;
  virtual bool WriteServers(const std::optional<std::string>& popHost,
                            const std::optional<std::string>& smtpHost) = 0;

  virtual bool FindPrincipal(const Principal& who, bool* found) = 0;
  virtual bool AddPrincipal(const Principal& who, bool* added) = 0;  // added false: exists
  // Removes the principal with its account, values, stop request and (with force) its
  // messages; without force a principal that still has messages stays.
  virtual bool RemovePrincipal(const Principal& who, bool force, RemoveOutcome* outcome,
                               int64_t* messages) = 0;
  virtual bool ListPrincipals(std::vector<Principal>* out) = 0;

  virtual bool ReadAccount(const Principal& who, AccountData* out, bool* found) = 0;
  // The principal must exist; found says whether it did.
  virtual bool WriteAccount(const Principal& who, const AccountUpdate& update, bool* found) = 0;

  virtual bool ReadValue(const std::string& runName, const std::string& key,
                         std::optional<std::string>* value) = 0;
  // An unset value removes the key.
  virtual bool WriteValue(const std::string& runName, const std::string& key,
                          const std::optional<std::string>& value) = 0;

  // Ids of the run name's messages in the order they were stored: those in `folder`, or
  // with `messageId` when folder is null, or all of them when both are null.
  virtual bool SelectMessageIds(const std::string& runName, const std::string* folder,
                                const std::string* messageId, std::vector<int64_t>* ids) = 0;
  virtual bool ReadMessage(int64_t id, MessageData* out, bool* found) = 0;
  // Only the folder of message `id` and when it entered the store (seconds since the
  // epoch), none of its texts: the look-up that a walk makes for every message it meets.
  virtual bool ReadMessagePlace(int64_t id, std::string* folder, int64_t* storedAt, bool* found) = 0;
  virtual bool AddMessage(const MessageData& message, int64_t* id) = 0;
  // What was kept beside a received message: empty digest and no source when nothing was
  // (or the message is gone).
  virtual bool ReadHeaderDigest(int64_t id, std::string* digest) = 0;
  virtual bool ReadSource(int64_t id, std::optional<std::string>* source) = 0;
  virtual bool MoveMessage(int64_t id, const std::string& folder, bool* found) = 0;
  // Deleting a message that has a Message-Id keeps its key (run name, Message-Id) and the
  // time it entered the store as a deleted key, so that the gateway knows the message was
  // taken while its server copy stays. A message of the outbox or the sent folder (never
  // received) leaves none.
  virtual bool DeleteMessage(int64_t id, bool* found) = 0;
  // The deleted key's stored time (seconds since the epoch), found false when there is none.
  virtual bool FindDeletedKey(const std::string& runName, const std::string& messageId,
                              int64_t* storedAt, bool* found) = 0;
  // Drops a deleted key (its server copy is gone); no such key is no failure.
  virtual bool ForgetDeletedKey(const std::string& runName, const std::string& messageId) = 0;

  // The record of a run name's server ids, which spares a walk the header of every
  // message it has seen before. Read: every entry, in no set order, each with whether a
  // message is stored under its key (from the index alone). Put: adds the uid or
  // gives it a new key. Forget: drops one uid (no such uid is no failure), or with a null
  // uid the whole record.
  virtual bool ReadServerIds(const std::string& runName, std::vector<ServerIdEntry>* out) = 0;
  virtual bool PutServerId(const std::string& runName, const ServerIdEntry& entry) = 0;
  virtual bool ForgetServerIds(const std::string& runName, const std::string* uid) = 0;

  // Stop requests move a per-run-name mark forward. A run takes the mark when it starts
  // and is asked to stop once the mark has moved past it: a request reaches the run it
  // was made for, and no later one, without anyone having to clear it (a second start of
  // the name, which ends at once, cannot lose it).
  virtual bool RequestStop(const std::string& runName) = 0;
  virtual bool StopMark(const std::string& runName, int64_t* mark) = 0;  // 0: none yet
  virtual bool StopPending(const std::string& runName, int64_t sinceMark, bool* pending) = 0;

  // A group: from BeginGroup to CommitGroup every operation joins one transaction instead
  // of its own, so a batch of changes costs one commit. A failed operation inside the group
  // rolls the whole group back and ends it (its reason stays in Error(), and CommitGroup then
  // fails too); AbortGroup, or the engine closing, rolls back an open group. Groups do not
  // nest.
  virtual bool BeginGroup(GroupMode mode) = 0;
  virtual bool CommitGroup() = 0;
  virtual void AbortGroup() = 0;
  virtual bool InGroup() const = 0;

  // Takes the store's lock for one run of `runName`, held until the engine closes, so two
  // runs of one name on one store never both serve, wherever they run. `held` true: another
  // run holds it, and nothing was taken.
  virtual bool LockRun(const std::string& runName, bool* held) = 0;

  // For copying a whole store: whether it holds anything at all (principals, settings,
  // values or messages); every value; every message id in the order they were stored; and
  // a message added under its own id (the store's id counter then stays above it).
  virtual bool IsEmpty(bool* empty) = 0;
  virtual bool ListValues(std::vector<StoredValue>* out) = 0;
  virtual bool AllMessageIds(std::vector<int64_t>* ids) = 0;
  virtual bool CopyMessage(const MessageData& message) = 0;

  // A private (0700) folder that belongs to this store, for the run's other lock files.
  virtual std::string PrivateFolder() const = 0;

  virtual const std::string& Error() const = 0;
};

inline constexpr int kStoreBusyTimeoutMs = 30000;
inline constexpr const char* kBusyTimeoutVariable = "VORDEX_STORE_BUSY_TIMEOUT";

// How long a store operation waits for another process's lock to go before it fails:
// VORDEX_STORE_BUSY_TIMEOUT (milliseconds, a positive integer) when set, else
// kStoreBusyTimeoutMs. False, with `error` set, for a value that is not such a number.
bool StoreBusyTimeoutMs(int* ms, std::string* error);

// The 64-bit key of the store's lock for one run of `runName`: a generic hash of a fixed
// prefix and the name's bytes, so that any bytes serve (Shift_JIS in a UTF8 database).
int64_t RunLockKey(const std::string& runName);

// Opens the engine that a store URL names: a path or sqlite:PATH (the file and its missing
// directories are created, 0600 in 0700), or postgresql://... / postgres://... (a server).
// Null with `error` set when it cannot be opened; the schema is not touched (Migrate does
// that). No message shows a password.
std::unique_ptr<CStoreEngine> OpenStoreEngine(const std::string& url, std::string* error);

}  // namespace storelib
