// A whole gateway run seen from outside: a private folder holding a store, the vordex and
// vordexctl binaries run against it with short time-outs, and the store's folders read
// back for the checks that matter after every fault (nothing lost, nothing twice).
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <string>
#include <vector>

#include "storelib/admin.h"
#include "tests/app/process_runner.h"
#include "tests/peer/scripted_peer.h"

namespace e2e {

inline const storelib::Principal kUser{storelib::PrincipalKind::kUser, "taro"};
inline constexpr const char* kSender = "taro@example.jp";
inline constexpr const char* kRecipient = "hanako@example.jp";

// One SMTP session as a well-behaved server serves it, from the greeting to MAIL FROM.
vtest::ScriptedPeer& ServeOpen(vtest::ScriptedPeer& peer);
// The end of a session: QUIT, 221, the client's close.
vtest::ScriptedPeer& ServeQuit(vtest::ScriptedPeer& peer);
// The phase's test session, then the next connection.
vtest::ScriptedPeer& ServeTestSession(vtest::ScriptedPeer& peer);
// One whole message to kRecipient, accepted; then the next connection unless `last`.
vtest::ScriptedPeer& ServeMessage(vtest::ScriptedPeer& peer, bool last);

// Another writer on the store: a child process (this binary again) that holds an IMMEDIATE
// transaction (with one row written in it) for `holdMs`, then rolls back. Returns once the lock is held; the
// child is collected with WaitProcess. -1 when the lock could not be taken.
pid_t HoldStoreWriteLock(const std::string& store, int holdMs);

// The result of PRAGMA integrity_check on the store ("ok" for a sound file; a PostgreSQL
// store is the server's to keep sound, and is "ok").
std::string StoreIntegrity(const std::string& store);
// Moves everything in the store's write-ahead log into the database and empties the log.
bool CheckpointStore(const std::string& store);

// Waits until `peer` has received `text` on connection `index`.
bool WaitReceivedOn(const vtest::ScriptedPeer& peer, size_t index, const std::string& text,
                    int timeoutMs);

class GatewayRun : public ::testing::Test {
 protected:
  // The store engine of the run: "sqlite" (a file in the test's folder) or "postgresql" (a
  // new database on the test process's own server). Set before SetUp.
  std::string m_engine = "sqlite";

  void SetUp() override;
  void TearDown() override;

  // The user taro with his mail address and no POP3 account (the incoming phase then has
  // nothing to do), or with one on `popHost`.
  void AddUser(const std::string& popHost = "");
  void SetSmtpHost(const std::string& host);
  // A message to kRecipient in taro's outbox; the body defaults to "Body of SUBJECT".
  void AddOutbox(const std::string& subject, const std::string& body = "");
  // Subjects of taro's messages in a folder, in the order they were stored.
  std::vector<std::string> Subjects(const char* folder);
  std::vector<std::string> Outbox();
  std::vector<std::string> Sent();

  // The vordex command line for taro: the store, no frontend, no exit delay, and reply
  // time-outs of `timeoutSeconds` (short: a silent server costs little).
  std::vector<std::string> VordexArgs(const std::vector<std::string>& extra = {},
                                      int timeoutSeconds = 2) const;
  // For scripts that pause on purpose: time-outs well beyond their pauses.
  static constexpr int kPatientSeconds = 10;
  ProcessResult RunVordex(const std::vector<std::string>& extra = {}, unsigned timeoutMs = 20000);
  ProcessResult RunVordexctl(const std::vector<std::string>& args);
  // A second run against a well-behaved server: sends what is left in the outbox, each
  // message once, and ends well.
  void ExpectNextRunSendsTheRest();

  std::string m_dir;
  std::string m_store;
  std::vector<std::string> m_env;  // for the children
  storelib::CStoreAdmin m_admin;
};

}  // namespace e2e
