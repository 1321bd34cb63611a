// The gateway's store operations against a real SQLite store: start-up and its failures,
// users and boards, accounts and the key, values, messages, snapshot queries, stops.
#include <sqlite3.h>
#include <sys/stat.h>

#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <vector>

#include "res/vordex_texts.h"
#include "store_fixture.h"
#include "storelib/location.h"

namespace {

using storelib::PrincipalKind;

std::unique_ptr<MessageRecord> NewRecord(const char* folder) {
  auto record = std::make_unique<MessageRecord>();
  std::memset(record.get(), 0, sizeof *record);
  std::strcpy(record->folder, folder);
  return record;
}

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

mode_t ModeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

int Today() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  StoreTm tm{local.tm_sec,  local.tm_min,  local.tm_hour, local.tm_mday, local.tm_mon,
             local.tm_year, local.tm_wday, local.tm_yday, local.tm_isdst};
  return StoreDayNumber(&tm);
}

using StoreStartupTest = StoreFixture;

TEST_F(StoreStartupTest, CreatesPrivateStoreAndDirectory) {
  Start("alice");
  ASSERT_EQ(UserValueSetInt("alice", res::kKeyLastCount, 1), 1);  // the journal exists now
  EXPECT_EQ(ModeOf(m_path), 0600u);
  EXPECT_EQ(ModeOf(m_path + "-wal"), 0600u);
  EXPECT_EQ(ModeOf(m_dir + "/data"), 0700u);
  EXPECT_STREQ(StoreLastError(), "");
}

// Mend: log files left open to others (by an older program or a copy) are made 0600
// before the store is used; the store and its lock folder stay private.
TEST_F(StoreStartupTest, MendLogFilesOpenToOthersAreMadePrivate) {
  AddUser("alice");  // the admin's session keeps the log files in place
  Start("alice");
  ASSERT_EQ(UserValueSetInt("alice", res::kKeyLastCount, 1), 1);
  StoreShutdown();
  for (const char* suffix : {"-wal", "-shm"}) ASSERT_EQ(chmod((m_path + suffix).c_str(), 0644), 0);
  Start("alice");
  ASSERT_EQ(UserValueSetInt("alice", res::kKeyLastCount, 2), 1);
  EXPECT_EQ(ModeOf(m_path + "-wal"), 0600u);
  EXPECT_EQ(ModeOf(m_path + "-shm"), 0600u);
  EXPECT_EQ(ModeOf(m_path + "-locks"), 0700u);
}

TEST_F(StoreStartupTest, LocationFromEnvironmentWhenNoneIsSet) {
  StoreSetLocation(nullptr);
  std::string envPath = m_dir + "/env/other.db";
  setenv("VORDEX_STORE", ("sqlite:" + envPath).c_str(), 1);
  Start("alice");
  unsetenv("VORDEX_STORE");
  EXPECT_EQ(ModeOf(envPath), 0600u);
}

// Mend: a store that cannot be opened or created must be reported by StoreStartup,
// not leave every later operation silently doing nothing.
TEST_F(StoreStartupTest, MendUnopenableStoreIsReported) {
  const std::string junk = m_dir + "/junk.db";
  std::ofstream(junk) << "this is not a database, just some text that is long enough to matter"
                      << std::string(4096, 'x');
  const std::string foreign = m_dir + "/foreign.db";
  {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(foreign.c_str(), &db), SQLITE_OK);
    sqlite3_exec(db, "CREATE TABLE other (x)", nullptr, nullptr, nullptr);
    sqlite3_close(db);
  }
  const std::string newer = m_dir + "/newer.db";
  {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(newer.c_str(), &db), SQLITE_OK);
    sqlite3_exec(db, "PRAGMA application_id=1447319601; PRAGMA user_version=99; CREATE TABLE t (x)",
                 nullptr, nullptr, nullptr);
    sqlite3_close(db);
  }
  for (const std::string& path : {junk, foreign, newer}) ASSERT_EQ(chmod(path.c_str(), 0600), 0);
  const std::string shared = m_dir + "/shared.db";
  std::ofstream(shared) << "";
  ASSERT_EQ(chmod(shared.c_str(), 0644), 0);
  const std::string planted = m_dir + "/planted.db";
  std::ofstream(planted) << "";
  ASSERT_EQ(chmod(planted.c_str(), 0600), 0);
  ASSERT_EQ(chown(planted.c_str(), 65534, 65534), 0);
  const std::string sharedWal = m_dir + "/walshared.db";
  std::ofstream(sharedWal + "-wal") << "";
  ASSERT_EQ(chown((sharedWal + "-wal").c_str(), 65534, 65534), 0);
  struct Case {
    const char* name;
    std::string url;
    std::string wantInError;
  } cases[] = {
      {"directory cannot be created", "/proc/vordex-no/store.db", "cannot create directory"},
      {"path is a directory", m_dir, "Is a directory"},
      {"not a database", junk, "not a database"},
      {"another program's database", foreign, "not a Vordex store"},
      {"newer schema", newer, "newer than this program"},
      {"store open to others", shared, "chmod 600 " + shared},
      {"log file of another user", sharedWal, "not to you"},
      {"store file of another user", planted, "not to you"},
      {"PostgreSQL URL with a password", "postgresql://vordex:s3cret@127.0.0.1:1/x", "~/.pgpass"},
      {"PostgreSQL not reachable", "postgres://vordex@127.0.0.1:1/x",
       "cannot open store postgres://vordex@127.0.0.1:1/x"},
      {"unknown scheme", "mysql://localhost/vordex", "unknown kind of store URL"},
      {"empty sqlite path", "sqlite:", "empty"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StoreSetLocation(c.url.c_str());
    EXPECT_EQ(StoreStartup("alice", "Vordex"), 0);
    EXPECT_NE(std::string(StoreLastError()).find(c.wantInError), std::string::npos)
        << StoreLastError();
    EXPECT_EQ(std::string(StoreLastError()).find("s3cret"), std::string::npos);
    EXPECT_EQ(UserOpen(0, "alice", nullptr), 0);
    EXPECT_EQ(FolderQueryOpen("alice", res::kFolderOutbox, nullptr, 0), 0);
    EXPECT_EQ(FolderQueryRead(NewRecord("").get(), 0), 0);
    EXPECT_EQ(UserValueGet("alice", res::kKeyKeep), nullptr);
    EXPECT_EQ(StoreStopRequested(), 0);
  }
  EXPECT_EQ(ReadAll(junk).substr(0, 12), "this is not ");  // left untouched
}

TEST(StoreLocationTest, RulesInOrder) {
  struct Case {
    const char* name;
    const char* explicitUrl;
    const char* store;  // VORDEX_STORE; null: unset
    const char* dataHome;
    const char* keyFile;
    const char* configHome;
    std::string wantStore;
    std::string wantKey;
  } cases[] = {
      {"explicit wins", "sqlite:/a.db", "/b.db", "/x", "/k", "/c", "sqlite:/a.db", "/k"},
      {"environment", "", "/b.db", "/x", nullptr, "/c", "/b.db", "/c/vordex/store.key"},
      {"XDG directories", "", nullptr, "/x", nullptr, "/c", "/x/vordex/store.db",
       "/c/vordex/store.key"},
      {"relative XDG directories are ignored", "", nullptr, "rel", nullptr, "rel",
       "/home/t/.local/share/vordex/store.db", "/home/t/.config/vordex/store.key"},
      {"defaults below HOME", "", nullptr, nullptr, nullptr, nullptr,
       "/home/t/.local/share/vordex/store.db", "/home/t/.config/vordex/store.key"},
  };
  const char* saved = std::getenv("HOME");
  std::string home = saved ? saved : "";
  setenv("HOME", "/home/t", 1);
  auto set = [](const char* name, const char* value) {
    if (value)
      setenv(name, value, 1);
    else
      unsetenv(name);
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    set("VORDEX_STORE", c.store);
    set("XDG_DATA_HOME", c.dataHome);
    set("VORDEX_STORE_KEY_FILE", c.keyFile);
    set("XDG_CONFIG_HOME", c.configHome);
    EXPECT_EQ(storelib::ResolveStoreUrl(c.explicitUrl), c.wantStore);
    EXPECT_EQ(storelib::ResolveKeyPath(), c.wantKey);
  }
  for (const char* name : {"VORDEX_STORE", "XDG_DATA_HOME", "VORDEX_STORE_KEY_FILE", "XDG_CONFIG_HOME"})
    unsetenv(name);
  set("HOME", saved ? home.c_str() : nullptr);
}

using StoreUserTest = StoreFixture;

TEST_F(StoreUserTest, UsersAndBoardsOfOneNameAreDistinct) {
  AddUser("x");
  AddBoard("y");
  ASSERT_TRUE(Admin().WriteAccount({PrincipalKind::kUser, "x"}, {.popUser = "user-x"}));
  Start("x");
  struct Case {
    const char* name;
    const char* kind;
    int want;
    const char* wantPopUser;
  } cases[] = {
      {"x", nullptr, 1, "user-x"},
      {"x", res::kBoardKind, 0, nullptr},
      {"y", res::kBoardKind, 1, ""},
      {"y", nullptr, 0, nullptr},
      {"y", "other kind", 0, nullptr},
      {"nobody", nullptr, 0, nullptr},
      {"", nullptr, 0, nullptr},
  };
  auto account = std::make_unique<MailAccount>();
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + (c.kind ? " as board" : " as user"));
    ASSERT_EQ(UserOpen(0, c.name, c.kind), c.want);
    if (c.want) {
      std::memset(account.get(), 'Z', sizeof *account);
      ASSERT_EQ(UserAccountGet(0, account.get()), 1) << StoreLastError();
      EXPECT_STREQ(account->popUser, c.wantPopUser);
      EXPECT_STREQ(account->popPassword, "");
      EXPECT_STREQ(account->mailAddress, "");
      UserClose();
    } else {
      EXPECT_STRNE(StoreLastError(), "");
      EXPECT_EQ(UserAccountGet(0, account.get()), 0);
    }
  }
}

TEST_F(StoreUserTest, ServerSettingsRoundTrip) {
  Start("x");
  auto settings = std::make_unique<ServerSettings>();
  ASSERT_EQ(SettingsBegin(), 1);
  ASSERT_EQ(SettingsReadServers(settings.get()), 1);
  EXPECT_STREQ(settings->popHost, "");
  SettingsEnd();
  ASSERT_TRUE(Admin().WriteServers(std::string("[::1]:1110"), std::nullopt));
  ASSERT_TRUE(Admin().WriteServers(std::nullopt, std::string("127.0.0.1:2525")));
  ASSERT_EQ(SettingsReadServers(settings.get()), 1);
  EXPECT_STREQ(settings->popHost, "[::1]:1110");
  EXPECT_STREQ(settings->smtpHost, "127.0.0.1:2525");
}

class StoreKeyTest : public StoreFixture {
 protected:
  static constexpr char kPassword[] = "s3cret-Pass_word!";
  void SetUp() override {
    StoreFixture::SetUp();
    AddUser("alice");
    ASSERT_TRUE(Admin().WriteAccount({PrincipalKind::kUser, "alice"},
                                     {.popUser = "alice", .password = std::string(kPassword)}))
        << Admin().Error();
    Start("alice");
    ASSERT_EQ(UserOpen(0, "alice", nullptr), 1);
  }
  int Get(MailAccount* account) { return UserAccountGet(0, account); }
};

TEST_F(StoreKeyTest, PasswordDecryptsIntoTheRecord) {
  auto account = std::make_unique<MailAccount>();
  ASSERT_EQ(Get(account.get()), 1) << StoreLastError();
  EXPECT_STREQ(account->popPassword, kPassword);
  EXPECT_STREQ(account->popUser, "alice");
  EXPECT_EQ(ModeOf(m_keyPath), 0600u);
  EXPECT_EQ(ModeOf(m_dir + "/config"), 0700u);
}

TEST_F(StoreKeyTest, MendDatabaseWithoutKeyRevealsNoPassword) {
  for (const auto& entry : std::filesystem::directory_iterator(m_dir + "/data")) {
    if (!entry.is_regular_file()) continue;
    SCOPED_TRACE(entry.path().string());
    EXPECT_EQ(ReadAll(entry.path()).find(kPassword), std::string::npos);
  }
}

TEST_F(StoreKeyTest, MendMissingOrWrongKeyIsAnErrorNotAnEmptyPassword) {
  const std::string original = ReadAll(m_keyPath);
  struct Case {
    const char* name;
    std::string keyContents;  // empty: no key file
    std::string wantInError;
    mode_t mode = 0600;
  } cases[] = {
      {"missing key file", "", "missing"},
      {"different key", std::string(32, '\x5a'), "cannot be decrypted"},
      {"not a key", "short", "not a key"},
      {"key open to others", original, "chmod 600 " + m_keyPath, 0640},
  };
  auto account = std::make_unique<MailAccount>();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(m_keyPath);
    if (!c.keyContents.empty()) {
      std::ofstream(m_keyPath, std::ios::binary) << c.keyContents;
      ASSERT_EQ(chmod(m_keyPath.c_str(), c.mode), 0);
    }
    std::memset(account.get(), 'Z', sizeof *account);
    EXPECT_EQ(Get(account.get()), 0);
    EXPECT_NE(std::string(StoreLastError()).find(c.wantInError), std::string::npos)
        << StoreLastError();
    EXPECT_EQ(account->popPassword[0], '\0');
    EXPECT_EQ(account->popUser[0], '\0');
  }
  std::filesystem::remove(m_keyPath);
  std::ofstream(m_keyPath, std::ios::binary) << original;
  ASSERT_EQ(chmod(m_keyPath.c_str(), 0600), 0);
  EXPECT_EQ(Get(account.get()), 1) << StoreLastError();
  EXPECT_STREQ(account->popPassword, kPassword);
}

using StoreValueTest = StoreFixture;

TEST_F(StoreValueTest, ValuesAreKeyedByTheWholeRunName) {
  Start("x");
  const std::string board = std::string(res::kBoardPrefix) + "x";
  EXPECT_EQ(UserValueGet("x", res::kKeyLastCount), nullptr);
  ASSERT_EQ(UserValueSetInt("x", res::kKeyLastCount, 7), 1);
  ASSERT_EQ(UserValueSetInt(board.c_str(), res::kKeyLastCount, -1), 1);
  ASSERT_EQ(UserValueSetInt("x", res::kKeyLastCount, 2147483647), 1);  // overwrite
  EXPECT_STREQ(UserValueGet("x", res::kKeyLastCount), "2147483647");
  EXPECT_STREQ(UserValueGet(board.c_str(), res::kKeyLastCount), "-1");
  EXPECT_EQ(UserValueGet("x", res::kKeyLastSize), nullptr);
  EXPECT_EQ(UserValueGet("y", res::kKeyLastCount), nullptr);
}

class StoreMessageTest : public StoreFixture {
 protected:
  void SetUp() override {
    StoreFixture::SetUp();
    Start("alice");
  }
  // Adds a message with the given subject and Message-Id to `folder`.
  void Add(const char* folder, const char* subject, const char* messageId = "") {
    auto record = NewRecord(folder);
    std::strcpy(record->subject, subject);
    std::strcpy(record->messageId, messageId);
    ASSERT_EQ(MessageAdd(record.get()), 1) << StoreLastError();
  }
  // Subjects of the messages a folder query yields, walking it to the end.
  std::vector<std::string> Walk(const char* runName, const char* folder) {
    EXPECT_EQ(FolderQueryOpen(runName, folder, nullptr, 0), 1);
    std::vector<std::string> subjects;
    auto record = NewRecord("");
    while (FolderQueryRead(record.get(), 0)) {
      subjects.push_back(record->subject);
      FolderQueryNext();
    }
    FolderQueryClose();
    return subjects;
  }
};

TEST_F(StoreMessageTest, EveryFieldRoundTripsAsExactBytes) {
  auto in = NewRecord(res::kFolderInbox);
  std::string high;
  for (int b = 1; b < 256; ++b) high += static_cast<char>(b);
  std::strcpy(in->subject, "\x93\xfa\x96\x7b\x8c\xea");  // Japanese in Shift_JIS
  std::strcpy(in->from, "\x83\x65\x83\x58\x83\x67 <t@example.jp>");
  std::strcpy(in->to, "a@example.jp\r\nb@example.jp\tc@example.jp");
  std::strcpy(in->cc, "d@example.jp");
  std::strcpy(in->bcc, "e@example.jp");
  std::strcpy(in->messageId, "<1@example.jp>");
  std::memcpy(in->header, high.data(), high.size());
  std::memset(in->body, 'b', sizeof in->body - 1);  // full room
  in->date = StoreTm{1, 2, 3, 4, 5, 106, 6, 7, 0};
  ASSERT_EQ(MessageAdd(in.get()), 1) << StoreLastError();

  ASSERT_EQ(FolderQueryOpen("alice", res::kFolderInbox, nullptr, 0), 1);
  auto out = NewRecord("");
  std::memset(out.get(), 'Z', sizeof *out);  // the gateway does not clear it first
  ASSERT_EQ(FolderQueryRead(out.get(), 0), 1);
  EXPECT_EQ(std::memcmp(in.get(), out.get(), sizeof *in), 0);
  FolderQueryClose();
}

TEST_F(StoreMessageTest, UnterminatedFieldIsCutOnACharacterBoundary) {
  auto in = NewRecord(res::kFolderInbox);
  // 200 bytes without a NUL: "ab" then Shift_JIS pairs, the last at bytes 198 and 199.
  in->subject[0] = 'a';
  in->subject[1] = 'b';
  for (size_t i = 2; i + 1 < sizeof in->subject; i += 2) {
    in->subject[i] = '\x82';
    in->subject[i + 1] = '\xa0';
  }
  ASSERT_EQ(MessageAdd(in.get()), 1);
  ASSERT_EQ(FolderQueryOpen("alice", res::kFolderInbox, nullptr, 0), 1);
  auto out = NewRecord("");
  ASSERT_EQ(FolderQueryRead(out.get(), 0), 1);
  EXPECT_EQ(std::strlen(out->subject), 198u);
  EXPECT_EQ(std::memcmp(out->subject, in->subject, 198), 0);
}

TEST_F(StoreMessageTest, RefusesRecordsItCannotFile) {
  EXPECT_EQ(MessageAdd(NewRecord("").get()), 0);
  EXPECT_NE(std::string(StoreLastError()).find("folder"), std::string::npos);
  EXPECT_EQ(MessageAdd(nullptr), 0);
  EXPECT_TRUE(Walk("alice", nullptr).empty());
}

TEST_F(StoreMessageTest, QueryIsASnapshotThatMovesAndDeletesDoNotDisturb) {
  for (const char* subject : {"one", "two", "three", "four"}) Add(res::kFolderOutbox, subject);
  Add(res::kFolderInbox, "elsewhere");
  ASSERT_EQ(FolderQueryOpen("alice", res::kFolderOutbox, nullptr, 0), 1);
  Add(res::kFolderOutbox, "added after the snapshot");
  auto record = NewRecord("");
  std::vector<std::string> seen;
  while (FolderQueryRead(record.get(), 0)) {
    seen.push_back(record->subject);
    if (seen.size() % 2 == 1)
      ASSERT_EQ(MessageMove(-1, res::kFolderSent), 1) << StoreLastError();
    else
      ASSERT_EQ(MessageDelete(-1), 1) << StoreLastError();
    FolderQueryNext();
  }
  FolderQueryClose();
  EXPECT_EQ(seen, (std::vector<std::string>{"one", "two", "three", "four"}));
  EXPECT_EQ(Walk("alice", res::kFolderSent), (std::vector<std::string>{"one", "three"}));
  EXPECT_EQ(Walk("alice", res::kFolderOutbox),
            (std::vector<std::string>{"added after the snapshot"}));
}

TEST_F(StoreMessageTest, MessageGoneFromUnderTheQueryIsSkipped) {
  for (const char* subject : {"one", "two", "three"}) Add(res::kFolderOutbox, subject);
  ASSERT_EQ(FolderQueryOpen("alice", res::kFolderOutbox, nullptr, 0), 1);
  // Another process (vordexctl) deletes the second message while the run walks.
  auto& admin = Admin();
  std::vector<storelib::MessageData> messages;
  ASSERT_TRUE(admin.AddPrincipal({PrincipalKind::kUser, "alice"}));
  ASSERT_TRUE(admin.ListMessages({PrincipalKind::kUser, "alice"}, nullptr, &messages));
  ASSERT_TRUE(admin.DeleteMessage({PrincipalKind::kUser, "alice"}, messages[1].id));
  auto record = NewRecord("");
  std::vector<std::string> seen;
  for (; FolderQueryRead(record.get(), 0); FolderQueryNext()) seen.push_back(record->subject);
  EXPECT_EQ(seen, (std::vector<std::string>{"one", "three"}));
}

TEST_F(StoreMessageTest, ActingWithoutACurrentMessageFails) {
  struct Case {
    const char* name;
    bool openQuery;
    int message;
  } cases[] = {
      {"no query", false, -1},
      {"empty query", true, -1},
      {"not the current message", true, 5},
  };
  Add(res::kFolderInbox, "kept");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FolderQueryClose();
    if (c.openQuery) {
      ASSERT_EQ(FolderQueryOpen("alice", c.message == -1 ? res::kFolderOutbox : res::kFolderInbox,
                                nullptr, 0),
                1);
    }
    EXPECT_EQ(MessageMove(c.message, res::kFolderSent), 0);
    EXPECT_EQ(MessageDelete(c.message), 0);
    EXPECT_STRNE(StoreLastError(), "");
    char folder[256] = "junk";
    if (!c.openQuery) {
      EXPECT_EQ(FolderQueryFind(folder, 0, nullptr), 0);
    }
  }
  FolderQueryClose();
  FolderQueryClose();  // harmless twice
  EXPECT_EQ(Walk("alice", res::kFolderInbox), (std::vector<std::string>{"kept"}));
}

TEST_F(StoreMessageTest, MessageIdLookupReturnsFolderAndStoredDate) {
  Add(res::kFolderDeletePending, "a", "<a@example.jp>");
  Add(res::kFolderInbox, "no id", "");
  struct Case {
    const char* name;
    const char* runName;
    const char* messageId;
    int wantFound;
    const char* wantFolder;
  } cases[] = {
      {"stored", "alice", "<a@example.jp>", 1, res::kFolderDeletePending},
      {"other id", "alice", "<b@example.jp>", 0, ""},
      {"id differs in case", "alice", "<A@example.jp>", 0, ""},
      {"empty id matches a message stored without one", "alice", "", 1, res::kFolderInbox},
      {"other run name", "\\Board\\alice", "<a@example.jp>", 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(FolderQueryOpen(c.runName, nullptr, c.messageId, 0), 1);
    char folder[256];
    std::memset(folder, 'Z', sizeof folder);
    StoreTm stored{};
    EXPECT_EQ(FolderQueryFind(folder, 0, &stored), c.wantFound);
    EXPECT_STREQ(folder, c.wantFolder);
    if (c.wantFound) {
      EXPECT_EQ(StoreDayNumber(&stored), Today());
    }
    if (c.wantFound && std::strcmp(c.wantFolder, res::kFolderDeletePending) == 0) {
      EXPECT_EQ(MessageDelete(-1), 1);
    }
    FolderQueryClose();
  }
  ASSERT_EQ(FolderQueryOpen("alice", nullptr, "<a@example.jp>", 0), 1);
  EXPECT_EQ(FolderQueryFind(nullptr, 0, nullptr), 0);  // deleted above
}

// Deleting a message with a Message-Id leaves its key and stored date, per run name,
// until it is forgotten; a message without one, or a sent one, leaves nothing.
TEST_F(StoreMessageTest, DeletedMessageLeavesItsKeyUntilForgotten) {
  Add(res::kFolderInbox, "a", "<a@example.jp>");
  Add(res::kFolderInbox, "no id", "");
  Add(res::kFolderSent, "sent", "<s@example.jp>");  // never received: no key
  for (const char* id : {"<a@example.jp>", "", "<s@example.jp>"}) {
    ASSERT_EQ(FolderQueryOpen("alice", nullptr, id, 0), 1);
    ASSERT_EQ(FolderQueryFind(nullptr, 0, nullptr), 1);
    ASSERT_EQ(MessageDelete(-1), 1);
    FolderQueryClose();
  }
  StoreTm stored{};
  EXPECT_EQ(DeletedKeyFind("alice", "<a@example.jp>", &stored), 1);
  EXPECT_EQ(StoreDayNumber(&stored), Today());
  EXPECT_EQ(DeletedKeyFind("alice", "", &stored), 0);
  EXPECT_EQ(DeletedKeyFind("alice", "<s@example.jp>", &stored), 0);
  EXPECT_EQ(DeletedKeyFind("\\Board\\alice", "<a@example.jp>", &stored), 0);
  EXPECT_EQ(DeletedKeyForget("alice", "<a@example.jp>"), 1);
  EXPECT_EQ(DeletedKeyFind("alice", "<a@example.jp>", &stored), 0);
  EXPECT_EQ(DeletedKeyForget("alice", "<a@example.jp>"), 1) << "none is no failure";
}

// A store of an older schema version is migrated when it is opened: version 2 had neither
// the deleted keys nor the record of server ids, version 3 no record of server ids.
TEST_F(StoreMessageTest, OlderStoresGainTheNewTables) {
  const struct {
    const char* name;
    const char* downgrade;
  } cases[] = {
      {"version 2", "DROP TABLE deleted_message; DROP TABLE server_uid; PRAGMA user_version=2"},
      {"version 3", "DROP TABLE server_uid; PRAGMA user_version=3"},
  };
  for (const auto& c : cases) {
    StoreShutdown();
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(m_path.c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, c.downgrade, nullptr, nullptr, nullptr), SQLITE_OK) << c.name;
    sqlite3_close(db);
    Start("alice");
    Add(res::kFolderInbox, "a", "<a@example.jp>");
    ASSERT_EQ(FolderQueryOpen("alice", nullptr, "<a@example.jp>", 0), 1);
    ASSERT_EQ(FolderQueryFind(nullptr, 0, nullptr), 1);
    ASSERT_EQ(MessageDelete(-1), 1) << StoreLastError();
    FolderQueryClose();
    EXPECT_EQ(DeletedKeyFind("alice", "<a@example.jp>", nullptr), 1) << c.name;
    std::vector<StoreServerId> ids;
    EXPECT_EQ(ServerIdPut("alice", "u1", "<a@example.jp>"), 1) << c.name << ": " << StoreLastError();
    EXPECT_EQ(ServerIdsRead("alice", &ids), 1) << c.name;
    EXPECT_EQ(ids.size(), 1u) << c.name;
    EXPECT_EQ(ServerIdForget("alice", nullptr), 1) << c.name;
  }
}

// A received message keeps its header digest and, when given, its whole source (NUL bytes
// included) beside the record; the record itself is stored as MessageAdd stores it.
TEST_F(StoreMessageTest, ReceivedMessageKeepsItsDigestAndSource) {
  AddUser("alice");
  const std::string source("Subject: s\r\n\r\nbody\0with a NUL\r\n", 30);
  const struct {
    const char* messageId;
    const char* digest;
    const char* source;  // null: none kept
  } cases[] = {{"<kept@x>", "d1", source.c_str()}, {"<digest-only@x>", "d2", nullptr}};
  for (const auto& c : cases) {
    auto record = NewRecord(res::kFolderInbox);
    std::strcpy(record->messageId, c.messageId);
    ASSERT_EQ(MessageAddReceived(record.get(), c.digest, c.source, source.size()), 1) << StoreLastError();
  }
  Add(res::kFolderInbox, "plain", "<plain@x>");
  const struct {
    const char* messageId;
    const char* digest;
  } lookups[] = {{"<kept@x>", "d1"}, {"<digest-only@x>", "d2"}, {"<plain@x>", ""}};
  for (const auto& l : lookups) {
    ASSERT_EQ(FolderQueryOpen("alice", nullptr, l.messageId, 0), 1);
    ASSERT_EQ(FolderQueryFind(nullptr, 0, nullptr), 1) << l.messageId;
    char digest[40];
    EXPECT_EQ(FolderQueryDigest(digest, sizeof digest), 1);
    EXPECT_STREQ(digest, l.digest) << l.messageId;
    FolderQueryClose();
  }
  EXPECT_EQ(FolderQueryDigest(nullptr, 0), 0) << "no current message";

  std::vector<storelib::MessageData> stored;
  ASSERT_TRUE(Admin().ListMessages({PrincipalKind::kUser, "alice"}, nullptr, &stored)) << Admin().Error();
  ASSERT_EQ(stored.size(), 3u);
  std::optional<std::string> got;
  ASSERT_TRUE(Admin().ReadSource({PrincipalKind::kUser, "alice"}, stored[0].id, &got)) << Admin().Error();
  EXPECT_EQ(got, source);
  for (int i : {1, 2}) {
    ASSERT_TRUE(Admin().ReadSource({PrincipalKind::kUser, "alice"}, stored[i].id, &got));
    EXPECT_FALSE(got.has_value()) << i;
  }
  // Deleting the message deletes what was kept beside it.
  ASSERT_TRUE(Admin().DeleteMessage({PrincipalKind::kUser, "alice"}, stored[0].id)) << Admin().Error();
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(m_path.c_str(), &db), SQLITE_OK);
  sqlite3_stmt* count = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT count(*) FROM message_source", -1, &count, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_step(count), SQLITE_ROW);
  EXPECT_EQ(sqlite3_column_int(count, 0), 1);
  sqlite3_finalize(count);
  sqlite3_close(db);
}

// A store made by the version before the kept sources gains their table at start-up and
// keeps its messages.
TEST_F(StoreStartupTest, StoreOfTheFirstSchemaIsMigrated) {
  Start("alice");
  auto record = NewRecord(res::kFolderInbox);
  std::strcpy(record->messageId, "<old@x>");
  ASSERT_EQ(MessageAdd(record.get()), 1) << StoreLastError();
  StoreShutdown();
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(m_path.c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db, "DROP TABLE message_source; DROP TABLE deleted_message; DROP TABLE server_uid; PRAGMA user_version=1", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(db);

  Start("alice");
  ASSERT_EQ(FolderQueryOpen("alice", nullptr, "<old@x>", 0), 1);
  EXPECT_EQ(FolderQueryFind(nullptr, 0, nullptr), 1);
  FolderQueryClose();
  record = NewRecord(res::kFolderInbox);
  ASSERT_EQ(MessageAddReceived(record.get(), "d", "src", 3), 1) << StoreLastError();
}

int64_t PageSizeOf(const std::string& path) {
  sqlite3* db = nullptr;
  EXPECT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  sqlite3_stmt* q = nullptr;
  EXPECT_EQ(sqlite3_prepare_v2(db, "PRAGMA page_size", -1, &q, nullptr), SQLITE_OK);
  EXPECT_EQ(sqlite3_step(q), SQLITE_ROW);
  const int64_t size = sqlite3_column_int64(q, 0);
  sqlite3_finalize(q);
  sqlite3_close(db);
  return size;
}

// A new store gets pages that hold a message row whole; a store that already has pages
// keeps their size (there is no rewrite of an existing file), in either journal mode, and
// its messages are read and filed as before.
TEST_F(StoreStartupTest, NewStoreGetsLargePagesAnExistingStoreKeepsItsOwn) {
  // An older store: its header page written with the size SQLite chose then, its schema
  // by this program; optionally taken out of WAL mode afterwards (a copy made by a tool).
  const struct {
    const char* name;
    int64_t pageSize;  // 0: a new store
    bool rollbackJournal;
    int64_t expected;
  } cases[] = {
      {"new store", 0, false, 16384},
      {"store of 4 KB pages", 4096, false, 4096},
      {"store of 8 KB pages with a rollback journal", 8192, true, 8192},
  };
  for (const auto& c : cases) {
    StoreShutdown();
    std::filesystem::remove_all(m_dir + "/data");
    auto exec = [&](const std::string& sql) {
      sqlite3* db = nullptr;
      ASSERT_EQ(sqlite3_open(m_path.c_str(), &db), SQLITE_OK);
      ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << c.name;
      sqlite3_close(db);
    };
    if (c.pageSize != 0) {
      std::filesystem::create_directories(m_dir + "/data");
      exec("PRAGMA page_size=" + std::to_string(c.pageSize) + "; PRAGMA application_id=1447319601");
      ASSERT_EQ(chmod(m_path.c_str(), 0600), 0);
      Start("alice");
      StoreShutdown();
      if (c.rollbackJournal) exec("PRAGMA journal_mode=DELETE");
    }
    Start("alice");
    for (const char* subject : {"one", "two"}) {
      auto record = NewRecord(res::kFolderOutbox);
      std::strcpy(record->subject, subject);
      std::memset(record->body, 'b', 6000);  // a row larger than a 4 KB page
      ASSERT_EQ(MessageAdd(record.get()), 1) << c.name << ": " << StoreLastError();
    }
    ASSERT_EQ(FolderQueryOpen("alice", res::kFolderOutbox, nullptr, 0), 1);
    auto record = NewRecord("");
    for (; FolderQueryRead(record.get(), 0); FolderQueryNext()) {
      EXPECT_EQ(std::strlen(record->body), 6000u) << c.name;
      ASSERT_EQ(MessageMove(-1, res::kFolderSent), 1) << c.name << ": " << StoreLastError();
    }
    FolderQueryClose();
    StoreShutdown();
    Start("alice");
    ASSERT_EQ(FolderQueryOpen("alice", res::kFolderSent, nullptr, 0), 1);
    std::vector<std::string> sent;
    for (; FolderQueryRead(record.get(), 0); FolderQueryNext()) sent.push_back(record->subject);
    FolderQueryClose();
    EXPECT_EQ(sent, (std::vector<std::string>{"one", "two"})) << c.name;
    StoreShutdown();
    EXPECT_EQ(PageSizeOf(m_path), c.expected) << c.name;
  }
}

TEST_F(StoreMessageTest, StoredDateIsWhenTheMessageEnteredTheStore) {
  auto record = NewRecord(res::kFolderInbox);
  std::strcpy(record->messageId, "<old@example.jp>");
  record->date = StoreTm{0, 0, 0, 1, 0, 80, 0, 0, 0};  // the mail claims 1980
  ASSERT_EQ(MessageAdd(record.get()), 1);
  ASSERT_EQ(FolderQueryOpen("alice", nullptr, "<old@example.jp>", 0), 1);
  StoreTm stored{};
  char folder[256];
  ASSERT_EQ(FolderQueryFind(folder, 0, &stored), 1);
  EXPECT_EQ(StoreDayNumber(&stored), Today());
}

TEST_F(StoreMessageTest, MessagesAreFiledUnderTheRunName) {
  StoreShutdown();
  Start(std::string(res::kBoardPrefix) + "news");
  Add(res::kFolderOutbox, "board message");
  EXPECT_EQ(Walk("\\Board\\news", res::kFolderOutbox),
            (std::vector<std::string>{"board message"}));
  EXPECT_TRUE(Walk("news", res::kFolderOutbox).empty());
  EXPECT_TRUE(Walk("alice", res::kFolderOutbox).empty());
}

class StoreStopTest : public StoreFixture {
 protected:
  void SetUp() override {
    StoreFixture::SetUp();
    AddUser("alice");
    AddUser("bob");
  }
};

TEST_F(StoreStopTest, AdminStopReachesOnlyItsRunAndOnlyOnce) {
  Start("alice");
  EXPECT_EQ(StoreStopRequested(), 0);
  ASSERT_TRUE(Admin().RequestStop({PrincipalKind::kUser, "bob"}));
  EXPECT_EQ(StoreStopRequested(), 0);
  ASSERT_TRUE(Admin().RequestStop({PrincipalKind::kUser, "alice"}));
  EXPECT_EQ(StoreStopRequested(), 1);
  StoreShutdown();
  Start("alice");  // the next run for the name is not stopped by the old request
  EXPECT_EQ(StoreStopRequested(), 0);
}

TEST_F(StoreStopTest, InProcessStopLastsForTheRun) {
  Start("alice");
  StoreRequestStop();
  EXPECT_EQ(StoreStopRequested(), 1);
  StoreShutdown();
  Start("alice");
  EXPECT_EQ(StoreStopRequested(), 0);
}

TEST(StoreDayNumberTest, CountsCalendarDays) {
  struct Case {
    const char* name;
    StoreTm earlier;
    StoreTm later;
    int wantDays;
  } cases[] = {
      {"next day", {59, 59, 23, 1, 0, 126}, {0, 0, 0, 2, 0, 126}, 1},
      {"same day, any hour", {0, 0, 0, 5, 6, 126}, {59, 59, 23, 5, 6, 126}, 0},
      {"across a month", {0, 0, 0, 31, 0, 126}, {0, 0, 0, 1, 1, 126}, 1},
      {"across a year", {0, 0, 0, 31, 11, 125}, {0, 0, 0, 1, 0, 126}, 1},
      {"leap day", {0, 0, 0, 28, 1, 124}, {0, 0, 0, 29, 1, 124}, 1},
      {"after a leap day", {0, 0, 0, 29, 1, 124}, {0, 0, 0, 1, 2, 124}, 1},
      {"no leap day in 2100", {0, 0, 0, 28, 1, 200}, {0, 0, 0, 1, 2, 200}, 1},
      {"leap year", {0, 0, 0, 1, 0, 124}, {0, 0, 0, 1, 0, 125}, 366},
      {"common year", {0, 0, 0, 1, 0, 125}, {0, 0, 0, 1, 0, 126}, 365},
      {"keep period", {0, 0, 0, 20, 11, 125}, {0, 0, 0, 20, 0, 126}, 31},
      {"month out of range carries", {0, 0, 0, 1, 0, 127}, {0, 0, 0, 1, 12, 126}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(StoreDayNumber(&c.later) - StoreDayNumber(&c.earlier), c.wantDays);
  }
  StoreTm epoch{0, 0, 0, 1, 0, 70};
  EXPECT_EQ(StoreDayNumber(&epoch), 0);
}

TEST(StoreCopyTextTest, NeverCutsADoubleByteCharacter) {
  struct Case {
    const char* name;
    const char* src;
    int limit;
    const char* want;
  } cases[] = {
      {"ASCII fits", "abc", 5, "abc"},
      {"ASCII cut", "abcdef", 4, "abcd"},
      {"pair fits exactly", "a\x82\xa0", 3, "a\x82\xa0"},
      {"pair would be cut", "ab\x82\xa0", 3, "ab"},
      {"second byte 0x5c is a trail byte", "\x95\x5c\x95\x5c", 3, "\x95\x5c"},
      {"katakana half-width is single", "\xb1\xb2\xb3", 2, "\xb1\xb2"},
      {"lead byte 0xE0 range", "\xe0\x40x", 1, ""},
      {"zero limit", "abc", 0, ""},
      {"negative limit", "abc", -3, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    char dst[16];
    std::memset(dst, 'Z', sizeof dst);
    StoreCopyText(dst, c.src, c.limit);
    EXPECT_STREQ(dst, c.want);
  }
  char dst[4] = "Z";
  StoreCopyText(dst, nullptr, 3);
  EXPECT_STREQ(dst, "");
}

}  // namespace
