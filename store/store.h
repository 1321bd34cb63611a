// The store operations the gateway calls: users and boards, accounts, server settings,
// per-user values, folder queries and messages. Texts are NUL-terminated Shift_JIS.
//
// Error vocabulary: operations that can fail return 1 on success and 0 on failure; the
// reason of the last failure is StoreLastError() (a one-line text, empty when none).
// Operations whose result is "none" in the gateway's use still return 1/0 so that the
// callers that care (a message that could not be stored) can tell.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "store/records.h"

// First call of a run: opens (creating or migrating) the store named by the location rules
// (StoreSetLocation, else VORDEX_STORE, else $XDG_DATA_HOME/vordex/store.db) for run name
// `commandLine`. 1: open, 0: see StoreLastError(). Signals are the caller's: the gateway
// turns SIGINT/SIGTERM into the process's stop request (toolkit/stop_request.h).
int StoreStartup(const char* commandLine, const char* appName);
// Last call: closes the store. Harmless when not open.
void StoreShutdown();
// Nonzero once a stop was requested: the process's stop request (SIGINT/SIGTERM,
// StoreRequestStop()), or `vordexctl stop NAME` for this run's name.
int StoreStopRequested();

int SettingsBegin();
int SettingsReadServers(ServerSettings* settings);
void SettingsEnd();

// TLS and the SMTP submission log-in that run name `runName` uses: the account's own
// settings where it has them, else the servers'. Modes are "off", "starttls" or
// "implicit" ("off" when set nowhere); a CA file "" means the system store; smtpUser ""
// means no log-in. The password is opened from its sealed form; the caller wipes it.
struct RunTlsSettings {
  std::string popTls, popCaFile, smtpTls, smtpCaFile, smtpUser, smtpPassword;
};
int SettingsReadTls(const char* runName, RunTlsSettings* settings);

// Opens user `name`, or board `name` when kind is "掲示板" (Shift_JIS), for the account.
int UserOpen(int reserved, const char* name, const char* kind);
// Fills the opened user's account; the password is decrypted into popPassword only.
int UserAccountGet(int reserved, MailAccount* account);
void UserClose();

// Per-run-name values ("Mail\LastCount", ...). Get: decimal text valid until the next
// UserValueGet, or null when unset.
const char* UserValueGet(const char* runName, const char* key);
int UserValueSetInt(const char* runName, const char* key, int value);
// Sets the value to `text` as it is (bytes), or removes the key when text is null.
int UserValueSetText(const char* runName, const char* key, const char* text);

// Opens a snapshot query over the run name's messages: by folder, or by Message-Id when
// folder is null (all of them when both are null), in the order they were stored. A new
// open ends any earlier query.
int FolderQueryOpen(const char* runName, const char* folder, const char* messageId, int reserved);
// Copies the current message into the record (every field it stores). 0: none left.
int FolderQueryRead(MessageRecord* record, int reserved);
void FolderQueryNext();
// Nonzero when the query has a current message: its folder name (at most 255 bytes and
// NUL) and the date it entered the store (local time) are returned.
int FolderQueryFind(char* folderOut, int reserved, StoreTm* storedOut);
void FolderQueryClose();  // harmless with no open query

// Stores a new message in the record's folder under the run name given to StoreStartup;
// the moment it is stored becomes its stored date. A field without a NUL in its room is cut
// to fit on a character boundary.
int MessageAdd(const MessageRecord* record);
// MessageAdd for a received message, keeping beside it (in a table of the store's own) the
// digest of its header and, when `source` is not null, the whole message as received
// (`sourceLength` bytes, NUL bytes included). One transaction: all of it or nothing.
int MessageAddReceived(const MessageRecord* record, const char* headerDigest, const char* source,
                       size_t sourceLength);
// The header digest kept with the query's current message, into `out` (room `size`);
// empty when none was kept. 0: no current message, or a failure.
int FolderQueryDigest(char* out, int size);
// Act on the query's current message (message = -1; other values fail).
int MessageMove(int message, const char* folder);
int MessageDelete(int message);
// A message deleted from the store leaves its key (run name and Message-Id) and the date
// it entered the store. Find: 1 and the stored date (local time) when there is such a key,
// 0 when there is none, -1 on failure (StoreLastError). Forget: 1 done (also when there
// was none), 0 on failure.
int DeletedKeyFind(const char* runName, const char* messageId, StoreTm* storedOut);
int DeletedKeyForget(const char* runName, const char* messageId);

// The record of the POP3 server's unique ids (UIDL) for run name `runName`: for each
// message seen on the server, its uid and the key it was stored or found under. Losing it
// costs only speed. Read: every entry, in no set order, each saying whether a message of
// the run name is stored under its key (one query for a whole walk). Put: adds the uid or
// gives it a new key. Forget: drops one uid (none such is no failure), or every one when
// uid is null. 1 done, 0 on failure (StoreLastError). Inside a group they join its
// transaction.
struct StoreServerId {
  std::string uid;
  std::string messageId;
  bool stored = false;  // read only
};
int ServerIdsRead(const char* runName, std::vector<StoreServerId>* out);
int ServerIdPut(const char* runName, const char* uid, const char* messageId);
int ServerIdForget(const char* runName, const char* uid);

// Calendar day number of the tm's date: a later day gives a larger number.
int StoreDayNumber(const StoreTm* when);
// Copies at most `limit` bytes of src and a NUL into dst, never cutting a double-byte
// character in half.
void StoreCopyText(char* dst, const char* src, int limit);

// --- The store's own additions: errors, location, stop requests ---
const char* StoreLastError();
// Store location for this process (a path, sqlite:PATH); null or empty: the default rules.
void StoreSetLocation(const char* url);
// Where the store is, as the location rules resolve it (for messages).
const char* StoreLocation();
// Makes the process's stop request (tk::RequestStop).
void StoreRequestStop();
// Nonzero when the last StoreStartup failed because another run of the same name holds the
// store's lock for it (on this machine or another one sharing the store).
int StoreRunHeldElsewhere();
// A private (0700) folder of this user's that belongs to the open store, for the run's
// other locks; empty when the store is not open.
const char* StoreLockFolder();

// Grouped changes: from StoreGroupBegin to StoreGroupCommit every MessageAdd (and every
// other change) of the run joins one transaction, so a batch of new messages costs one
// commit. Every other guarantee holds: a crash or a failure loses the open group only
// (nothing of it is kept), never an earlier one. A failed change inside the group rolls
// the group back and ends it; StoreGroupCommit then returns 0 with that reason.
// StoreGroupCommit with no group open returns 0; StoreShutdown rolls an open group back.
int StoreGroupBegin();
int StoreGroupCommit();
