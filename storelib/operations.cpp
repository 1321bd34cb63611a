// The store operations the gateway calls, over one process-wide session: the open engine,
// the run name, the opened user, the folder query's snapshot and the last error.
// Single-threaded like the gateway. The in-process stop request is the toolkit's.
#include <cstring>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "res/vordex_texts.h"
#include "store/store.h"
#include "storelib/calendar.h"
#include "storelib/engine.h"
#include "storelib/location.h"
#include "storelib/secret_box.h"
#include "storelib/sjis_text.h"
#include "storelib/tls_settings.h"
#include "text/store_tm.h"
#include "toolkit/stop_request.h"

namespace {

using storelib::Principal;
using storelib::PrincipalKind;

// A snapshot of message ids taken when the query opened, walked by position.
struct FolderQuery {
  // Filled once by FolderQueryOpen and not edited afterwards, so it can name messages that have
  // since been deleted; the code that reads through it has to cope with such ids.
  std::vector<int64_t> ids;
  // Runs from 0 to ids.size(); at ids.size() the query is still open but has no current message.
  size_t position = 0;
};

struct StoreSession {
  // Null unless StoreStartup went through to its end. Ready() tests this, and the operations call
  // the engine only after that test.
  std::unique_ptr<storelib::CStoreEngine> engine;
  std::string runName;
  std::optional<Principal> openUser;
  std::optional<FolderQuery> query;
  // Backs the pointer UserValueGet returns, which therefore holds until the next value is found or
  // the session is closed.
  std::string valueBuffer;
  std::string location;  // StoreSetLocation's URL
  int64_t stopMark = 0;  // the run name's stop mark when the run started
  std::string lockFolder;
  bool runHeldElsewhere = false;  // why the last StoreStartup failed
  std::string lastError;
};

StoreSession& Session() {
  static StoreSession session;
  return session;
}

// The 0 serves both as an operation's failure result and, converted to false, as that of the bool
// helpers. A later success does not clear the text, so StoreLastError tells something only right
// after a failure.
int Fail(const std::string& text) {
  Session().lastError = text;
  return 0;
}

// Needs an open engine in the session. StoreStartup cannot use it for its own steps, because its
// engine is still a local variable there.
int FailEngine() { return Fail(Session().engine->Error()); }

bool Ready() {
  if (Session().engine) return true;
  Fail("the store is not open (StoreStartup has not succeeded)");
  return false;
}

// Moves the query to the first message of its snapshot, from its position on, that still
// exists, reading each with `read(id, &found)` (an engine read). False when none is left,
// or (with StoreLastError) on a failure.
template <typename Read>
bool ReadCurrent(Read&& read) {
  StoreSession& s = Session();
  if (!s.query) return false;
  // The loop moves the query's own position, so a later MessageMove or MessageDelete addresses the
  // message just read. With ids 5, 7, 9 and position 0, if 5 and 7 are gone, it stops at position
  // 2 on id 9. A failed read leaves the position on the id that failed.
  for (; s.query->position < s.query->ids.size(); ++s.query->position) {
    bool found = false;
    if (!read(s.query->ids[s.query->position], &found)) return FailEngine();
    if (found) return true;
  }
  return false;
}

bool CurrentMessage(storelib::MessageData* message) {
  return ReadCurrent([&](int64_t id, bool* found) { return Session().engine->ReadMessage(id, message, found); });
}

// The current message's folder and stored time alone.
bool CurrentMessagePlace(std::string* folder, int64_t* storedAt) {
  return ReadCurrent(
      [&](int64_t id, bool* found) { return Session().engine->ReadMessagePlace(id, folder, storedAt, found); });
}

// The id of the query's current message for MessageMove/MessageDelete (message = -1).
bool CurrentMessageId(int message, int64_t* id) {
  // Takes the id at the position without asking the store whether the message still exists;
  // MoveMessage and DeleteMessage report that through their found flag.
  StoreSession& s = Session();
  if (message != -1) return Fail("only the current message (-1) can be addressed");
  if (!s.query || s.query->position >= s.query->ids.size())
    return Fail("the folder query has no current message");
  *id = s.query->ids[s.query->position];
  return true;
}

// Ends the run's state and closes the engine; the stop flag is left alone.
void CloseSession() {
  // The location, the last error and runHeldElsewhere are kept: the location must survive into the
  // next StoreStartup, and the other two explain a start that failed.
  StoreSession& s = Session();
  s.query.reset();
  s.openUser.reset();
  s.valueBuffer.clear();
  s.runName.clear();
  s.stopMark = 0;
  s.lockFolder.clear();
  s.engine.reset();  // rolls an open group back and lets the run lock go
}

}  // namespace

int StoreStartup(const char* commandLine, const char* /*appName*/) {
  StoreSession& s = Session();
  // Closing comes first so that a second start under the same name does not meet the lock its own
  // earlier engine holds. It also means that a failed start leaves no store open.
  CloseSession();
  s.lastError.clear();
  s.runHeldElsewhere = false;
  std::string error;
  // The engine stays local until the last step, so an early return destroys it and Ready() keeps
  // answering false. Its error text is copied by Fail before that happens.
  auto engine = storelib::OpenStoreEngine(storelib::ResolveStoreUrl(s.location), &error);
  if (!engine) return Fail(error);
  if (!engine->Migrate()) return Fail(engine->Error());
  // A null command line counts as an empty run name. Such a run takes no lock and can read, but
  // AddMessage refuses to store for it.
  const std::string runName = commandLine ? commandLine : "";
  if (!storelib::EnsurePrivateFolder(engine->PrivateFolder(), &error)) return Fail(error);
  // One run per name on this store, whatever the environment of the processes: the lock
  // is the store's own (the caption lock stays for the user's session).
  if (!runName.empty()) {
    bool held = false;
    if (!engine->LockRun(runName, &held)) return Fail(engine->Error());
    if (held) {
      s.runHeldElsewhere = true;
      return Fail("another run of this name holds the store's lock for it");
    }
  }
  // A stop request stops the run it was made for, not every later one: only requests made
  // from now on count.
  if (!engine->StopMark(runName, &s.stopMark)) return Fail(engine->Error());
  s.runName = runName;
  // Must come before the move below, which leaves the local engine pointer null.
  s.lockFolder = engine->PrivateFolder();
  s.engine = std::move(engine);
  return 1;
}

void StoreShutdown() {
  CloseSession();
  tk::ClearStopRequest();  // a stop request ends with the run it was made for
}

int StoreStopRequested() {
  // The in-process request is looked at first and counts even when no store is open; the store is
  // asked only when there is none.
  if (tk::StopRequested()) return 1;
  StoreSession& s = Session();
  if (!s.engine) return 0;
  bool pending = false;
  // A failed lookup also returns 0, the same as no request, and differs only in the text it leaves
  // in StoreLastError.
  if (!s.engine->StopPending(s.runName, s.stopMark, &pending)) return FailEngine();
  return pending ? 1 : 0;
}

void StoreRequestStop() { tk::RequestStop(); }

int StoreRunHeldElsewhere() { return Session().runHeldElsewhere ? 1 : 0; }

const char* StoreLockFolder() { return Session().lockFolder.c_str(); }

// A group that is begun but not committed is rolled back when CloseSession destroys the engine.
int StoreGroupBegin() {
  if (!Ready()) return 0;
  return Session().engine->BeginGroup(storelib::GroupMode::kChanges) ? 1 : FailEngine();
}

int StoreGroupCommit() {
  if (!Ready()) return 0;
  return Session().engine->CommitGroup() ? 1 : FailEngine();
}

// Acquires nothing and only reports whether the store is open, which is why SettingsEnd has
// nothing to release.
int SettingsBegin() { return Ready() ? 1 : 0; }

int SettingsReadServers(ServerSettings* settings) {
  if (!settings) return Fail("no settings record");
  // Cleared before the store is asked, so a failure leaves empty host names rather than the
  // caller's old bytes.
  std::memset(settings, 0, sizeof *settings);
  if (!Ready()) return 0;
  std::string pop, smtp;
  if (!Session().engine->ReadServers(&pop, &smtp)) return FailEngine();
  storelib::WriteField(settings->popHost, pop);
  storelib::WriteField(settings->smtpHost, smtp);
  return 1;
}

void SettingsEnd() {}

int SettingsReadTls(const char* runName, RunTlsSettings* settings) {
  if (!settings) return Fail("no settings record");
  *settings = RunTlsSettings{};
  if (!Ready()) return 0;
  if (!runName) return Fail("no run name");
  storelib::TlsValues servers, account;
  // Two sets are read, the one under the servers' run name and the run's own, and ResolveTlsValues
  // merges them into the values used.
  if (!storelib::ReadTlsValues(*Session().engine, storelib::kServersRunName, &servers) ||
      !storelib::ReadTlsValues(*Session().engine, runName, &account))
    return FailEngine();
  const storelib::TlsValues used = storelib::ResolveTlsValues(account, servers);
  // popTls and smtpTls are dereferenced without a test, so ResolveTlsValues has to return both
  // set; the other values may be absent and then become empty text.
  settings->popTls = *used.popTls;
  settings->popCaFile = used.popCaFile.value_or("");
  settings->smtpTls = *used.smtpTls;
  settings->smtpCaFile = used.smtpCaFile.value_or("");
  settings->smtpUser = used.smtpUser.value_or("");
  if (used.smtpPassword) {
    // One byte more than kSecretMax for the NUL: a password of 255 bytes still fits, one of 256 is
    // refused by OpenPassword.
    char opened[storelib::kSecretMax + 1];
    std::string why;
    // The result is tested only after the copy and the wipe, so the plaintext leaves the stack on
    // both paths. On failure OpenPassword has left an empty string, so that is what the record
    // gets.
    const bool ok = storelib::OpenPassword(*used.smtpPassword, opened, sizeof opened, &why);
    settings->smtpPassword = opened;
    // A plain memset of an array that is about to go out of scope may be optimised away;
    // explicit_bzero is not.
    explicit_bzero(opened, sizeof opened);
    if (!ok) return Fail("the SMTP password cannot be opened: " + why);
  }
  return 1;
}

int UserOpen(int /*reserved*/, const char* name, const char* kind) {
  StoreSession& s = Session();
  // The earlier user is dropped before anything can fail, so after a failed open UserAccountGet
  // reports that no user is open instead of serving the previous one.
  s.openUser.reset();
  if (!Ready()) return 0;
  if (!name || !*name) return Fail("no user name");
  Principal who{PrincipalKind::kUser, name};
  // A null or empty kind means an ordinary user; any other text must equal kBoardKind exactly.
  if (kind && *kind) {
    if (std::strcmp(kind, res::kBoardKind) != 0) return Fail("unknown kind of user");
    who.kind = PrincipalKind::kBoard;
  }
  bool found = false;
  if (!s.engine->FindPrincipal(who, &found)) return FailEngine();
  if (!found)
    return Fail(std::string(who.kind == PrincipalKind::kBoard ? "no board " : "no user ") + name);
  s.openUser = who;
  return 1;
}

int UserAccountGet(int /*reserved*/, MailAccount* account) {
  StoreSession& s = Session();
  if (!account) return Fail("no account record");
  std::memset(account, 0, sizeof *account);
  if (!Ready()) return 0;
  if (!s.openUser) return Fail("no user is open");
  storelib::AccountData data;
  bool found = false;
  // The account is read afresh at each call, so a user deleted since UserOpen shows up here as not
  // found.
  if (!s.engine->ReadAccount(*s.openUser, &data, &found)) return FailEngine();
  if (!found) return Fail("the open user no longer exists");
  if (data.sealedPassword) {
    std::string error;
    // Decrypted straight into the caller's record, which avoids a second plaintext copy that would
    // need wiping.
    if (!storelib::OpenPassword(*data.sealedPassword, account->popPassword,
                                sizeof account->popPassword, &error)) {
      std::memset(account, 0, sizeof *account);
      return Fail(error);
    }
  }
  storelib::WriteField(account->popUser, data.popUser);
  storelib::WriteField(account->popServer, data.popServer);
  storelib::WriteField(account->mailAddress, data.mailAddress);
  return 1;
}

void UserClose() { Session().openUser.reset(); }

// Null can mean a missing argument, an absent value or a failure. Only a closed store and a failed
// read set StoreLastError; the other cases leave an older text standing.
const char* UserValueGet(const char* runName, const char* key) {
  StoreSession& s = Session();
  if (!Ready() || !runName || !key) return nullptr;
  std::optional<std::string> value;
  if (!s.engine->ReadValue(runName, key, &value)) {
    FailEngine();
    return nullptr;
  }
  if (!value) return nullptr;
  s.valueBuffer = *value;
  return s.valueBuffer.c_str();
}

int UserValueSetInt(const char* runName, const char* key, int value) {
  if (!Ready()) return 0;
  if (!runName || !key) return Fail("no run name or key");
  if (!Session().engine->WriteValue(runName, key, std::to_string(value))) return FailEngine();
  return 1;
}

int UserValueSetText(const char* runName, const char* key, const char* text) {
  if (!Ready()) return 0;
  if (!runName || !key) return Fail("no run name or key");
  // Null text is passed on as no value, while "" stays a value of its own.
  const std::optional<std::string> value = text ? std::optional<std::string>(text) : std::nullopt;
  if (!Session().engine->WriteValue(runName, key, value)) return FailEngine();
  return 1;
}

int FolderQueryOpen(const char* runName, const char* folder, const char* messageId,
                    int /*reserved*/) {
  StoreSession& s = Session();
  // Dropped before the checks, so a failed open leaves no query and later reads cannot walk the
  // old snapshot.
  s.query.reset();
  if (!Ready()) return 0;
  if (!runName) return Fail("no run name");
  std::string folderText = folder ? folder : "";
  std::string idText = messageId ? messageId : "";
  FolderQuery query;
  // A folder or Message-Id that was not given goes to the engine as a null pointer, which keeps it
  // distinct from one given as empty text.
  if (!s.engine->SelectMessageIds(runName, folder ? &folderText : nullptr,
                                  messageId ? &idText : nullptr, &query.ids))
    return FailEngine();
  s.query = std::move(query);
  return 1;
}

int FolderQueryRead(MessageRecord* record, int /*reserved*/) {
  if (!record) return Fail("no message record");
  if (!Ready()) return 0;
  storelib::MessageData m;
  // Reading does not step past the message: a second read returns the same one until
  // FolderQueryNext is called. The end of the snapshot also gives 0, but without setting an error.
  if (!CurrentMessage(&m)) return 0;
  // Each text field is written whole (its text, then zeros); only the rest is zeroed here,
  // so the 140 KB record is filled once rather than twice.
  std::memset(record->libraryOwn0, 0, sizeof record->libraryOwn0);
  std::memset(record->libraryOwn1, 0, sizeof record->libraryOwn1);
  storelib::WriteField(record->folder, m.folder);
  storelib::WriteField(record->subject, m.subject);
  storelib::WriteField(record->from, m.from);
  record->date = m.date;
  storelib::WriteField(record->to, m.to);
  storelib::WriteField(record->cc, m.cc);
  storelib::WriteField(record->bcc, m.bcc);
  storelib::WriteField(record->messageId, m.messageId);
  storelib::WriteField(record->header, m.header);
  storelib::WriteField(record->body, m.body);
  return 1;
}

void FolderQueryNext() {
  StoreSession& s = Session();
  // The bound keeps the position at ids.size(), so extra calls at the end change nothing.
  if (s.query && s.query->position < s.query->ids.size()) ++s.query->position;
}

int FolderQueryFind(char* folderOut, int /*reserved*/, StoreTm* storedOut) {
  if (folderOut) folderOut[0] = '\0';
  if (!Ready()) return 0;
  std::string folder;
  int64_t storedAt = 0;
  if (!CurrentMessagePlace(&folder, &storedAt)) return 0;
  // The caller's buffer must hold 256 bytes however short the name is, because WriteField fills
  // the rest of the room with zeros.
  if (folderOut) storelib::WriteField(folderOut, 256, folder);
  if (storedOut) *storedOut = text::LocalStoreTm(storedAt);
  return 1;
}

void FolderQueryClose() { Session().query.reset(); }

namespace {

// Shared by both ways of adding. The caller presets in `m` what the record does not carry, the
// digest and the source, and the rest is filled in here from the record and the session.
int AddMessage(const MessageRecord* record, storelib::MessageData&& m) {
  StoreSession& s = Session();
  if (!record) return Fail("no message record");
  if (!Ready()) return 0;
  if (s.runName.empty()) return Fail("no run name to store the message under");
  m.runName = s.runName;
  m.folder = storelib::ReadField(record->folder);
  if (m.folder.empty()) return Fail("the message names no folder");
  m.subject = storelib::ReadField(record->subject);
  m.from = storelib::ReadField(record->from);
  m.date = record->date;
  m.to = storelib::ReadField(record->to);
  m.cc = storelib::ReadField(record->cc);
  m.bcc = storelib::ReadField(record->bcc);
  m.messageId = storelib::ReadField(record->messageId);
  m.header = storelib::ReadField(record->header);
  m.body = storelib::ReadField(record->body);
  // The time of storing, in seconds since the epoch, as opposed to the date the record brings;
  // FolderQueryFind turns it into local time.
  m.storedAt = static_cast<int64_t>(std::time(nullptr));
  int64_t id = 0;
  if (!s.engine->AddMessage(m, &id)) return FailEngine();
  return 1;
}

}  // namespace

int MessageAdd(const MessageRecord* record) { return AddMessage(record, storelib::MessageData{}); }

int MessageAddReceived(const MessageRecord* record, const char* headerDigest, const char* source,
                       size_t sourceLength) {
  storelib::MessageData m;
  m.headerDigest = headerDigest ? headerDigest : "";
  // Built from pointer and length, so NUL bytes inside the source are kept. A null source leaves
  // the optional empty, which differs from a source of length 0.
  if (source) m.source.emplace(source, sourceLength);
  return AddMessage(record, std::move(m));
}

int FolderQueryDigest(char* out, int size) {
  if (out && size > 0) out[0] = '\0';
  if (!Ready()) return 0;
  int64_t id = 0;
  if (!CurrentMessageId(-1, &id)) return 0;
  std::string digest;
  if (!Session().engine->ReadHeaderDigest(id, &digest)) return FailEngine();
  if (out && size > 0) storelib::WriteField(out, static_cast<size_t>(size), digest);
  return 1;
}

int MessageMove(int message, const char* folder) {
  if (!Ready()) return 0;
  if (!folder || !*folder) return Fail("no folder to move the message to");
  // Too long a name is refused rather than cut, since reading it back into a record would shorten
  // it to a different folder. The test is >= because the field also needs its NUL.
  if (std::strlen(folder) >= sizeof MessageRecord::folder) return Fail("folder name too long");
  int64_t id = 0;
  if (!CurrentMessageId(message, &id)) return 0;
  bool found = false;
  if (!Session().engine->MoveMessage(id, folder, &found)) return FailEngine();
  return found ? 1 : Fail("the current message is no longer in the store");
}

int MessageDelete(int message) {
  if (!Ready()) return 0;
  int64_t id = 0;
  if (!CurrentMessageId(message, &id)) return 0;
  bool found = false;
  // Neither the snapshot nor the position changes. With ids 5, 7, 9 at position 0, after deleting
  // 5 a FolderQueryRead moves on to 7 by itself; a FolderQueryNext made after that read would go
  // to 9.
  if (!Session().engine->DeleteMessage(id, &found)) return FailEngine();
  return found ? 1 : Fail("the current message is no longer in the store");
}

int DeletedKeyFind(const char* runName, const char* messageId, StoreTm* storedOut) {
  if (!Ready()) return -1;
  // Fail returns 0, which here means not found, so 1 is subtracted to give -1 for an error.
  if (!runName || !messageId) return Fail("no run name or Message-Id") - 1;
  int64_t storedAt = 0;
  bool found = false;
  if (!Session().engine->FindDeletedKey(runName, messageId, &storedAt, &found)) return FailEngine() - 1;
  if (found && storedOut) *storedOut = text::LocalStoreTm(storedAt);
  return found ? 1 : 0;
}

int DeletedKeyForget(const char* runName, const char* messageId) {
  if (!Ready()) return 0;
  if (!runName || !messageId) return Fail("no run name or Message-Id");
  if (!Session().engine->ForgetDeletedKey(runName, messageId)) return FailEngine();
  return 1;
}

int ServerIdsRead(const char* runName, std::vector<StoreServerId>* out) {
  if (!Ready()) return 0;
  if (!runName || !out) return Fail("no run name or record");
  std::vector<storelib::ServerIdEntry> entries;
  if (!Session().engine->ReadServerIds(runName, &entries)) return FailEngine();
  // The caller's list is replaced only once the read has succeeded; on failure it keeps its old
  // contents.
  out->clear();
  out->reserve(entries.size());
  for (storelib::ServerIdEntry& entry : entries)
    out->push_back({std::move(entry.uid), std::move(entry.messageId), entry.stored});
  return 1;
}

int ServerIdPut(const char* runName, const char* uid, const char* messageId) {
  if (!Ready()) return 0;
  // An empty Message-Id is accepted, an empty uid is not.
  if (!runName || !uid || !*uid || !messageId) return Fail("no run name, uid or Message-Id");
  if (!Session().engine->PutServerId(runName, {uid, messageId})) return FailEngine();
  return 1;
}

int ServerIdForget(const char* runName, const char* uid) {
  if (!Ready()) return 0;
  if (!runName) return Fail("no run name");
  const std::string one = uid ? uid : "";
  // A null uid is handed on as null, not as empty text, so the engine can tell the two apart.
  if (!Session().engine->ForgetServerIds(runName, uid ? &one : nullptr)) return FailEngine();
  return 1;
}

const char* StoreLastError() { return Session().lastError.c_str(); }

// Takes effect at the next StoreStartup; an engine that is already open keeps its store.
void StoreSetLocation(const char* url) { Session().location = url ? url : ""; }

const char* StoreLocation() {
  // Static so that the returned pointer outlives the call; the next call overwrites it.
  static std::string resolved;
  resolved = storelib::ResolveStoreUrl(Session().location);
  return resolved.c_str();
}
