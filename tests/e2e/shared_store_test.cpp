// Whole runs on a store that several processes (or machines) share: one run per name
// whatever each process's runtime folder, many names at once against a real SMTP server,
// and, for PostgreSQL, a lost server connection, a lock held past the busy time-out and
// vordexctl copy between the engines, byte for byte.
#include <libpq-fe.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>
#include <utility>

#include "res/vordex_texts.h"
#include "storelib/engine.h"
#include "storelib/pg_engine.h"
#include "tests/e2e/e2e_fixture.h"
#include "tests/store/private_postgres.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;
using vtest::ScriptedPeer;

// True once some process holds a run lock of the store, seen from outside without taking
// it (a probe that took it, even for a moment, could make the run it waits for end with
// 4): the flock table of the kernel for SQLite, pg_locks for PostgreSQL.
bool RunLockHeld(const std::string& store) {
  // The answer is about the whole store and not about one name, so it tells the caller what it
  // needs only while a single run has been started.
  if (storelib::IsPgUrl(store)) {
    PGconn* conn = PQconnectdb(store.c_str());
    // pg_locks lists the locks of the whole server, so the query narrows them to the connected
    // database; a run on another database must not count.
    PGresult* result = PQexec(conn,
                              "SELECT count(*) FROM pg_locks WHERE locktype = 'advisory' AND granted"
                              " AND database = (SELECT oid FROM pg_database"
                              " WHERE datname = current_database())");
    // The status is checked first because a failed connection or query has no row to read. Such a
    // failure counts as "not held", and a caller that polls asks again.
    const bool held = PQresultStatus(result) == PGRES_TUPLES_OK && std::atoi(PQgetvalue(result, 0, 0)) > 0;
    PQclear(result);
    PQfinish(conn);
    return held;
  }
  std::error_code ec;
  // The lock table is read once, before the folder is walked, so every file is compared with the
  // same snapshot. A lock taken later shows up at the next poll.
  std::ifstream locksFile("/proc/locks");
  const std::string locks((std::istreambuf_iterator<char>(locksFile)), {});
  // With the error code a folder that does not exist yet yields no entries instead of an
  // exception, so the answer is false until a run has created it.
  for (const auto& entry : fs::directory_iterator(store + "-locks", ec)) {
    if (!entry.path().filename().string().starts_with("run-")) continue;
    struct stat st {};
    if (::stat(entry.path().c_str(), &st) != 0) continue;
    // The kernel writes a locked file as major:minor:inode followed by a space. The colon and the
    // space make the whole inode match: 123 gives ":123 ", which is not found in "08:01:4123 ".
    if (locks.find(":" + std::to_string(st.st_ino) + " ") != std::string::npos) return true;
  }
  return false;
}

// The condition is tried before the clock is looked at, so it runs at least once even with a
// time-out of 0, and once more after the last sleep. The time-out does not interrupt a slow
// condition. The steady clock keeps a change of the system time from shortening or stretching the
// wait.
bool WaitFor(const std::function<bool()>& condition, int timeoutMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// Runs the same tests once for each engine. The parameter is the engine's name as the base fixture
// takes it.
class SharedStoreRun : public GatewayRun, public ::testing::WithParamInterface<std::string> {
 protected:
  void SetUp() override {
    // Set before the base set-up runs, so that the set-up already finds the engine this test asks
    // for.
    m_engine = GetParam();
    GatewayRun::SetUp();
  }
  // The vordex command line for `name` with its own exit delay.
  std::vector<std::string> Args(const std::string& name, int exitDelayMs) const {
    // The store is named on the command line, so processes with different environments still meet
    // in the same one. A long exit delay keeps a run with nothing to send alive, and its name
    // taken.
    return {VordexBinary(), "--store", m_store, "--ui", "none", "--exit-delay",
            std::to_string(exitDelayMs), name};
  }
  // The environment of a second machine (or a cron job beside a systemd timer): a runtime
  // folder of its own, so only the store can tell the two runs apart.
  std::vector<std::string> OtherMachine(const std::string& folder) const {
    // A copy is extended, so one test can build several machines without their folders piling up
    // in m_env.
    std::vector<std::string> env = m_env;
    env.push_back("VORDEX_RUNTIME_DIR=" + m_dir + "/" + folder);
    return env;
  }
};

TEST_P(SharedStoreRun, OneNameServesOnceWhateverTheRuntimeFolder) {
  ASSERT_TRUE(m_admin.AddPrincipal(kUser)) << m_admin.Error();  // no account: nothing to do
  // The delay of 20000 ms holds the name while the next two runs come and go; with 0 this run
  // could be over before the second one starts.
  const pid_t first = StartProcess(Args("taro", 20000), OtherMachine("run-a"));
  ASSERT_GT(first, 0);
  // StartProcess does not wait for the lock. Without this pause the second run could win the name,
  // and the first would be the one to end with 4.
  ASSERT_TRUE(WaitFor([&] { return RunLockHeld(m_store); }, 10000));

  const ProcessResult second = RunProcess(Args("taro", 0), OtherMachine("run-b"), 20000);
  EXPECT_EQ(second.status, 4);
  EXPECT_EQ(second.err, "vordex: another instance serves taro\n");
  // This run shares the folder run-b with the refused one and starts while taro is still held, so
  // its success shows that the lock is for a name and not for the store.
  const ProcessResult other = RunProcess(Args("hanako", 0), OtherMachine("run-b"), 20000);
  EXPECT_EQ(other.status, 0) << other.err;

  // A run killed outright lets the name go with its process (or its connection).
  ASSERT_EQ(::kill(first, SIGKILL), 0);
  // Until the killed process is gone its descriptors, and a lock on them, may still be open, so
  // the next run must not start earlier.
  WaitProcess(first, 10000);
  const ProcessResult next = RunProcess(Args("taro", 0), OtherMachine("run-b"), 20000);
  EXPECT_EQ(next.status, 0) << next.err;
}

TEST_P(SharedStoreRun, EightNamesOnEightProcessesAtOnceEachSendTheirOwn) {
  constexpr int kNames = 8, kEach = 3;
  const std::string sink = m_dir + "/sink";
  const int port = vtest::FreeLoopbackPort();
  const std::string script = std::string(VORDEX_SOURCE_DIR_DEFAULT) + "/tests/servers/smtp_sink";
  ASSERT_EQ(RunProcess({script, "start", std::to_string(port), sink}).status, 0);
  // The destructor stops the sink on every way out of the test, including the early return of a
  // failed ASSERT. It is declared after the start has succeeded, so it stops only a sink that
  // runs.
  struct StopSink {
    std::string script, folder;
    ~StopSink() { RunProcess({script, "stop", folder}); }
  } stopSink{script, sink};
  SetSmtpHost("127.0.0.1:" + std::to_string(port));
  for (int n = 0; n < kNames; ++n) {
    const storelib::Principal who{storelib::PrincipalKind::kUser, "user" + std::to_string(n)};
    ASSERT_TRUE(m_admin.AddPrincipal(who)) << m_admin.Error();
    storelib::AccountChange change;
    change.mailAddress = who.name + "@example.jp";
    ASSERT_TRUE(m_admin.WriteAccount(who, change)) << m_admin.Error();
    for (int i = 0; i < kEach; ++i) {
      storelib::MessageDraft draft;
      draft.to = {kRecipient};
      // The subject carries the name and a counter, for example "user3 1", so each of the 24
      // messages is distinct.
      draft.subject = who.name + " " + std::to_string(i);
      draft.body = "body\r\n";
      int64_t id = 0;
      ASSERT_TRUE(m_admin.Compose(who, draft, &id)) << m_admin.Error();
    }
  }
  std::vector<pid_t> runs;
  // All eight are started before the first is waited for, so that they overlap on the store.
  // Folders run0 to run7 leave them nothing but the store in common.
  for (int n = 0; n < kNames; ++n)
    runs.push_back(StartProcess(Args("user" + std::to_string(n), 0), OtherMachine("run" + std::to_string(n))));
  for (pid_t run : runs) EXPECT_EQ(WaitProcess(run, 60000), 0);
  size_t delivered = 0;
  // The comparison adds 1 for each .eml file and 0 for anything else the sink keeps in its folder.
  for (const auto& entry : fs::directory_iterator(sink)) delivered += entry.path().extension() == ".eml";
  // 8 names with 3 messages make 24. A lost message and a doubled one could cancel out in this
  // total, so the folders of each name are checked as well.
  EXPECT_EQ(delivered, static_cast<size_t>(kNames * kEach)) << "each message once";
  for (int n = 0; n < kNames; ++n) {
    const storelib::Principal who{storelib::PrincipalKind::kUser, "user" + std::to_string(n)};
    std::vector<storelib::MessageData> sent, outbox;
    const std::string sentFolder = res::kFolderSent, outboxFolder = res::kFolderOutbox;
    ASSERT_TRUE(m_admin.ListMessages(who, &sentFolder, &sent)) << m_admin.Error();
    ASSERT_TRUE(m_admin.ListMessages(who, &outboxFolder, &outbox)) << m_admin.Error();
    EXPECT_EQ(sent.size(), static_cast<size_t>(kEach)) << who.name;
    EXPECT_TRUE(outbox.empty()) << who.name;
  }
}

// Another local user who takes /tmp/vordex-UID first (here a folder of nobody's) no longer
// keeps a user without a runtime folder from running: the caption locks then live in the
// store's private folder. Runs as a throwaway OS user of the test's own.
TEST_F(GatewayRun, MendPlantedTmpFolderDoesNotHoldARunBack) {
  // Creating the user, giving folders away and switching to another uid all need root.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as a second user";
  const char* kUserName = "vordex-test";
  // A user left by an earlier run is used again, since useradd would fail on a name that exists.
  if (::getpwnam(kUserName) == nullptr) {
    ASSERT_EQ(RunProcess({"/usr/sbin/useradd", "--system", "--no-create-home", "--shell", "/usr/sbin/nologin",
                          kUserName}).status, 0);
  }
  const passwd* pw = ::getpwnam(kUserName);
  ASSERT_NE(pw, nullptr);
  // getpwnam returns a pointer to storage that a later call may overwrite, so the two ids are
  // copied at once.
  const uid_t uid = pw->pw_uid;
  const gid_t gid = pw->pw_gid;
  // Mode 0711 lets the other user pass through the test folder to its own home without being able
  // to list it.
  ASSERT_EQ(::chmod(m_dir.c_str(), 0711), 0);
  const std::string home = m_dir + "/other";
  ASSERT_EQ(::mkdir(home.c_str(), 0700), 0);
  ASSERT_EQ(::chown(home.c_str(), uid, gid), 0);
  const std::string planted = "/tmp/vordex-" + std::to_string(uid);
  bool plantedHere = false;
  // A folder that is there already is left alone and serves as the obstacle. plantedHere remembers
  // the difference, so the clean-up removes only what this test made.
  if (!fs::exists(planted)) {
    ASSERT_EQ(::mkdir(planted.c_str(), 0755), 0);
    ASSERT_EQ(::chown(planted.c_str(), 65534, 65534), 0);
    plantedHere = true;
  }
  struct Unplant {
    std::string path;
    bool remove;
    ~Unplant() {
      if (remove) ::rmdir(path.c_str());
    }
  } unplant{planted, plantedHere};
  // Runs a command as the second user. env first drops the variables that would name a runtime
  // folder or a store and points HOME and the key file into the user's home; setpriv then changes
  // uid and gid and gives up root's supplementary groups. The "--" keeps options such as --store
  // for the command itself.
  auto asOther = [&](std::vector<std::string> argv) {
    std::vector<std::string> full = {"/usr/bin/env", "-u", "XDG_RUNTIME_DIR", "-u", "VORDEX_RUNTIME_DIR",
                                     "-u", "VORDEX_STORE", "HOME=" + home,
                                     "VORDEX_STORE_KEY_FILE=" + home + "/store.key",
                                     "setpriv", "--reuid=" + std::to_string(uid),
                                     "--regid=" + std::to_string(gid), "--clear-groups", "--"};
    full.insert(full.end(), argv.begin(), argv.end());
    return RunProcess(full, {}, 20000);
  };
  const std::string store = home + "/store.db";
  // Two levels up from the binary and down into tools: build/app/vordex leads to
  // build/tools/vordexctl.
  const std::string vordexctl = fs::path(VordexBinary()).parent_path().parent_path() / "tools" / "vordexctl";
  // The store is created by the second user too, so the run that follows works on files it owns.
  ASSERT_EQ(asOther({vordexctl, "--store", store, "user", "add", "taro"}).status, 0);
  const ProcessResult r =
      asOther({VordexBinary(), "--store", store, "--ui", "none", "--exit-delay", "0", "taro"});
  EXPECT_EQ(r.status, 0) << r.err;
  size_t captionLocks = 0;
  for (const auto& entry : fs::directory_iterator(store + "-locks"))
    captionLocks += !entry.path().filename().string().starts_with("run-");
  EXPECT_GE(captionLocks, 1u) << "the caption locks live beside the store";
}

// The generator names the tests after the engine, as in ".../sqlite", instead of by index.
INSTANTIATE_TEST_SUITE_P(Engines, SharedStoreRun, ::testing::Values("sqlite", "postgresql"),
                         [](const auto& param) { return param.param; });

// PostgreSQL alone.
class PgStoreRun : public GatewayRun {
 protected:
  void SetUp() override {
    m_engine = "postgresql";
    GatewayRun::SetUp();
    std::string why;
    m_server = vtest::PrivatePostgres::Get(&why);
    // A fatal failure in SetUp keeps the test body from running, so the tests may use m_server
    // without checking it.
    ASSERT_NE(m_server, nullptr) << why;
  }
  std::string Database() const { return m_store.substr(m_store.rfind('/') + 1); }
  ProcessResult Vordexctl(const std::string& store, const std::vector<std::string>& args) {
    std::vector<std::string> argv = {fs::path(VordexBinary()).parent_path().parent_path() / "tools" / "vordexctl",
                                     "--store", store};
    argv.insert(argv.end(), args.begin(), args.end());
    return RunProcess(argv, m_env, 30000);
  }

  // Borrowed from PrivatePostgres::Get and not freed here.
  vtest::PrivatePostgres* m_server = nullptr;
};

// The run's connection is its lock: once it is gone the run cannot go on safely, so the
// message in hand is not filed, the run ends with status 3, and the next run sends it.
TEST_F(PgStoreRun, LostConnectionEndsTheRunWithStatus3AndNothingIsLost) {
  AddUser();
  AddOutbox("m1");
  AddOutbox("m2");
  ScriptedPeer peer;
  // The peer holds back its reply for 1500 ms after the end of the message. In that gap the
  // message has been handed over but the run cannot file it yet, and the test cuts the connection
  // there.
  ServeOpen(ServeTestSession(peer)).ExpectLine(std::string("RCPT TO:<") + kRecipient + ">")
      .Send("250 ok\r\n").ExpectLine("DATA").Send("354 go\r\n").ReadUntil("\r\n.\r\n")
      .Delay(1500).Send("250 queued\r\n");
  ServeMessage(ServeQuit(peer).Accept(), true);
  peer.Start();
  SetSmtpHost(peer.HostWithPort());
  const pid_t run = StartProcess(VordexArgs({}, kPatientSeconds), m_env);
  ASSERT_GT(run, 0);
  // Connection 1 is the second one, after the test session. Cutting before its final dot would
  // test an unfinished transfer, and cutting after the reply might find m1 already filed.
  ASSERT_TRUE(WaitReceivedOn(peer, 1, "\r\n.\r\n", 10000));
  std::string why;
  // The granted advisory lock picks out the server process that belongs to the run.
  ASSERT_TRUE(m_server->Execute(Database(),
                                "SELECT pg_terminate_backend(pid) FROM pg_locks"
                                " WHERE locktype = 'advisory' AND granted",
                                &why))
      << why;
  EXPECT_EQ(WaitProcess(run, 20000), 3);
  EXPECT_EQ(peer.Connections(), 2u) << "no session for m2 once m1 could not be filed";
  // The peer has received m1, yet it stays in the outbox: when filing fails, a message is sent
  // twice rather than lost.
  EXPECT_EQ(Outbox(), (std::vector<std::string>{"m1", "m2"}));
  ExpectNextRunSendsTheRest();
}

// vordexctl stop on another machine reaches the run through the store: the message in
// hand is finished, the rest waits.
TEST_F(PgStoreRun, StopFromAnotherMachineEndsTheRunAfterTheMessage) {
  AddUser();
  for (const char* subject : {"m1", "m2"}) AddOutbox(subject);
  ScriptedPeer peer;
  // The delay gives the stop time to arrive while m1 is still in hand.
  ServeOpen(ServeTestSession(peer)).ExpectLine(std::string("RCPT TO:<") + kRecipient + ">")
      .Send("250 ok\r\n").ExpectLine("DATA").Send("354 go\r\n").ReadUntil("\r\n.\r\n")
      .Delay(1500).Send("250 queued\r\n");
  ServeQuit(peer);
  peer.Start();
  SetSmtpHost(peer.HostWithPort());
  const pid_t run = StartProcess(VordexArgs({}, kPatientSeconds), m_env);
  ASSERT_GT(run, 0);
  ASSERT_TRUE(WaitReceivedOn(peer, 1, "\r\n.\r\n", 10000));
  std::vector<std::string> elsewhere = m_env;
  // With a runtime folder of its own, vordexctl shares nothing with the run but the store.
  elsewhere.push_back("VORDEX_RUNTIME_DIR=" + m_dir + "/machine-b");
  std::vector<std::string> stop = {fs::path(VordexBinary()).parent_path().parent_path() / "tools" / "vordexctl",
                                   "--store", m_store, "stop", "taro"};
  EXPECT_EQ(RunProcess(stop, elsewhere, 10000).status, 0);
  EXPECT_EQ(WaitProcess(run, 10000), 0) << "it ended by itself, soon";
  EXPECT_TRUE(peer.Finish()) << peer.FailureText();
  EXPECT_EQ(Sent(), std::vector<std::string>{"m1"});
  EXPECT_EQ(Outbox(), std::vector<std::string>{"m2"});
}

// A database that stops answering (its server process frozen) holds the run only for the
// statement time-out and the client's margin: then the run ends with status 3.
TEST_F(PgStoreRun, DatabaseThatStopsAnsweringEndsTheRunWithStatus3Soon) {
  AddUser();
  AddOutbox("m1");
  ScriptedPeer::Options patient;
  patient.stepTimeoutMs = 20000;  // the QUIT comes once the store has been given up
  ScriptedPeer peer(patient);
  ServeOpen(ServeTestSession(peer)).ExpectLine(std::string("RCPT TO:<") + kRecipient + ">")
      .Send("250 ok\r\n").ExpectLine("DATA").Send("354 go\r\n").ReadUntil("\r\n.\r\n")
      .Delay(1000).Send("250 queued\r\n");
  ServeQuit(peer);
  peer.Start();
  SetSmtpHost(peer.HostWithPort());
  // Must be in m_env before the run starts, because the process gets its environment at the start.
  m_env.push_back("VORDEX_STORE_BUSY_TIMEOUT=300");
  const pid_t run = StartProcess(VordexArgs({}, kPatientSeconds), m_env);
  ASSERT_GT(run, 0);
  ASSERT_TRUE(WaitReceivedOn(peer, 1, "\r\n.\r\n", 10000));
  PGconn* conn = PQconnectdb(m_server->UrlOf(Database()).c_str());
  PGresult* holder = PQexec(conn, "SELECT pid FROM pg_locks WHERE locktype = 'advisory' AND granted");
  ASSERT_EQ(PQresultStatus(holder), PGRES_TUPLES_OK);
  // Exactly one holder proves that the process about to be frozen is the one serving the run.
  ASSERT_EQ(PQntuples(holder), 1);
  const pid_t backend = std::atoi(PQgetvalue(holder, 0, 0));
  PQclear(holder);
  PQfinish(conn);
  // A stopped process keeps its connection open, so the client meets silence and not an error.
  // Only a time-out can free the run, unlike after a terminated connection.
  ASSERT_EQ(::kill(backend, SIGSTOP), 0);
  const auto start = std::chrono::steady_clock::now();
  // Status and time are only stored here and checked after SIGCONT, so a failed check cannot leave
  // the server process frozen.
  const int status = WaitProcess(run, 30000);
  const auto waited = std::chrono::steady_clock::now() - start;
  ::kill(backend, SIGCONT);
  EXPECT_EQ(status, 3);
  // At most 1 s of the peer's delay, 0.6 s and 5 s add up to 6.6 s, which leaves some room below 9
  // s.
  EXPECT_LT(waited, std::chrono::seconds(9)) << "0.6 s of statement time-out and 5 s of margin";
  EXPECT_TRUE(peer.Finish()) << peer.FailureText();
  EXPECT_EQ(Outbox(), std::vector<std::string>{"m1"}) << "sent but not filed: the next run sends it";
}

TEST_F(PgStoreRun, LockHeldPastTheBusyTimeoutEndsTheStartWithStatus3) {
  ASSERT_TRUE(m_admin.AddPrincipal(kUser)) << m_admin.Error();  // no account: nothing to do
  PGconn* holder = PQconnectdb(m_server->UrlOf(Database()).c_str());
  ASSERT_EQ(PQstatus(holder), CONNECTION_OK) << PQerrorMessage(holder);
  // LOCK TABLE is allowed only inside a transaction, and the lock lasts until that transaction
  // ends.
  PQclear(PQexec(holder, "BEGIN"));
  // ACCESS EXCLUSIVE conflicts with every other lock mode, so even a plain SELECT on stop_request
  // has to wait.
  PGresult* locked = PQexec(holder, "LOCK TABLE stop_request IN ACCESS EXCLUSIVE MODE");
  ASSERT_EQ(PQresultStatus(locked), PGRES_COMMAND_OK) << PQresultErrorMessage(locked);
  PQclear(locked);
  m_env.push_back("VORDEX_STORE_BUSY_TIMEOUT=300");
  const auto start = std::chrono::steady_clock::now();
  const ProcessResult r = RunVordex();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  EXPECT_EQ(r.status, 3) << r.err;
  // The server's own wording tells this failure apart from the other causes of status 3.
  EXPECT_NE(r.err.find("lock timeout"), std::string::npos) << r.err;
  // Closing the connection rolls back the open transaction and frees the table, so the same
  // command with the same short time-out now succeeds.
  PQfinish(holder);
  EXPECT_EQ(RunVordex().status, 0);
}

// The whole store moves from SQLite to PostgreSQL and back; every message, value and
// sealed password comes through as it was, under its id.
TEST_F(PgStoreRun, CopyBothWaysKeepsEveryByte) {
  const std::string sqliteStore = m_dir + "/from.db";
  const std::string back = m_dir + "/back.db";
  {
    // The engine lives only in this block, so the store is closed before vordexctl opens it.
    std::string error;
    auto engine = storelib::OpenStoreEngine(sqliteStore, &error);
    ASSERT_TRUE(engine && engine->Migrate()) << error;
    bool added = false;
    ASSERT_TRUE(engine->AddPrincipal(kUser, &added));
    // The name is not valid UTF-8, so a copy that treated names as UTF-8 text would refuse or
    // change it.
    ASSERT_TRUE(engine->AddPrincipal({storelib::PrincipalKind::kBoard, "\x93\xfa\x96\x7b"}, &added));
    bool found = false;
    // The length 12 counts the zero byte between the words; without it the string would end at
    // "sealed".
    ASSERT_TRUE(engine->WriteAccount(kUser, {std::string("taro"), std::string("127.0.0.1:1110"),
                                             std::string(kSender), std::string("sealed\0bytes", 12)},
                                     &found));
    ASSERT_TRUE(engine->WriteServers(std::string("pop.example"), std::string("smtp.example")));
    ASSERT_TRUE(engine->WriteValue("taro", res::kKeyKeep, "30"));
    std::string all;
    // Every byte value from 0 to 255, so a field that is cut at zero or converted on the way shows
    // up in the comparison.
    for (int b = 0; b < 256; ++b) all += static_cast<char>(b);
    int64_t id = 0;
    for (int i = 0; i < 3; ++i) {
      storelib::MessageData m;
      // The first two messages belong to taro, the third to the board.
      m.runName = i == 2 ? std::string("\\Board\\\x93\xfa\x96\x7b") : "taro";
      m.folder = res::kFolderInbox;
      m.subject = "subject " + std::to_string(i);
      m.from = m.to = m.cc = m.bcc = m.header = all;
      m.body = std::string("\x82\xa0\x00\x82\xa2", 5) + all;
      m.messageId = "<" + std::to_string(i) + "@x>";
      // Nine different numbers, so two fields swapped by the copy would be noticed.
      m.date = {1, 2, 3, 4, 5, 126, 6, 7, 0};
      m.storedAt = 1766000000 + i;
      ASSERT_TRUE(engine->AddMessage(m, &id));
    }
    bool gone = false;
    // Leaves the ids 2 and 3. A copy that numbered the messages afresh would produce 1 and 2.
    ASSERT_TRUE(engine->DeleteMessage(1, &gone));  // ids with a gap
  }
  ASSERT_EQ(::chmod(sqliteStore.c_str(), 0600), 0);
  const ProcessResult there = Vordexctl(sqliteStore, {"copy", "--to", m_store});
  ASSERT_EQ(there.status, 0) << there.err;
  EXPECT_NE(there.out.find("copied 2 users and boards, 1 values and 2 messages"), std::string::npos)
      << there.out;
  EXPECT_EQ(Vordexctl(m_store, {"list", "taro", "--json"}).out,
            Vordexctl(sqliteStore, {"list", "taro", "--json"}).out);
  // A target that holds data is refused, so repeating a copy can neither double nor mix the
  // contents.
  const ProcessResult again = Vordexctl(sqliteStore, {"copy", "--to", m_store});
  EXPECT_EQ(again.status, 1);
  EXPECT_NE(again.err.find("not empty"), std::string::npos) << again.err;
  // The way back must come before the comparison below, which adds a message to each copy.
  const ProcessResult home = Vordexctl(m_store, {"copy", "--to", back});
  ASSERT_EQ(home.status, 0) << home.err;

  std::vector<std::unique_ptr<storelib::CStoreEngine>> stores;
  // The order matters: index 0 is the source that the others are measured against, 1 the
  // PostgreSQL copy, 2 the copy of that copy.
  for (const std::string& url : {sqliteStore, m_store, back}) {
    std::string error;
    stores.push_back(storelib::OpenStoreEngine(url, &error));
    ASSERT_TRUE(stores.back()) << error;
  }
  std::vector<int64_t> wantIds;
  ASSERT_TRUE(stores[0]->AllMessageIds(&wantIds));
  EXPECT_EQ(wantIds, (std::vector<int64_t>{2, 3}));
  for (size_t s = 1; s < stores.size(); ++s) {
    SCOPED_TRACE(s);
    std::vector<int64_t> ids;
    ASSERT_TRUE(stores[s]->AllMessageIds(&ids));
    EXPECT_EQ(ids, wantIds);
    for (int64_t id : wantIds) {
      storelib::MessageData want, got;
      bool found = false;
      ASSERT_TRUE(stores[0]->ReadMessage(id, &want, &found) && found);
      ASSERT_TRUE(stores[s]->ReadMessage(id, &got, &found) && found);
      // MessageTexts gives pointers to the fields, so they are dereferenced to compare contents
      // and not addresses. The index in the failure text tells which field differs.
      for (size_t i = 0; i < storelib::MessageTexts(want).size(); ++i)
        EXPECT_EQ(*storelib::MessageTexts(got)[i], *storelib::MessageTexts(want)[i]) << i;
      EXPECT_EQ(storelib::MessageDateFields(std::as_const(got)), storelib::MessageDateFields(std::as_const(want)));
      EXPECT_EQ(got.storedAt, want.storedAt);
    }
    storelib::AccountData account;
    bool found = false;
    ASSERT_TRUE(stores[s]->ReadAccount(kUser, &account, &found) && found);
    EXPECT_EQ(account.sealedPassword, std::string("sealed\0bytes", 12));
    EXPECT_EQ(account.popServer, "127.0.0.1:1110");
    std::vector<storelib::StoredValue> values;
    ASSERT_TRUE(stores[s]->ListValues(&values));
    ASSERT_EQ(values.size(), 1u);
    EXPECT_EQ(values[0].value, "30");
    std::string pop, smtp;
    ASSERT_TRUE(stores[s]->ReadServers(&pop, &smtp));
    EXPECT_EQ(pop + " " + smtp, "pop.example smtp.example");
    // A new message after the copy gets a new id.
    int64_t id = 0;
    storelib::MessageData fresh;
    fresh.runName = "taro";
    fresh.folder = res::kFolderInbox;
    ASSERT_TRUE(stores[s]->AddMessage(fresh, &id));
    // The copy writes ids explicitly, which does not move a PostgreSQL sequence by itself. A
    // counter left at its start would hand out 1 again and then collide with 2.
    EXPECT_GT(id, 3);
  }
}

}  // namespace
}  // namespace e2e
