// One table of engine behaviour run against both engines, SQLite and PostgreSQL (a private
// server of this test binary): bytes kept exactly, odd run names, snapshots under
// concurrent writes, ids never reused, lock waits that end, the run lock, groups, and
// what a lost server connection does.
#include <algorithm>
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "store/store.h"
#include "storelib/engine.h"
#include "storelib/pg_engine.h"
#include "tests/store/private_postgres.h"

namespace {

using storelib::CStoreEngine;
using storelib::GroupMode;
using storelib::MessageData;

// Every byte value, and Shift_JIS text with NUL bytes inside and a lead byte at the end.
std::string AllBytes() {
  std::string bytes;
  for (int b = 0; b < 256; ++b) bytes += static_cast<char>(b);
  return bytes;
}
const std::string kSjisWithNul("\x93\xfa\x96\x7b\x00\x8c\xea\x00\x00\x83\x65\x83\x58\x83", 14);
// 日本語 in Shift_JIS, plus a byte that is no UTF-8 at all.
const std::string kSjisRunName("\x93\xfa\x96\x7b\x8c\xea\xff", 7);

MessageData Message(const std::string& runName, const std::string& folder, const std::string& text) {
  MessageData m;
  m.runName = runName;
  m.folder = folder;
  m.subject = m.from = m.to = m.cc = m.bcc = m.messageId = m.header = m.body = text;
  m.date = {1, 2, 3, 4, 5, 126, 6, 7, -1};
  m.storedAt = 1766000000;
  return m;
}

// Takes the run lock, waiting up to two seconds: a server lets a closed session's locks go
// when its backend has ended, a moment after the client closed.
bool LockSoon(CStoreEngine& engine, const std::string& name) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  for (;;) {
    bool held = true;
    if (!engine.LockRun(name, &held)) return false;
    if (!held) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

class EngineTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    if (GetParam() == "sqlite") {
      char pattern[] = "/tmp/vordex-engine-test-XXXXXX";
      ASSERT_NE(mkdtemp(pattern), nullptr);
      m_dir = pattern;
      m_url = m_dir + "/store.db";
    } else {
      std::string why;
      m_server = vtest::PrivatePostgres::Get(&why);
      ASSERT_NE(m_server, nullptr) << why;
      m_url = m_server->NewDatabase(&why);
      ASSERT_FALSE(m_url.empty()) << why;
    }
  }
  void TearDown() override {
    unsetenv("VORDEX_STORE_BUSY_TIMEOUT");
    if (!m_dir.empty()) std::filesystem::remove_all(m_dir);
  }

  // A new session on the test's store, its schema made.
  std::unique_ptr<CStoreEngine> Open() {
    std::string error;
    auto engine = storelib::OpenStoreEngine(m_url, &error);
    EXPECT_NE(engine, nullptr) << error;
    if (engine) {
      EXPECT_TRUE(engine->Migrate()) << engine->Error();
    }
    return engine;
  }
  bool IsPg() const { return GetParam() == "postgresql"; }

  std::string m_dir;
  std::string m_url;
  vtest::PrivatePostgres* m_server = nullptr;
};

TEST_P(EngineTest, EveryByteComesBackAsItWentIn) {
  auto engine = Open();
  ASSERT_TRUE(engine);
  for (const std::string& text : {AllBytes(), kSjisWithNul, std::string()}) {
    SCOPED_TRACE(testing::PrintToString(text));
    int64_t id = 0;
    ASSERT_TRUE(engine->AddMessage(Message(kSjisRunName, text, text), &id)) << engine->Error();
    MessageData got;
    bool found = false;
    ASSERT_TRUE(engine->ReadMessage(id, &got, &found)) << engine->Error();
    ASSERT_TRUE(found);
    const MessageData want = Message(kSjisRunName, text, text);
    for (size_t i = 0; i < storelib::MessageTexts(want).size(); ++i)
      EXPECT_EQ(*storelib::MessageTexts(got)[i], *storelib::MessageTexts(want)[i]) << i;
    EXPECT_EQ(got.date.tm_isdst, -1);
    EXPECT_EQ(got.date.tm_year, 126);
    EXPECT_EQ(got.storedAt, want.storedAt);
    // Values, principals and the folder and Message-Id lookups take the same bytes.
    ASSERT_TRUE(engine->WriteValue(kSjisRunName, text, text)) << engine->Error();
    std::optional<std::string> value;
    ASSERT_TRUE(engine->ReadValue(kSjisRunName, text, &value)) << engine->Error();
    EXPECT_EQ(value, text);
    std::vector<int64_t> ids;
    ASSERT_TRUE(engine->SelectMessageIds(kSjisRunName, &text, nullptr, &ids));
    EXPECT_EQ(ids, std::vector<int64_t>{id});
    ASSERT_TRUE(engine->SelectMessageIds(kSjisRunName, nullptr, &text, &ids));
    EXPECT_EQ(ids, std::vector<int64_t>{id});
  }
  bool added = false;
  ASSERT_TRUE(engine->AddPrincipal({storelib::PrincipalKind::kBoard, kSjisRunName}, &added));
  EXPECT_TRUE(added);
  std::vector<storelib::Principal> principals;
  ASSERT_TRUE(engine->ListPrincipals(&principals));
  ASSERT_EQ(principals.size(), 1u);
  EXPECT_EQ(principals[0].name, kSjisRunName);
}

// What is kept beside a received message: every byte of its source, or only its digest,
// or nothing; it goes with its message.
TEST_P(EngineTest, KeptSourceComesBackWholeAndGoesWithItsMessage) {
  auto engine = Open();
  ASSERT_TRUE(engine);
  const struct {
    std::string digest;
    std::optional<std::string> source;
  } cases[] = {{"d1", AllBytes()}, {"d2", std::nullopt}, {"", std::nullopt}};
  std::vector<int64_t> ids;
  for (const auto& c : cases) {
    MessageData m = Message(kSjisRunName, "s", "b");
    m.headerDigest = c.digest;
    m.source = c.source;
    int64_t id = 0;
    ASSERT_TRUE(engine->AddMessage(m, &id)) << engine->Error();
    ids.push_back(id);
  }
  for (size_t i = 0; i < std::size(cases); ++i) {
    std::string digest = "x";
    std::optional<std::string> source = "x";
    ASSERT_TRUE(engine->ReadHeaderDigest(ids[i], &digest)) << engine->Error();
    ASSERT_TRUE(engine->ReadSource(ids[i], &source)) << engine->Error();
    EXPECT_EQ(digest, cases[i].digest) << i;
    EXPECT_EQ(source, cases[i].source) << i;
  }
  bool found = false;
  ASSERT_TRUE(engine->DeleteMessage(ids[0], &found));
  std::optional<std::string> source;
  ASSERT_TRUE(engine->ReadSource(ids[0], &source));
  EXPECT_FALSE(source.has_value()) << "gone with its message";
  // A copied message takes what was kept beside it.
  MessageData copy = Message(kSjisRunName, "c", "b");
  copy.id = ids.back() + 100;
  copy.headerDigest = "d3";
  copy.source = std::string("src\0", 4);
  ASSERT_TRUE(engine->CopyMessage(copy)) << engine->Error();
  ASSERT_TRUE(engine->ReadSource(copy.id, &source));
  EXPECT_EQ(source, copy.source);
}

TEST_P(EngineTest, ShiftJisRunNameServesStopsAndLocks) {
  auto run = Open();
  auto admin = Open();
  ASSERT_TRUE(run && admin);
  int64_t mark = -1;
  ASSERT_TRUE(run->StopMark(kSjisRunName, &mark)) << run->Error();
  EXPECT_EQ(mark, 0);
  ASSERT_TRUE(admin->RequestStop(kSjisRunName)) << admin->Error();
  bool pending = false;
  ASSERT_TRUE(run->StopPending(kSjisRunName, mark, &pending));
  EXPECT_TRUE(pending);
  ASSERT_TRUE(run->StopPending("other", 0, &pending));
  EXPECT_FALSE(pending);
  bool held = true;
  ASSERT_TRUE(run->LockRun(kSjisRunName, &held)) << run->Error();
  EXPECT_FALSE(held);
}

TEST_P(EngineTest, RunLockIsHeldOnceAndGoesWithItsSession) {
  auto first = Open();
  auto second = Open();
  ASSERT_TRUE(first && second);
  struct Step {
    CStoreEngine* engine;
    std::string name;
    bool wantHeld;
  };
  const Step steps[] = {
      {first.get(), "taro", false},
      {second.get(), "taro", true},   // one run per name
      {second.get(), "hanako", false},  // other names are free
      {second.get(), "\\Board\\taro", false},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    bool held = !step.wantHeld;
    ASSERT_TRUE(step.engine->LockRun(step.name, &held)) << step.engine->Error();
    EXPECT_EQ(held, step.wantHeld);
  }
  first.reset();
  EXPECT_TRUE(LockSoon(*second, "taro"));
}

TEST_P(EngineTest, FolderQueryAndSnapshotStandWhileAnotherSessionWrites) {
  auto reader = Open();
  auto writer = Open();
  ASSERT_TRUE(reader && writer);
  int64_t first = 0, second = 0;
  ASSERT_TRUE(writer->AddMessage(Message("taro", "inbox", "a"), &first));
  ASSERT_TRUE(writer->AddMessage(Message("taro", "inbox", "b"), &second));
  const std::string inbox = "inbox";
  ASSERT_TRUE(reader->BeginGroup(GroupMode::kSnapshot)) << reader->Error();
  std::vector<int64_t> before;
  ASSERT_TRUE(reader->SelectMessageIds("taro", &inbox, nullptr, &before)) << reader->Error();
  // Another session adds, moves and deletes while the snapshot is open.
  int64_t third = 0;
  ASSERT_TRUE(writer->AddMessage(Message("taro", "inbox", "c"), &third)) << writer->Error();
  bool found = false;
  ASSERT_TRUE(writer->DeleteMessage(first, &found)) << writer->Error();
  ASSERT_TRUE(writer->MoveMessage(second, "sent", &found)) << writer->Error();
  std::vector<int64_t> during;
  ASSERT_TRUE(reader->SelectMessageIds("taro", &inbox, nullptr, &during));
  MessageData m;
  ASSERT_TRUE(reader->ReadMessage(first, &m, &found));
  EXPECT_TRUE(found) << "a deleted message is still there in the snapshot";
  ASSERT_TRUE(reader->CommitGroup()) << reader->Error();
  std::vector<int64_t> after;
  ASSERT_TRUE(reader->SelectMessageIds("taro", &inbox, nullptr, &after));
  EXPECT_EQ(before, (std::vector<int64_t>{first, second}));
  EXPECT_EQ(during, before);
  EXPECT_EQ(after, std::vector<int64_t>{third});
}

TEST_P(EngineTest, IdsAreNeverHandedOutTwice) {
  auto engine = Open();
  ASSERT_TRUE(engine);
  int64_t a = 0, b = 0, c = 0;
  ASSERT_TRUE(engine->AddMessage(Message("taro", "inbox", "a"), &a));
  ASSERT_TRUE(engine->AddMessage(Message("taro", "inbox", "b"), &b));
  bool found = false;
  ASSERT_TRUE(engine->DeleteMessage(b, &found));
  ASSERT_TRUE(found);
  ASSERT_TRUE(engine->AddMessage(Message("taro", "inbox", "c"), &c));
  EXPECT_GT(c, b) << "the largest id was deleted and must not come back";
  // A message copied in under its own id keeps it; new ones come after it.
  MessageData copied = Message("taro", "inbox", "copied");
  copied.id = c + 100;
  ASSERT_TRUE(engine->CopyMessage(copied)) << engine->Error();
  int64_t d = 0;
  ASSERT_TRUE(engine->AddMessage(Message("taro", "inbox", "d"), &d));
  EXPECT_GT(d, copied.id);
  // Reopened, the counter stands.
  engine = Open();
  ASSERT_TRUE(engine->DeleteMessage(d, &found));
  int64_t e = 0;
  ASSERT_TRUE(engine->AddMessage(Message("taro", "inbox", "e"), &e));
  EXPECT_GT(e, d);
}

TEST_P(EngineTest, WriteBehindAnotherSessionsLockFailsAfterTheBusyTimeout) {
  setenv("VORDEX_STORE_BUSY_TIMEOUT", "300", 1);
  auto holder = Open();
  auto waiter = Open();
  ASSERT_TRUE(holder && waiter);
  ASSERT_TRUE(holder->BeginGroup(GroupMode::kChanges));
  ASSERT_TRUE(holder->WriteValue("taro", "Mail\\LastCount", "1")) << holder->Error();
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(waiter->WriteValue("taro", "Mail\\LastCount", "2"));
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_GE(waited, std::chrono::milliseconds(250));
  EXPECT_LT(waited, std::chrono::seconds(5));
  EXPECT_NE(waiter->Error().find(IsPg() ? "lock timeout" : "locked"), std::string::npos)
      << waiter->Error();
  // The waiter's session goes on once the lock is gone.
  ASSERT_TRUE(holder->CommitGroup()) << holder->Error();
  EXPECT_TRUE(waiter->WriteValue("taro", "Mail\\LastCount", "3")) << waiter->Error();
}

TEST_P(EngineTest, GroupKeepsAllOrNothing) {
  auto engine = Open();
  ASSERT_TRUE(engine);
  auto count = [&] {
    std::vector<int64_t> ids;
    EXPECT_TRUE(engine->AllMessageIds(&ids)) << engine->Error();
    return ids.size();
  };
  int64_t id = 0;
  // Aborted: nothing of it stays.
  ASSERT_TRUE(engine->BeginGroup(GroupMode::kChanges));
  ASSERT_TRUE(engine->AddMessage(Message("taro", "inbox", "a"), &id));
  ASSERT_TRUE(engine->AddMessage(Message("taro", "inbox", "b"), &id));
  EXPECT_EQ(count(), 2u) << "the group sees its own changes";
  engine->AbortGroup();
  EXPECT_EQ(count(), 0u);
  // Committed: all of it, visible to another session only after the commit.
  auto other = Open();
  ASSERT_TRUE(engine->BeginGroup(GroupMode::kChanges));
  ASSERT_TRUE(engine->AddMessage(Message("taro", "inbox", "c"), &id));
  ASSERT_TRUE(engine->WriteValue("taro", "Mail\\LastCount", "1"));
  std::vector<int64_t> seen;
  ASSERT_TRUE(other->AllMessageIds(&seen));
  EXPECT_TRUE(seen.empty());
  EXPECT_FALSE(engine->BeginGroup(GroupMode::kChanges)) << "groups do not nest";
  ASSERT_TRUE(engine->CommitGroup()) << engine->Error();
  ASSERT_TRUE(other->AllMessageIds(&seen));
  EXPECT_EQ(seen.size(), 1u);
  EXPECT_FALSE(engine->CommitGroup()) << "no group is open";
  // Closing the session with a group open rolls it back.
  ASSERT_TRUE(engine->BeginGroup(GroupMode::kChanges));
  ASSERT_TRUE(engine->AddMessage(Message("taro", "inbox", "d"), &id));
  engine.reset();
  ASSERT_TRUE(other->AllMessageIds(&seen));
  EXPECT_EQ(seen.size(), 1u);
}

TEST_P(EngineTest, FailedChangeInAGroupRollsTheGroupBack) {
  auto engine = Open();
  ASSERT_TRUE(engine);
  ASSERT_TRUE(engine->BeginGroup(GroupMode::kChanges));
  int64_t id = 0;
  ASSERT_TRUE(engine->AddMessage(Message("taro", "inbox", "a"), &id));
  // A change the schema refuses: a second message under the same id.
  MessageData twice = Message("taro", "inbox", "b");
  twice.id = id;
  EXPECT_FALSE(engine->CopyMessage(twice));
  const std::string why = engine->Error();
  EXPECT_FALSE(engine->InGroup());
  EXPECT_FALSE(engine->CommitGroup());
  EXPECT_EQ(engine->Error(), why) << "the reason of the failure stays";
  std::vector<int64_t> ids;
  ASSERT_TRUE(engine->AllMessageIds(&ids)) << engine->Error();
  EXPECT_TRUE(ids.empty()) << "the message added before the failure went with the group";
}

TEST_P(EngineTest, EmptinessCountsEveryKindOfRecord) {
  struct Case {
    const char* name;
    std::function<bool(CStoreEngine&)> fill;
  } cases[] = {
      {"principal", [](CStoreEngine& e) { bool a; return e.AddPrincipal({storelib::PrincipalKind::kUser, "x"}, &a); }},
      {"servers", [](CStoreEngine& e) { return e.WriteServers(std::string("pop"), std::nullopt); }},
      {"value", [](CStoreEngine& e) { return e.WriteValue("x", "k", "v"); }},
      {"message", [](CStoreEngine& e) { int64_t id; return e.AddMessage(Message("x", "f", "t"), &id); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    auto engine = Open();
    ASSERT_TRUE(engine);
    bool empty = false;
    ASSERT_TRUE(engine->IsEmpty(&empty)) << engine->Error();
    EXPECT_TRUE(empty);
    ASSERT_TRUE(c.fill(*engine)) << engine->Error();
    ASSERT_TRUE(engine->IsEmpty(&empty));
    EXPECT_FALSE(empty);
    TearDown();
  }
}

// A deleted message leaves its key (any bytes) and stored time; a group that rolls back
// takes the key back with the message; forgetting it drops it.
TEST_P(EngineTest, DeletedMessageLeavesItsKey) {
  auto engine = Open();
  ASSERT_TRUE(engine);
  int64_t id = 0;
  const MessageData message = Message(kSjisRunName, "inbox", kSjisWithNul);
  ASSERT_TRUE(engine->AddMessage(message, &id)) << engine->Error();
  ASSERT_TRUE(engine->BeginGroup(storelib::GroupMode::kChanges)) << engine->Error();
  bool found = false;
  ASSERT_TRUE(engine->DeleteMessage(id, &found)) << engine->Error();
  engine->AbortGroup();
  int64_t storedAt = 0;
  ASSERT_TRUE(engine->FindDeletedKey(kSjisRunName, message.messageId, &storedAt, &found)) << engine->Error();
  EXPECT_FALSE(found) << "rolled back with the delete";

  ASSERT_TRUE(engine->DeleteMessage(id, &found)) << engine->Error();
  ASSERT_TRUE(found);
  ASSERT_TRUE(engine->FindDeletedKey(kSjisRunName, message.messageId, &storedAt, &found)) << engine->Error();
  EXPECT_TRUE(found);
  EXPECT_EQ(storedAt, message.storedAt);
  ASSERT_TRUE(engine->ForgetDeletedKey(kSjisRunName, message.messageId)) << engine->Error();
  ASSERT_TRUE(engine->FindDeletedKey(kSjisRunName, message.messageId, &storedAt, &found)) << engine->Error();
  EXPECT_FALSE(found);
}

// What a walk reads of a message it meets, without its texts: its folder and stored time,
// none once it is gone.
TEST_P(EngineTest, MessagePlaceComesWithoutTheTexts) {
  auto engine = Open();
  ASSERT_TRUE(engine);
  int64_t id = 0;
  ASSERT_TRUE(engine->AddMessage(Message(kSjisRunName, kSjisWithNul, "text"), &id)) << engine->Error();
  std::string folder;
  int64_t storedAt = 0;
  bool found = false;
  ASSERT_TRUE(engine->ReadMessagePlace(id, &folder, &storedAt, &found)) << engine->Error();
  EXPECT_TRUE(found);
  EXPECT_EQ(folder, kSjisWithNul);
  EXPECT_EQ(storedAt, Message("", "", "").storedAt);
  ASSERT_TRUE(engine->DeleteMessage(id, &found) && found) << engine->Error();
  ASSERT_TRUE(engine->ReadMessagePlace(id, &folder, &storedAt, &found)) << engine->Error();
  EXPECT_FALSE(found);
}

// The record of server ids: entries per run name (any bytes), each saying whether its key
// has a stored message, a uid re-keyed in place, one uid or the whole record forgotten, a
// group's puts gone with its rollback, and the record gone with its user.
TEST_P(EngineTest, ServerIdRecordKeepsEachRunNamesIds) {
  auto engine = Open();
  ASSERT_TRUE(engine);
  using Entries = std::vector<storelib::ServerIdEntry>;
  auto read = [&](const std::string& runName) {
    Entries entries;
    EXPECT_TRUE(engine->ReadServerIds(runName, &entries)) << engine->Error();
    std::sort(entries.begin(), entries.end(), [](auto& a, auto& b) { return a.uid < b.uid; });
    return entries;
  };
  ASSERT_TRUE(engine->PutServerId(kSjisRunName, {"u1", kSjisWithNul})) << engine->Error();
  ASSERT_TRUE(engine->PutServerId(kSjisRunName, {"u2", "<b@x>"})) << engine->Error();
  ASSERT_TRUE(engine->PutServerId("taro", {"u1", "<t@x>"})) << engine->Error();
  EXPECT_EQ(read(kSjisRunName), (Entries{{"u1", kSjisWithNul}, {"u2", "<b@x>"}}));
  ASSERT_TRUE(engine->PutServerId(kSjisRunName, {"u2", "<c@x>"})) << engine->Error();
  EXPECT_EQ(read(kSjisRunName), (Entries{{"u1", kSjisWithNul}, {"u2", "<c@x>"}}));
  // Each entry says whether a message of its run name is stored under its key, in any
  // folder; a deleted one, or another run name's, is none.
  auto add = [&](const std::string& runName, const std::string& folder, const std::string& key) {
    MessageData m = Message(runName, folder, "text");
    m.messageId = key;
    int64_t id = 0;
    EXPECT_TRUE(engine->AddMessage(m, &id)) << engine->Error();
    return id;
  };
  add(kSjisRunName, "outbox", kSjisWithNul);
  add(kSjisRunName, "inbox", kSjisWithNul);  // the same key twice: one entry still
  add("hanako", "inbox", "<c@x>");
  EXPECT_EQ(read(kSjisRunName), (Entries{{"u1", kSjisWithNul, true}, {"u2", "<c@x>", false}}));
  bool found = false;
  ASSERT_TRUE(engine->DeleteMessage(add(kSjisRunName, "inbox", "<c@x>"), &found) && found) << engine->Error();
  EXPECT_EQ(read(kSjisRunName), (Entries{{"u1", kSjisWithNul, true}, {"u2", "<c@x>", false}}));

  const std::string u1 = "u1", none = "none";
  ASSERT_TRUE(engine->ForgetServerIds(kSjisRunName, &u1)) << engine->Error();
  ASSERT_TRUE(engine->ForgetServerIds(kSjisRunName, &none)) << engine->Error();
  EXPECT_EQ(read(kSjisRunName), (Entries{{"u2", "<c@x>"}}));

  ASSERT_TRUE(engine->BeginGroup(storelib::GroupMode::kChanges)) << engine->Error();
  ASSERT_TRUE(engine->PutServerId(kSjisRunName, {"u3", "<d@x>"})) << engine->Error();
  engine->AbortGroup();
  EXPECT_EQ(read(kSjisRunName), (Entries{{"u2", "<c@x>"}})) << "rolled back with its group";

  ASSERT_TRUE(engine->ForgetServerIds(kSjisRunName, nullptr)) << engine->Error();
  EXPECT_EQ(read(kSjisRunName), Entries{});
  EXPECT_EQ(read("taro"), (Entries{{"u1", "<t@x>"}})) << "another run name's record stays";

  bool added = false;
  ASSERT_TRUE(engine->AddPrincipal({storelib::PrincipalKind::kUser, "taro"}, &added)) << engine->Error();
  storelib::RemoveOutcome outcome{};
  int64_t messages = 0;
  ASSERT_TRUE(engine->RemovePrincipal({storelib::PrincipalKind::kUser, "taro"}, false, &outcome, &messages))
      << engine->Error();
  EXPECT_EQ(read("taro"), Entries{}) << "gone with its user";
}

// The gateway's grouped commits (StoreGroupBegin ... StoreGroupCommit) over each engine:
// another session sees the group's messages only after the commit, a group still open at
// StoreShutdown (a crash, for the store) keeps nothing, and a commit with no group fails.
TEST_P(EngineTest, GroupedMessageAddsCommitTogether) {
  char state[] = "/tmp/vordex-engine-state-XXXXXX";
  ASSERT_NE(mkdtemp(state), nullptr);
  setenv("XDG_STATE_HOME", state, 1);
  StoreSetLocation(m_url.c_str());
  auto other = Open();
  ASSERT_TRUE(other);
  auto stored = [&] {
    std::vector<int64_t> ids;
    EXPECT_TRUE(other->AllMessageIds(&ids)) << other->Error();
    return ids.size();
  };
  auto record = std::make_unique<MessageRecord>();
  std::memset(record.get(), 0, sizeof *record);
  std::strcpy(record->folder, "inbox");
  ASSERT_EQ(StoreStartup("taro", "Vordex"), 1) << StoreLastError();
  ASSERT_EQ(StoreGroupBegin(), 1) << StoreLastError();
  for (int i = 0; i < 3; ++i) ASSERT_EQ(MessageAdd(record.get()), 1) << StoreLastError();
  ASSERT_EQ(FolderQueryOpen("taro", "inbox", nullptr, 0), 1);
  EXPECT_EQ(FolderQueryRead(record.get(), 0), 1) << "the run sees what its group added";
  FolderQueryClose();
  EXPECT_EQ(stored(), 0u) << "nothing is seen before the commit";
  ASSERT_EQ(StoreGroupCommit(), 1) << StoreLastError();
  EXPECT_EQ(stored(), 3u);
  EXPECT_EQ(StoreGroupCommit(), 0);
  EXPECT_NE(std::string(StoreLastError()).find("no group"), std::string::npos) << StoreLastError();
  ASSERT_EQ(StoreGroupBegin(), 1);
  ASSERT_EQ(MessageAdd(record.get()), 1);
  StoreShutdown();
  EXPECT_EQ(stored(), 3u) << "an open group is gone with the run";
  StoreSetLocation(nullptr);
  unsetenv("XDG_STATE_HOME");
  std::filesystem::remove_all(state);
}

// SQLite's log: outside a group every commit (a sent message's move) is checkpointed, and
// so synced, within about 4 MiB of log, which bounds what an operating-system crash can
// undo; a group may let it grow further, and the bound holds again after it.
TEST(SqliteLog, CheckpointBoundHoldsOutsideGroupsAndAgainAfterOne) {
  char dir[] = "/tmp/vordex-wal-test-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string path = std::string(dir) + "/store.db";
  std::string error;
  auto engine = storelib::OpenStoreEngine(path, &error);
  ASSERT_NE(engine, nullptr) << error;
  ASSERT_TRUE(engine->Migrate()) << engine->Error();
  unsigned char head[18] = {};
  {
    FILE* f = std::fopen(path.c_str(), "rb");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(std::fread(head, 1, sizeof head, f), sizeof head);
    std::fclose(f);
  }
  const uintmax_t page = head[16] == 0 && head[17] == 1 ? 65536u : (head[16] << 8 | head[17]);
  MessageData m = Message("taro", "outbox", "x");
  m.body.assign(64 * 1024, 'b');
  const uintmax_t logBound = uintmax_t{4} << 20;
  const int count = static_cast<int>(3 * logBound / m.body.size());  // three times the bound
  auto logSize = [&] { return std::filesystem::file_size(path + "-wal"); };
  auto addAlone = [&] {
    for (int i = 0; i < count; ++i) {
      int64_t id = 0;
      ASSERT_TRUE(engine->AddMessage(m, &id)) << engine->Error();
    }
  };
  const uintmax_t oneCommit = (2 * m.body.size() / page + 64) * (page + 24);  // pages and frame headers
  const uintmax_t bound = logBound / page * (page + 24) + oneCommit;
  addAlone();
  EXPECT_LE(logSize(), bound) << "commits alone are checkpointed every 4 MiB";
  ASSERT_TRUE(engine->BeginGroup(GroupMode::kChanges)) << engine->Error();
  for (int i = 0; i < count; ++i) {
    int64_t id = 0;
    ASSERT_TRUE(engine->AddMessage(m, &id)) << engine->Error();
  }
  ASSERT_TRUE(engine->CommitGroup()) << engine->Error();
  const uintmax_t afterGroup = logSize();
  EXPECT_GT(afterGroup, bound) << "a group writes its pages without a checkpoint between";
  addAlone();
  // The first commit after the group goes at the log's end; its checkpoint lets the next
  // ones start the log again.
  EXPECT_LE(logSize(), afterGroup + oneCommit) << "after the group, commits alone are checkpointed again";
  engine.reset();
  std::filesystem::remove_all(dir);
}

INSTANTIATE_TEST_SUITE_P(Engines, EngineTest, ::testing::Values("sqlite", "postgresql"),
                         [](const auto& param) { return param.param; });

// PostgreSQL alone: the connection is the run's lock, so a lost one is never re-opened.
class PgEngineTest : public EngineTest {};

TEST_P(PgEngineTest, LostConnectionFailsEveryLaterOperationAndLetsTheLockGo) {
  auto run = Open();
  auto other = Open();
  ASSERT_TRUE(run && other);
  bool held = true;
  ASSERT_TRUE(run->LockRun("taro", &held));
  ASSERT_FALSE(held);
  std::string why;
  ASSERT_TRUE(m_server->Execute(m_url.substr(m_url.rfind('/') + 1),
                                "SELECT pg_terminate_backend(pid) FROM pg_stat_activity"
                                " WHERE application_name = 'vordex' AND pid <> pg_backend_pid()",
                                &why))
      << why;
  std::optional<std::string> value;
  EXPECT_FALSE(run->ReadValue("taro", "k", &value));
  EXPECT_NE(run->Error().find("lost"), std::string::npos) << run->Error();
  EXPECT_FALSE(run->WriteValue("taro", "k", "v")) << "never reconnects";
  EXPECT_NE(run->Error().find("lost"), std::string::npos) << run->Error();
  auto next = Open();
  ASSERT_TRUE(next);
  EXPECT_TRUE(LockSoon(*next, "taro"));
}

TEST_P(PgEngineTest, SchemaIsMadeOnceAndAForeignDatabaseIsRefused) {
  auto first = Open();
  auto second = Open();  // finds the schema made
  ASSERT_TRUE(first && second);
  std::string why;
  const std::string db = m_url.substr(m_url.rfind('/') + 1);
  ASSERT_TRUE(m_server->Execute(db, "UPDATE schema_version SET version = 99", &why)) << why;
  std::string error;
  auto newer = storelib::OpenStoreEngine(m_url, &error);
  ASSERT_TRUE(newer) << error;
  EXPECT_FALSE(newer->Migrate());
  EXPECT_NE(newer->Error().find("newer than this program"), std::string::npos) << newer->Error();
  const std::string foreign = m_server->NewDatabase(&why);
  ASSERT_TRUE(m_server->Execute(foreign.substr(foreign.rfind('/') + 1), "CREATE TABLE other (x int)", &why));
  auto other = storelib::OpenStoreEngine(foreign, &error);
  ASSERT_TRUE(other) << error;
  EXPECT_FALSE(other->Migrate());
  EXPECT_NE(other->Error().find("not a Vordex store"), std::string::npos) << other->Error();
}

INSTANTIATE_TEST_SUITE_P(Engines, PgEngineTest, ::testing::Values("postgresql"),
                         [](const auto& param) { return param.param; });

TEST(PgUrlTest, PasswordNeverShows) {
  struct Case {
    const char* url;
    const char* want;
  } cases[] = {
      {"postgresql://vordex:s3cret@db.example:5432/store", "postgresql://vordex@db.example:5432/store"},
      {"postgres://u:s3cret@[::1]/x?sslmode=require", "postgres://u@[::1]/x?sslmode=require"},
      {"postgresql://h/x?password=s3cret&application_name=a", "postgresql://h/x?application_name=a"},
      {"postgresql://h/x?password=s3cret", "postgresql://h/x"},
      {"postgresql://u@h/x", "postgresql://u@h/x"},
      {"postgresql:///x", "postgresql:///x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(storelib::UrlWithoutPassword(c.url), c.want);
    if (std::string(c.url).find("s3cret") == std::string::npos) continue;
    // Refused before any connection is tried, and the message leaves the password out.
    std::string error;
    EXPECT_EQ(storelib::OpenStoreEngine(c.url, &error), nullptr);
    EXPECT_NE(error.find("~/.pgpass"), std::string::npos) << error;
    EXPECT_EQ(error.find("s3cret"), std::string::npos) << error;
  }
}

// A server that takes the connection and never answers holds the start only for the
// connect time-out (here the URL's, as a site may set it; libpq's least is 2 s).
TEST(PgUrlTest, SilentServerIsGivenUpAfterTheConnectTimeout) {
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  socklen_t length = sizeof address;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
  const std::string url = "postgresql://vordex@127.0.0.1:" + std::to_string(ntohs(address.sin_port)) +
                          "/x?connect_timeout=2";
  const auto start = std::chrono::steady_clock::now();
  std::string error;
  EXPECT_EQ(storelib::OpenStoreEngine(url, &error), nullptr);
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_LT(waited, std::chrono::seconds(6));
  EXPECT_NE(error.find("cannot open store " + url), std::string::npos) << error;
  ::close(listener);
}

TEST(PgUrlTest, RunLockKeyTakesEveryByteOfTheName) {
  EXPECT_NE(storelib::RunLockKey("taro"), storelib::RunLockKey("tar0"));
  EXPECT_NE(storelib::RunLockKey(kSjisRunName), storelib::RunLockKey(kSjisRunName.substr(0, 6)));
  EXPECT_EQ(storelib::RunLockKey(kSjisRunName), storelib::RunLockKey(kSjisRunName));
}

}  // namespace
