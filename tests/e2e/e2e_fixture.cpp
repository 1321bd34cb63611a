// The whole-run fixture (see e2e_fixture.h).
#include "tests/e2e/e2e_fixture.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include <chrono>
#include <filesystem>
#include <thread>

#include "res/vordex_texts.h"
#include "storelib/pg_engine.h"
#include "tests/store/private_postgres.h"

namespace e2e {

using vtest::ScriptedPeer;

// Scripts the session up to the answered MAIL FROM and returns the same peer, so a caller can
// chain on either a recipient or QUIT.
ScriptedPeer& ServeOpen(ScriptedPeer& peer) {
  return peer.Send("220 ready\r\n").ExpectLine("EHLO 127.0.0.1").Send("250 hi\r\n")
      .ExpectLine(std::string("MAIL FROM:<") + kSender + ">").Send("250 ok\r\n");
}

ScriptedPeer& ServeQuit(ScriptedPeer& peer) {
  return peer.ExpectLine("QUIT").Send("221 bye\r\n").ExpectClientClose();
}

// A session that names the sender and quits without a recipient. The closing Accept means the
// script must go on with another session.
ScriptedPeer& ServeTestSession(ScriptedPeer& peer) { return ServeQuit(ServeOpen(peer)).Accept(); }

// With last false the script already waits for a further connection. Callers that put Accept in
// front of each message pass true.
ScriptedPeer& ServeMessage(ScriptedPeer& peer, bool last) {
  ServeOpen(peer)
      .ExpectLine(std::string("RCPT TO:<") + kRecipient + ">").Send("250 ok\r\n")
      .ExpectLine("DATA").Send("354 go\r\n")
      .ReadUntil("\r\n.\r\n").Send("250 queued\r\n");
  ServeQuit(peer);
  return last ? peer : peer.Accept();
}

namespace {

constexpr const char* kHolderVariable = "VORDEX_E2E_HOLD_LOCK";  // "MS FD STORE"

// The lock holder runs as a fresh exec of this test binary (no threads, nothing inherited
// but the store path and the pipe), before any test starts.
[[maybe_unused]] const bool kHolderRan = [] {
  // Without the variable the initialiser returns false and the tests run as usual. With it, the
  // process ends inside this lambda and never reaches main.
  const char* request = std::getenv(kHolderVariable);
  if (request == nullptr) return false;
  int holdMs = 0, fd = -1, used = 0;
  // The %n conversion is not counted in the result, so 2 means success. It gives the offset of the
  // store path: in "500 7 /tmp/s.db" used becomes 6, and the rest is taken whole, spaces included.
  if (std::sscanf(request, "%d %d %n", &holdMs, &fd, &used) < 2) ::_exit(2);
  sqlite3* db = nullptr;
  char held = 0;
  // BEGIN IMMEDIATE takes the write lock at once instead of at the first write. The inserted row
  // is never committed.
  if (sqlite3_open_v2(request + used, &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK &&
      sqlite3_exec(db,
                   "BEGIN IMMEDIATE; INSERT OR REPLACE INTO user_value (run_name, key, value)"
                   " VALUES (x'686f6c646572', x'6b', x'76')",
                   nullptr, nullptr, nullptr) == SQLITE_OK) {
    held = 1;
  }
  (void)!::write(fd, &held, 1);
  // The byte is written before this sleep, so the parent goes on while the lock is still held, for
  // about holdMs more.
  if (held) ::usleep(static_cast<useconds_t>(holdMs) * 1000);
  sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(db);
  ::_exit(held ? 0 : 1);
}();

}  // namespace

// Returns the holder's pid once it has the lock, or -1 with no holder left running. On success the
// caller has to reap the child.
pid_t HoldStoreWriteLock(const std::string& store, int holdMs) {
  int ready[2];
  if (::pipe2(ready, O_CLOEXEC) != 0) return -1;
  const std::string request = std::string(kHolderVariable) + "=" + std::to_string(holdMs) + " " +
                           std::to_string(ready[1]) + " " + store;
  // Built before the fork, so the child has nothing left to do but keep its descriptor and exec.
  const ExecImage holder("/proc/self/exe", {"lock-holder"}, {request});
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::fcntl(ready[1], F_SETFD, 0);  // the one descriptor the holder keeps
    holder.Exec();
  }
  ::close(ready[1]);
  char held = 0;
  pollfd wait{ready[0], POLLIN, 0};
  // The parent's write end is closed by now, so a holder that dies early ends the poll with a
  // hangup and read returns 0, instead of using up the 10 seconds. A byte of 0 means the lock was
  // not obtained.
  const bool ok = pid > 0 && ::poll(&wait, 1, 10000) == 1 && ::read(ready[0], &held, 1) == 1 && held == 1;
  ::close(ready[0]);
  if (!ok && pid > 0) {
    ::kill(pid, SIGKILL);
    WaitProcess(pid, 5000);
  }
  return ok ? pid : -1;
}

// Only an SQLite file is examined; a PostgreSQL store gives "ok" at once, so tests can expect the
// same text with both engines.
std::string StoreIntegrity(const std::string& store) {
  if (storelib::IsPgUrl(store)) return "ok";
  sqlite3* db = nullptr;
  std::string result = "cannot open";
  if (sqlite3_open_v2(store.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    // integrity_check may return several rows, one per problem; they are joined with newlines. A
    // nonzero return here would abort the query.
    auto collect = [](void* out, int, char** values, char**) {
      auto* text = static_cast<std::string*>(out);
      if (!text->empty()) *text += "\n";
      *text += values[0] ? values[0] : "";
      return 0;
    };
    // Cleared only after a successful open, so "cannot open" remains as the result otherwise.
    result.clear();
    if (sqlite3_exec(db, "PRAGMA integrity_check", collect, &result, nullptr) != SQLITE_OK)
      result = sqlite3_errmsg(db);
  }
  sqlite3_close(db);
  return result;
}

bool CheckpointStore(const std::string& store) {
  sqlite3* db = nullptr;
  // Opened for writing because a checkpoint copies the log's pages into the database file.
  bool ok = sqlite3_open_v2(store.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK &&
            sqlite3_exec(db, "PRAGMA wal_checkpoint(TRUNCATE)", nullptr, nullptr, nullptr) == SQLITE_OK;
  sqlite3_close(db);
  return ok;
}

// Looks every 5 ms, so a timeout of 100 gives 20 looks and a timeout of 0 none. The connection
// count is tested first because the indexed session may not have begun.
bool WaitReceivedOn(const ScriptedPeer& peer, size_t index, const std::string& text, int timeoutMs) {
  for (int waited = 0; waited < timeoutMs; waited += 5) {
    if (peer.Connections() > index && peer.ReceivedOn(index).find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

void GatewayRun::SetUp() {
  // mkdtemp overwrites the X characters in place, so this has to be a writable array.
  char pattern[] = "/tmp/vordex-e2e-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  m_dir = pattern;
  m_store = m_dir + "/store.db";
  // The file path set above is replaced by the URL of a new database of its own.
  if (m_engine == "postgresql") {
    std::string why;
    vtest::PrivatePostgres* server = vtest::PrivatePostgres::Get(&why);
    ASSERT_NE(server, nullptr) << why;
    m_store = server->NewDatabase(&why);
    ASSERT_FALSE(m_store.empty()) << why;
  }
  // Set both in this process, before m_admin opens the store, and in m_env, so the runs are given
  // the same key file.
  const std::string key = m_dir + "/store.key";
  ::setenv("VORDEX_STORE_KEY_FILE", key.c_str(), 1);
  ::unsetenv("VORDEX_STORE");
  m_env = {"VORDEX_RUNTIME_DIR=" + m_dir + "/run", "XDG_DATA_HOME=" + m_dir + "/data",
           "XDG_STATE_HOME=" + m_dir + "/state",
           "VORDEX_STORE_KEY_FILE=" + key, "LC_ALL=C.UTF-8"};
  ASSERT_TRUE(m_admin.Open(m_store)) << m_admin.Error();
}

void GatewayRun::TearDown() {
  // The error_code form keeps a failed removal from throwing out of the teardown.
  std::error_code ec;
  std::filesystem::remove_all(m_dir, ec);
}

void GatewayRun::AddUser(const std::string& popHost) {
  ASSERT_TRUE(m_admin.AddPrincipal(kUser)) << m_admin.Error();
  storelib::AccountChange change;
  change.mailAddress = kSender;
  // An empty host leaves the account with a mail address only and no POP settings.
  if (!popHost.empty()) {
    change.popUser = "taro";
    change.popServer = popHost;
    change.password = "secret";
  }
  ASSERT_TRUE(m_admin.WriteAccount(kUser, change)) << m_admin.Error();
}

void GatewayRun::SetSmtpHost(const std::string& host) {
  ASSERT_TRUE(m_admin.WriteServers(std::nullopt, host)) << m_admin.Error();
}

void GatewayRun::AddOutbox(const std::string& subject, const std::string& body) {
  storelib::MessageDraft draft;
  draft.to = {kRecipient};
  draft.subject = subject;
  // An empty body stands for the default text, so subject "a" gets "Body of a" and a line end.
  draft.body = body.empty() ? "Body of " + subject + "\r\n" : body;
  int64_t id = 0;
  ASSERT_TRUE(m_admin.Compose(kUser, draft, &id)) << m_admin.Error();
}

std::vector<std::string> GatewayRun::Subjects(const char* folder) {
  std::vector<storelib::MessageData> messages;
  const std::string name = folder;
  EXPECT_TRUE(m_admin.ListMessages(kUser, &name, &messages)) << m_admin.Error();
  std::vector<std::string> subjects;
  for (const auto& m : messages) subjects.push_back(m.subject);
  return subjects;
}

std::vector<std::string> GatewayRun::Outbox() { return Subjects(res::kFolderOutbox); }
std::vector<std::string> GatewayRun::Sent() { return Subjects(res::kFolderSent); }

std::vector<std::string> GatewayRun::VordexArgs(const std::vector<std::string>& extra,
                                                int timeoutSeconds) const {
  const std::string timeout = std::to_string(timeoutSeconds);
  std::vector<std::string> args = {VordexBinary(),    "--store",   m_store, "--ui",
                                   "none",            "--exit-delay", "0",  "--login-timeout",
                                   timeout,           "--command-timeout", timeout};
  // Extra options go after the fixed ones and before the user name, which stays last.
  args.insert(args.end(), extra.begin(), extra.end());
  args.push_back("taro");
  return args;
}

ProcessResult GatewayRun::RunVordex(const std::vector<std::string>& extra, unsigned timeoutMs) {
  return RunProcess(VordexArgs(extra), m_env, timeoutMs);
}

ProcessResult GatewayRun::RunVordexctl(const std::vector<std::string>& args) {
  // Two levels up from the binary, then into tools: /b/app/vordex leads to /b/tools/vordexctl.
  std::vector<std::string> argv = {std::filesystem::path(VordexBinary()).parent_path().parent_path() /
                                       "tools" / "vordexctl",
                                   "--store", m_store};
  argv.insert(argv.end(), args.begin(), args.end());
  return RunProcess(argv, m_env, 10000);
}

void GatewayRun::ExpectNextRunSendsTheRest() {
  const std::vector<std::string> before = Outbox();
  const std::vector<std::string> sentBefore = Sent();
  ScriptedPeer peer;
  ServeQuit(ServeOpen(peer));
  // Accept comes before each message, so an empty outbox leaves no connection awaited. Two
  // messages left make three connections with the opening session.
  for (size_t i = 0; i < before.size(); ++i) ServeMessage(peer.Accept(), true);
  peer.Start();
  SetSmtpHost(peer.HostWithPort());
  const ProcessResult r = RunVordex();
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(peer.Finish()) << peer.FailureText();
  EXPECT_EQ(peer.Connections(), 1 + before.size()) << "one session per message left, no more";
  EXPECT_TRUE(Outbox().empty());
  // Order counts: what was sent earlier comes first, then the former outbox in its own order, so a
  // message filed twice or out of turn fails the comparison.
  std::vector<std::string> want = sentBefore;
  want.insert(want.end(), before.begin(), before.end());
  EXPECT_EQ(Sent(), want) << "each message filed once";
  EXPECT_EQ(StoreIntegrity(m_store), "ok");
}

}  // namespace e2e
