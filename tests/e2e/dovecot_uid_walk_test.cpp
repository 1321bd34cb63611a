// Whole runs through the record of server ids against a real Dovecot (which lists UIDL
// and PIPELINING), in both store engines: across runs (first, one new, messages gone from
// the server), with a server that lists less, a record that disagrees with the server,
// a run broken off in the middle of its command window (connection lost, stop request,
// SIGKILL while a group of new messages waits uncommitted) and keep-period deletions.
// The server's own log says what each session asked: "top=N/B, retr=N/B, del=N/M".
#include <signal.h>
#include <unistd.h>

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "res/vordex_texts.h"
#include "storelib/engine.h"
#include "storelib/pg_engine.h"
#include "tests/e2e/dovecot_fixture.h"
#include "tests/e2e/pop3_relay.h"
#include "tests/store/private_postgres.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;

// What one session asked of the server, from its log line.
struct Session {
  int top = -1, retr = -1, del = -1;
};

class DovecotUidWalk : public DovecotMailbox {
 protected:
  // The mail of one table row: Message-Ids <PREFIX-N@example.jp>.
  std::vector<std::string> Mails(const std::string& prefix, int from, int to) {
    std::vector<std::string> texts;
    for (int i = from; i < to; ++i) {
      texts.push_back("From: sender@example.jp\nSubject: " + prefix + " " + std::to_string(i) + "\nMessage-ID: <" +
                      prefix + "-" + std::to_string(i) + "@example.jp>\n\nbody " + std::to_string(i) + "\n");
    }
    return texts;
  }
  // The ids in the inbox that begin with <PREFIX-, in the order stored.
  std::vector<std::string> RowIds(const std::string& prefix) {
    std::vector<std::string> ids;
    for (const std::string& id : InboxIds()) {
      if (id.rfind("<" + prefix + "-", 0) == 0) ids.push_back(id);
    }
    return ids;
  }
  // Every message from..to-1 of the row stored once, whole.
  void ExpectRowStoredOnce(const std::string& prefix, int to) {
    std::vector<std::string> ids = RowIds(prefix);
    EXPECT_EQ(ids.size(), static_cast<size_t>(to)) << prefix << ": each message once";
    EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()).size(), static_cast<size_t>(to)) << prefix;
    for (const auto& m : Inbox()) {
      if (m.messageId.rfind("<" + prefix + "-", 0) != 0) continue;
      const std::string n = m.messageId.substr(prefix.size() + 2, m.messageId.find('@') - prefix.size() - 2);
      EXPECT_EQ(m.body, "body " + n + "\r\n") << m.messageId;
    }
  }

  // The record of taro's server ids. (An SQLite store is read with SQLite itself: a second
  // engine on the file in this process would drop the admin connection's file locks.)
  std::vector<storelib::ServerIdEntry> Record() {
    std::vector<storelib::ServerIdEntry> entries;
    if (storelib::IsPgUrl(m_store)) {
      std::string why;
      auto engine = storelib::OpenStoreEngine(m_store, &why);
      EXPECT_NE(engine, nullptr) << why;
      EXPECT_TRUE(engine && engine->ReadServerIds(storelib::RunNameOf(kUser), &entries));
    } else {
      sqlite3* db = nullptr;
      EXPECT_EQ(sqlite3_open(m_store.c_str(), &db), SQLITE_OK);
      sqlite3_stmt* q = nullptr;
      EXPECT_EQ(sqlite3_prepare_v2(db, "SELECT uid, message_id FROM server_uid", -1, &q, nullptr), SQLITE_OK);
      const auto text = [&](int column) {
        return std::string(static_cast<const char*>(sqlite3_column_blob(q, column)), sqlite3_column_bytes(q, column));
      };
      while (sqlite3_step(q) == SQLITE_ROW) entries.push_back({text(0), text(1)});
      sqlite3_finalize(q);
      sqlite3_close(db);
    }
    std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.uid < b.uid; });
    return entries;
  }
  // The keys the record holds, sorted.
  std::vector<std::string> RecordKeys() {
    std::vector<std::string> keys;
    for (const auto& e : Record()) keys.push_back(e.messageId);
    std::sort(keys.begin(), keys.end());
    return keys;
  }
  // These bytes as a literal of the store's SQL.
  std::string Blob(const std::string& bytes) {
    std::string hex;
    for (unsigned char c : bytes) {
      static constexpr char kDigits[] = "0123456789abcdef";
      hex += kDigits[c >> 4];
      hex += kDigits[c & 15];
    }
    return storelib::IsPgUrl(m_store) ? "decode('" + hex + "', 'hex')" : "X'" + hex + "'";
  }
  // One SQL statement on the store, either engine.
  void Sql(const std::string& statement) {
    std::string why;
    if (!storelib::IsPgUrl(m_store)) {
      sqlite3* db = nullptr;
      ASSERT_EQ(sqlite3_open(m_store.c_str(), &db), SQLITE_OK);
      EXPECT_EQ(sqlite3_exec(db, statement.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
      sqlite3_close(db);
      return;
    }
    vtest::PrivatePostgres* server = vtest::PrivatePostgres::Get(&why);
    ASSERT_NE(server, nullptr) << why;
    EXPECT_TRUE(server->Execute(m_store.substr(m_store.rfind('/') + 1), statement, &why)) << why;
  }
  // The next run walks the mailbox whatever its count.
  void ForgetCount() { ASSERT_TRUE(m_admin.WriteValue(kUser, "Mail\\LastCount", std::nullopt)) << m_admin.Error(); }
  // An empty mailbox and no record, for the next row of a table.
  void ClearServer() {
    for (const char* sub : {"new", "cur"}) {
      for (const auto& entry : fs::directory_iterator(m_maildir + "/" + sub)) fs::remove(entry.path());
    }
    ForgetRecord();
    ForgetCount();
  }
  void ForgetRecord() { Sql("DELETE FROM server_uid"); }
  // Removes the server's copies of the row's messages from..to-1.
  void RemoveOnServer(const std::string& prefix, int from, int to) {
    for (const char* sub : {"new", "cur"}) {
      for (const auto& entry : fs::directory_iterator(m_maildir + "/" + sub)) {
        std::ifstream in(entry.path());
        const std::string text((std::istreambuf_iterator<char>(in)), {});
        for (int i = from; i < to; ++i) {
          if (text.find("<" + prefix + "-" + std::to_string(i) + "@") != std::string::npos) fs::remove(entry.path());
        }
      }
    }
  }

  std::vector<std::string> LoggedOut() {
    std::ifstream log(m_server + "/dovecot.log");
    std::vector<std::string> lines;
    for (std::string line; std::getline(log, line);) {
      const size_t at = line.find("Logged out ");
      if (at != std::string::npos) lines.push_back(line.substr(at + 11));
    }
    return lines;
  }
  // The session after `before` sessions, once the server has logged it.
  Session SessionAfter(size_t before) {
    for (int i = 0; i < 500; ++i) {
      const auto lines = LoggedOut();
      if (lines.size() > before) {
        Session s;
        EXPECT_EQ(std::sscanf(lines[before].c_str(), "top=%d/%*d, retr=%d/%*d, del=%d", &s.top, &s.retr, &s.del), 3)
            << lines[before];
        return s;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ADD_FAILURE() << "no session line in the server's log";
    return {};
  }
  // A whole run straight to the server; what its session asked.
  Session Run() {
    SetPopHost("127.0.0.1:" + std::to_string(m_port));
    const size_t before = LoggedOut().size();
    const ProcessResult r = RunProcess(VordexArgs({}, 20), m_env, 25000);
    EXPECT_EQ(r.status, 0) << r.err;
    return SessionAfter(before);
  }
};

// Each row: a first run (every message read with RETR alone, its uid recorded), a run with
// one new message (one header read: the record's check), a run after the server lost two
// (no message read, their uids dropped). A server without UIDL is walked header by header
// and keeps no record; one without PIPELINING gets the same commands one at a time.
TEST_P(DovecotUidWalk, RecordAcrossRunsWithAndWithoutTheExtensions) {
  const struct {
    const char* name;
    std::vector<std::string> hidden;  // capabilities the server does not list
  } rows[] = {{"both", {}}, {"nopipelining", {"PIPELINING"}}, {"nouidl", {"UIDL"}}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ClearServer();
    Pop3Relay relay(m_port, {row.hidden});
    const bool uidl = row.hidden.empty() || row.hidden[0] != "UIDL";
    const auto run = [&] {
      SetPopHost(relay.HostWithPort());
      const size_t before = LoggedOut().size();
      const ProcessResult r = RunProcess(VordexArgs({}, 20), m_env, 25000);
      EXPECT_EQ(r.status, 0) << r.err;
      return SessionAfter(before);
    };
    Seed(Mails(row.name, 0, 3));
    Session s = run();
    EXPECT_EQ(s.top, uidl ? 0 : 3);
    EXPECT_EQ(s.retr, 3);
    ExpectRowStoredOnce(row.name, 3);
    EXPECT_EQ(RecordKeys().size(), uidl ? 3u : 0u);

    Seed(Mails(row.name, 3, 4));
    s = run();
    EXPECT_EQ(s.top, uidl ? 1 : 4);
    EXPECT_EQ(s.retr, 1);
    ExpectRowStoredOnce(row.name, 4);

    RemoveOnServer(row.name, 0, 2);
    s = run();
    EXPECT_EQ(s.top, uidl ? 1 : 2);
    EXPECT_EQ(s.retr, 0);
    EXPECT_EQ(s.del, 0);
    ExpectRowStoredOnce(row.name, 4);  // the stored copies stay
    const std::string id = std::string("<") + row.name + "-";
    EXPECT_EQ(RecordKeys(), uidl ? (std::vector<std::string>{id + "2@example.jp>", id + "3@example.jp>"})
                                 : std::vector<std::string>{});
    EXPECT_EQ(ServerCount(), 2u);
  }
}

// A record that gives the server's ids other keys (as after a server handed ids out again)
// fails the check on the last known message: it is built anew from a walk that reads every
// message, and nothing is stored twice.
TEST_P(DovecotUidWalk, RecordThatDisagreesWithTheServerIsBuiltAnew) {
  Seed(Mails("re", 0, 3));
  Run();
  const std::vector<std::string> keys = RecordKeys();
  ASSERT_EQ(keys.size(), 3u);
  std::vector<storelib::ServerIdEntry> entries = Record();
  for (size_t i = 0; i < entries.size(); ++i) {
    Sql("UPDATE server_uid SET message_id = " + Blob(keys[(i + 1) % keys.size()]) + " WHERE uid = " + Blob(entries[i].uid));
  }
  ASSERT_NE(Record(), entries) << "the record was rewritten";
  ForgetCount();
  const Session s = Run();
  EXPECT_EQ(s.top, 1) << "the check";
  EXPECT_EQ(s.retr, 3) << "every message read again";
  ExpectRowStoredOnce("re", 3);
  const std::vector<storelib::ServerIdEntry> rebuilt = Record();
  EXPECT_EQ(rebuilt, entries) << "each uid with its own message's key again";
}

// A run broken off while RETRs are in flight (the server holds back the rest of its
// window): the connection lost, a stop request (the step in hand is finished, the rest of
// the window read and let go, QUIT sent), or SIGKILL while the last group of new messages
// waits uncommitted. What was filed stays; the next run fetches the rest, each once, and
// the server's mailbox is untouched.
TEST_P(DovecotUidWalk, RunBrokenOffMidWindowLosesNothingAndStoresNothingTwice) {
  struct Row {
    const char* name;
    int messages;
    int answered;  // RETR responses passed on before the hold
    bool closes;   // the relay closes the connection there
    // Breaks the run off once the hold is reached and sees it end; says how many of the
    // row's messages it left stored.
    std::function<size_t(pid_t, Pop3Relay&, const std::string& prefix)> breakOff;
    int stored;  // that many; -1: as it found
  };
  const Row rows[] = {
      {"lost", 5, 2, true,
       [&](pid_t run, Pop3Relay&, const std::string& p) {
         EXPECT_EQ(WaitProcess(run, 10000), 6) << "a lost server";
         return RowIds(p).size();
       },
       2},
      {"stop", 5, 1, false,
       [&](pid_t run, Pop3Relay& relay, const std::string& p) {
         // The relay holds back response 2 the moment response 1 has passed; message 1 is
         // taken in first, so the stop comes while the run waits for message 2.
         std::this_thread::sleep_for(std::chrono::milliseconds(300));
         ::kill(run, SIGTERM);
         std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the request is seen
         relay.Release();
         EXPECT_EQ(WaitProcess(run, 10000), 0) << "ended by itself";
         return RowIds(p).size();
       },
       2},  // the one in hand when the stop came is finished
      // The first group (50 messages) is committed; the next waits in memory while the
      // run waits for message 56, for as long as the server is slow: the group's age is
      // looked at only after each message.
      {"sigkill", 60, 55, false,
       [&](pid_t run, Pop3Relay&, const std::string& p) {
         for (int i = 0; i < 1000 && RowIds(p).size() < 50; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
         std::this_thread::sleep_for(std::chrono::milliseconds(300));  // messages 51..55 are taken in
         const size_t stored = RowIds(p).size();
         EXPECT_GE(stored, 50u);
         EXPECT_LT(stored, 55u) << "no group waits uncommitted: the kill tests nothing";
         ::kill(run, SIGKILL);
         EXPECT_EQ(WaitProcess(run, 10000), -1);
         return stored;
       },
       -1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ClearServer();
    Seed(Mails(row.name, 0, row.messages));
    Pop3Relay relay(m_port, {{}, 2 + row.answered, row.closes});  // CAPA and UIDL first
    SetPopHost(relay.HostWithPort());
    const pid_t run = StartProcess(VordexArgs({}, 20), m_env);
    ASSERT_GT(run, 0);
    ASSERT_TRUE(relay.WaitHeld(20000));
    const size_t stored = row.breakOff(run, relay, row.name);
    if (row.stored >= 0) {
      EXPECT_EQ(stored, static_cast<size_t>(row.stored));
    }
    EXPECT_LT(stored, static_cast<size_t>(row.messages));
    ExpectRowStoredOnce(row.name, static_cast<int>(stored));
    EXPECT_EQ(RecordKeys().size(), stored) << "the record holds what was stored";

    const Session s = Run();
    EXPECT_EQ(s.retr, row.messages - static_cast<int>(stored)) << "only what was missing";
    EXPECT_EQ(s.del, 0);
    ExpectRowStoredOnce(row.name, row.messages);
    EXPECT_EQ(RecordKeys().size(), static_cast<size_t>(row.messages));
    EXPECT_EQ(ServerCount(), static_cast<size_t>(row.messages));
    EXPECT_EQ(StoreIntegrity(m_store), "ok");
  }
}

// Expired stored copies: one in the inbox, one in the delete folder, one deleted from the
// store. Met through the record, their server copies are deleted without a message being
// read; with the record lost they are met through pipelined RETRs, and the DELEs wait for
// the window. Either way the copy in the delete folder goes, and the mailbox ends empty.
TEST_P(DovecotUidWalk, KeepPeriodDeletesThroughTheRecordAndThroughTheWindow) {
  const struct {
    const char* name;
    bool recordLost;
  } rows[] = {{"kept", false}, {"lostrecord", true}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ClearServer();
    ASSERT_TRUE(m_admin.WriteValue(kUser, "Mail\\Keep", std::nullopt)) << m_admin.Error();
    Seed(Mails(row.name, 0, 3));
    Run();
    ASSERT_EQ(RowIds(row.name).size(), 3u);
    Sql("UPDATE message SET stored_at = stored_at - 3456000");  // 40 days back
    std::vector<storelib::MessageData> inbox;
    for (const auto& m : Inbox()) {
      if (m.messageId.rfind(std::string("<") + row.name + "-", 0) == 0) inbox.push_back(m);
    }
    ASSERT_TRUE(m_admin.MoveMessage(kUser, inbox[1].id, res::kFolderDeletePending)) << m_admin.Error();
    ASSERT_TRUE(m_admin.DeleteMessage(kUser, inbox[2].id)) << m_admin.Error();
    ASSERT_TRUE(m_admin.WriteValue(kUser, "Mail\\Keep", std::string("30"))) << m_admin.Error();
    if (row.recordLost) ForgetRecord();
    ForgetCount();
    const Session s = Run();
    EXPECT_EQ(s.retr, row.recordLost ? 3 : 0) << "only the record's loss reads messages";
    EXPECT_EQ(s.del, 3);
    EXPECT_EQ(ServerCount(), 0u);
    EXPECT_EQ(RowIds(row.name), std::vector<std::string>{inbox[0].messageId}) << "the inbox copy stays";
    EXPECT_TRUE(Subjects(res::kFolderDeletePending).empty()) << "went with its server copy";
    EXPECT_EQ(Run().retr, 0) << "nothing comes back";
  }
}

INSTANTIATE_TEST_SUITE_P(Engines, DovecotUidWalk, ::testing::Values("sqlite", "postgresql"),
                         [](const auto& param) { return param.param; });

}  // namespace
}  // namespace e2e
