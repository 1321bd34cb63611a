// vordexctl as its users run it: UTF-8 in, exact Shift_JIS bytes stored, UTF-8 out;
// refusals that leave nothing behind; passwords; exit statuses.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "res/vordex_texts.h"
#include "store/store.h"
#include "tests/peer/test_certs.h"

namespace {

using nlohmann::json;

// Runs the built vordexctl as a child process and checks its exit status and both outputs, then in
// several tests opens the same store in this process to see what was really kept. Each test has
// its own temporary directory with store and key file, which the child finds through the
// environment. Run does the work, Ok adds the demand for status 0, and Messages parses the JSON
// listing. The statuses wanted are 0 for success, 1 for a refusal and 2 for a wrong command line.
struct Result {
  int status = -1;
  std::string out;
  std::string err;
};

// A file that cannot be opened reads as an empty string, so a caller may name one that need not
// exist, such as the store's "-wal" file.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class VordexctlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X letters, so the pattern must be a writable array
    // and not a pointer to a literal.
    char pattern[] = "/tmp/vordexctl-test-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    m_dir = pattern;
    m_store = m_dir + "/store.db";
    // The child inherits this environment over fork and execv, which lets the tests run commands
    // without a --store option.
    setenv("VORDEX_STORE", m_store.c_str(), 1);
    setenv("VORDEX_STORE_KEY_FILE", (m_dir + "/store.key").c_str(), 1);
    // Points the store functions called in this process at the file that the child uses.
    StoreSetLocation(m_store.c_str());
  }
  void TearDown() override {
    // Closes the store before its directory goes. Tests may leave it open after StoreStartup, and
    // it is called as well for those that never opened it.
    StoreShutdown();
    std::filesystem::remove_all(m_dir);
  }

  // Runs vordexctl with `args` and `input` on standard input.
  Result Run(std::vector<std::string> args, const std::string& input = "") {
    // The standard streams are files and not pipes, so a long output cannot fill a pipe and block
    // the child while the parent sits in waitpid.
    const std::string in = m_dir + "/in", out = m_dir + "/out", err = m_dir + "/err";
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before the child opens it.
    std::ofstream(in, std::ios::binary) << input;
    pid_t pid = fork();
    if (pid == 0) {
      // O_TRUNC empties the output files, so a result never holds text from the run before.
      int fds[] = {open(in.c_str(), O_RDONLY), open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600),
                   open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600)};
      for (int i = 0; i < 3; ++i) dup2(fds[i], i);
      std::string program = VORDEXCTL_PATH;
      // The pointers refer to the characters of program and args, which both live until execv. The
      // list must end with a null pointer.
      std::vector<char*> argv{program.data()};
      for (std::string& arg : args) argv.push_back(arg.data());
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      // Reached only if execv failed. _exit skips the exit handlers and stream buffers copied from
      // the parent, and 127 is a status no test expects.
      _exit(127);
    }
    Result result;
    int status = 0;
    waitpid(pid, &status, 0);
    // A child ended by a signal has no exit status; 128 stands for that and fails a test that
    // wants 0, 1 or 2.
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128;
    result.out = ReadAll(out);
    result.err = ReadAll(err);
    return result;
  }
  // Runs and expects success; its standard output.
  std::string Ok(std::vector<std::string> args, const std::string& input = "") {
    Result r = Run(args, input);
    // An expect does not stop the test, so after a failure the caller still goes on with whatever
    // was printed.
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out;
  }
  // json::parse throws on text that is not JSON, such as the empty output of a failed run, and
  // that ends the test.
  json Messages(const std::string& name) { return json::parse(Ok({"list", name, "--json"})); }

  std::string m_dir;
  std::string m_store;
};

TEST_F(VordexctlTest, TextsRoundTripAsExactShiftJis) {
  Ok({"user", "add", "alice"});
  struct Case {
    const char* name;
    const char* option;  // compose option, or null for the body
    const char* utf8;
    const char* field;  // show --raw field
    const char* wantSjis;
  } cases[] = {
      {"subject", "--subject", "日本語の件名", "subject", "\x93\xfa\x96\x7b\x8c\xea\x82\xcc\x8c\x8f\x96\xbc"},
      {"half-width katakana", "--subject", "ｱｲｳ", "subject", "\xb1\xb2\xb3"},
      {"NEC special", "--subject", "①", "subject", "\x87\x40"},
      {"IBM extension", "--subject", "髙", "subject", "\xfb\xfc"},
      {"trail byte 0x5c", "--subject", "表示", "subject", "\x95\x5c\x8e\xa6"},
      {"from", "--from", "山田 <y@example.jp>", "from", "\x8e\x52\x93\x63 <y@example.jp>"},
      {"to", "--to", "鈴木 <s@example.jp>", "to", "\x97\xe9\x96\xd8 <s@example.jp>"},
      {"message id", "--message-id", "<a.b@example.jp>", "message_id", "<a.b@example.jp>"},
      {"body gets CR LF", nullptr, "一行目\nline 2\r\nlast", "body",
       "\x88\xea\x8d\x73\x96\xda\r\nline 2\r\nlast"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args{"compose", "alice", "--to", "x@example.jp"};
    if (c.option) {
      // The list is cut back to "compose alice", so that the address of this case is the only To
      // entry and not a second one after the default.
      if (std::strcmp(c.option, "--to") == 0) args.resize(2);
      args.insert(args.end(), {c.option, c.utf8});
    }
    // A case without an option sends its text as the body on standard input; the others send an
    // empty body.
    Result composed = Run(args, c.option ? "" : c.utf8);
    ASSERT_EQ(composed.status, 0) << composed.err;
    // The new message's id is the first line that compose prints.
    std::string id = composed.out.substr(0, composed.out.find('\n'));
    // The raw output must equal the stored bytes exactly, with no line end added. The three
    // half-width letters ｱｲｳ, nine bytes in UTF-8, must come back as the three bytes b1 b2 b3.
    EXPECT_EQ(Ok({"show", "alice", id, "--raw", c.field}), c.wantSjis);
    json shown = json::parse(Ok({"show", "alice", id, "--json"}));
    std::string want = c.utf8;
    if (std::strcmp(c.field, "body") == 0) want = "一行目\r\nline 2\r\nlast";
    EXPECT_EQ(shown[c.field].get<std::string>(), want);
    EXPECT_EQ(shown["folder"], "送信トレイ");
    // The same folder in its two forms: the JSON above shows it in UTF-8, while the raw field
    // holds the Shift_JIS bytes of kFolderOutbox.
    EXPECT_EQ(Ok({"show", "alice", id, "--raw", "folder"}), res::kFolderOutbox);
  }
}

TEST_F(VordexctlTest, RefusalsLeaveNothingBehind) {
  Ok({"user", "add", "alice"});
  // One byte for each letter, so this is one past the 199 that a subject may have.
  const std::string longSubject(200, 's');
  const std::string longBody(32766, 'b');  // fits, but its CR LF line end makes 32,768
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string input;
    const char* wantInError;
  } cases[] = {
      {"subject of 200 bytes", {"--subject", longSubject}, "", "at most 199"},
      {"subject with no Shift_JIS form", {"--subject", "😀"}, "", "U+1F600"},
      {"body too long", {}, longBody + "\n", "at most 32767"},
      {"body with no Shift_JIS form on line 3", {}, "a\nb\n한국어\n", "line 3"},
      {"body of invalid UTF-8", {}, "\xff\xfe", "not valid UTF-8"},
      {"address with no Shift_JIS form", {"--cc", "ä@example.jp"}, "", "U+00E4"},
      {"Message-Id too long", {"--message-id", "<" + std::string(258, 'm') + "@x.jp>"}, "", "at most 263"},
      // What a run would refuse to send, or send wrongly, is refused here.
      {"To entry past the address buffer", {"--to", std::string(528, 'a') + "@example.jp"}, "",
       "longer than 511 bytes"},
      {"Bcc entry past the address buffer", {"--bcc", "\"" + std::string(520, 'n') + "\" <b@example.jp>"}, "",
       "longer than 511 bytes"},
      {"Message-Id without angle brackets", {"--message-id", "a.b@example.jp"}, "", "<left@domain>"},
      {"Message-Id without a domain", {"--message-id", "<a.b>"}, "", "<left@domain>"},
      {"Message-Id with text after it", {"--message-id", "<a@b> x"}, "", "<left@domain>"},
      {"Message-Id not ASCII", {"--message-id", "<名前@example.jp>"}, "", "<left@domain>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args{"compose", "alice", "--to", "x@example.jp"};
    // The options of the case follow a good To address. In the "--to" case the long entry is thus
    // a second one, and the good one does not save the command.
    args.insert(args.end(), c.args.begin(), c.args.end());
    Result r = Run(args, c.input);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(c.wantInError), std::string::npos) << r.err;
    // No id may be printed for a message that was not stored.
    EXPECT_EQ(r.out, "");
  }
  // Looks once after all the cases: a refused command that had still stored its message would show
  // up here.
  EXPECT_EQ(Messages("alice"), json::array());
  // Exactly at the limits it is taken.
  Ok({"compose", "alice", "--to", "x@example.jp", "--subject", std::string(199, 's')},
     std::string(32765, 'b') + "\n");
  // The body of 32,765 letters grows by CR LF to 32,767 bytes and the subject has 199, so both
  // limits include their last value.
  EXPECT_EQ(Messages("alice").size(), 1u);
}

// Mend: a line break in a text that becomes a header line would let it add header fields
// (a hidden Bcc, say) to the mail the gateway sends.
TEST_F(VordexctlTest, MendHeaderTextsRefuseLineBreaks) {
  Ok({"user", "add", "alice"});
  struct Case {
    const char* name;
    std::vector<std::string> args;
    // Rows that give no text of their own expect this one. The Message-Id row differs because its
    // form check answers with "<left@domain>".
    const char* wantInError = "control character";
  } cases[] = {
      {"subject", {"--subject", "hi\r\nBcc: spy@example.jp"}},
      {"From text", {"--from", "a\nBcc: spy@example.jp"}},
      {"Message-Id", {"--message-id", "<x@y>\r\nBcc: spy@example.jp"}, "<left@domain>"},
      {"To entry", {"--to", "a@example.jp\rBcc: spy@example.jp"}},
      {"other control", {"--subject", "bell\x07"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args{"compose", "alice", "--to", "x@example.jp"};
    // The To row adds a second entry after the good one, so the check must reach beyond the first
    // address.
    args.insert(args.end(), c.args.begin(), c.args.end());
    Result r = Run(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(c.wantInError), std::string::npos) << r.err;
  }
  EXPECT_EQ(Messages("alice"), json::array());
}

TEST_F(VordexctlTest, NamesAreCheckedAndUsersAndBoardsAreDistinct) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int wantStatus;
  } cases[] = {
      {"user", {"user", "add", "x"}, 0},
      {"board of the same name", {"user", "add", "x", "--board"}, 0},
      {"user twice", {"user", "add", "x"}, 1},
      {"Japanese name", {"user", "add", "山田"}, 0},
      {"name with no Shift_JIS form", {"user", "add", "😀"}, 1},
      {"user named like a board run", {"user", "add", "\\Board\\y"}, 1},
      {"empty name", {"user", "add", ""}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The rows share one store and depend on their order: "user twice" is refused only because the
    // first row added x, while the board x between them is taken as a separate name.
    EXPECT_EQ(Run(c.args).status, c.wantStatus);
  }
  json all = json::parse(Ok({"user", "list", "--json"}));
  // Three of the additions succeed: the user x, the board x and 山田.
  ASSERT_EQ(all.size(), 3u);
  // The list puts users before boards and does not follow the order of adding: the board x was
  // added second but comes last.
  EXPECT_EQ(all[0], (json{{"name", "x"}, {"kind", "user"}, {"run_name", "x"}}));
  // A board's run name is its name after \Board\, so a user named \Board\y would have the run name
  // of a board y. Such a user name is refused above.
  EXPECT_EQ(all[2], (json{{"name", "x"}, {"kind", "board"}, {"run_name", "\\Board\\x"}}));

  Ok({"compose", "x", "--board", "--to", "a@example.jp", "--from", "作者"});
  // Without --board the name x means the user, whose list must stay empty although the board x has
  // a message.
  EXPECT_EQ(Messages("x"), json::array());
  EXPECT_EQ(json::parse(Ok({"list", "x", "--board", "--json"})).size(), 1u);
  // The gateway finds the board's outbox under the whole run name.
  ASSERT_EQ(StoreStartup("\\Board\\x", "Vordex"), 1) << StoreLastError();
  ASSERT_EQ(FolderQueryOpen("\\Board\\x", res::kFolderOutbox, nullptr, 0), 1);
  auto record = std::make_unique<MessageRecord>();
  ASSERT_EQ(FolderQueryRead(record.get(), 0), 1);
  // The From text 作者 as its four Shift_JIS bytes.
  EXPECT_STREQ(record->from, "\x8d\xec\x8e\xd2");
  EXPECT_STREQ(record->to, "a@example.jp");
}

TEST_F(VordexctlTest, RemoveRefusesWhileMessagesRemainUnlessForced) {
  Ok({"user", "add", "alice"});
  Ok({"value", "alice", "Mail\\Keep", "10"});
  Ok({"compose", "alice", "--to", "a@example.jp"});
  Result refused = Run({"user", "remove", "alice"});
  EXPECT_EQ(refused.status, 1);
  // The refusal says how many messages are in the way, here the one just composed.
  EXPECT_NE(refused.err.find("1 message"), std::string::npos) << refused.err;
  EXPECT_EQ(Messages("alice").size(), 1u);
  Ok({"user", "remove", "alice", "--force"});
  // With the user gone the name itself is unknown, so even listing fails.
  EXPECT_EQ(Run({"list", "alice"}).status, 1);
  Ok({"user", "add", "alice"});  // a new user of that name starts empty
  EXPECT_EQ(Messages("alice"), json::array());
  // The value 10 set for the first alice must not pass to the new user of that name; reading a
  // value that is not set gives status 1.
  EXPECT_EQ(Run({"value", "alice", "Mail\\Keep"}).status, 1);
  EXPECT_EQ(Run({"user", "remove", "nobody"}).status, 1);
}

TEST_F(VordexctlTest, PasswordIsTakenFromStandardInputAndNeverShown) {
  const std::string password = "pa55-Word_xyz";
  Ok({"user", "add", "alice"});
  // A password is not accepted as an argument, and this counts as a wrong command line, hence 2
  // and not 1.
  EXPECT_EQ(Run({"account", "alice", "--password", password}).status, 2);
  // The line end on standard input is not part of the password: the store is checked below for the
  // text without it.
  Result set = Run({"account", "alice", "--pop-user", "alice", "--password-stdin"}, password + "\n");
  ASSERT_EQ(set.status, 0) << set.err;
  Result shown = Run({"account", "alice"});
  // Fields that were not given are shown with an empty value, and the password only as set or
  // unset.
  EXPECT_EQ(shown.out, "pop-user: alice\npop-server: \naddress: \npassword: set\n");
  // The write-ahead log beside the store is searched as well, since recent writes can be there
  // before they reach the main file.
  for (const std::string& text : {set.out, set.err, shown.out, shown.err, ReadAll(m_store),
                                  ReadAll(m_store + "-wal")})
    EXPECT_EQ(text.find(password), std::string::npos);

  ASSERT_EQ(StoreStartup("alice", "Vordex"), 1) << StoreLastError();
  ASSERT_EQ(UserOpen(0, "alice", nullptr), 1);
  auto account = std::make_unique<MailAccount>();
  ASSERT_EQ(UserAccountGet(0, account.get()), 1) << StoreLastError();
  // Reading the account through the store functions shows that the password was kept whole, which
  // the word "set" alone does not prove.
  EXPECT_EQ(account->popPassword, password);
  // Closes the user only. The store stays open in this process during the runs below, until
  // TearDown.
  UserClose();

  // A password of 100 bytes is too long and is refused, whereas empty input is a valid way to
  // remove the one that is set.
  EXPECT_EQ(Run({"account", "alice", "--password-stdin"}, std::string(100, 'p')).status, 1);
  EXPECT_EQ(Run({"account", "alice", "--password-stdin"}, "").status, 0);  // clears it
  EXPECT_NE(Ok({"account", "alice"}).find("password: unset"), std::string::npos);
}

TEST_F(VordexctlTest, ValuesServersMovesAndDeletes) {
  Ok({"user", "add", "alice"});
  Ok({"user", "add", "bob"});
  EXPECT_EQ(Run({"value", "alice", "Mail\\Keep"}).status, 1);
  Ok({"value", "alice", "Mail\\Keep", "-5"});
  EXPECT_EQ(Ok({"value", "alice", "Mail\\Keep"}), "-5\n");
  // A new value together with --unset contradicts itself, so it is a wrong command line and not a
  // refusal.
  EXPECT_EQ(Run({"value", "alice", "Mail\\Keep", "1", "--unset"}).status, 2);
  Ok({"value", "alice", "Mail\\Keep", "--unset"});
  EXPECT_EQ(Run({"value", "alice", "Mail\\Keep"}).status, 1);

  // Before anything is set both addresses are empty and TLS is off.
  EXPECT_EQ(Ok({"servers"}), "pop:  (tls: off)\nsmtp:  (tls: off)\n");
  Ok({"servers", "--pop", "127.0.0.1:1110", "--smtp", "[::1]:2525"});
  // No mode was given, so setting the address chose one: ports 1110 and 2525 are neither 995 nor
  // 465, which gives starttls.
  EXPECT_EQ(Ok({"servers"}), "pop: 127.0.0.1:1110 (tls: starttls)\nsmtp: [::1]:2525 (tls: starttls)\n");

  std::string id = Ok({"compose", "alice", "--to", "a@example.jp"});
  // Drops the line end after the id; left in, it would become part of the argument in the commands
  // below.
  id.pop_back();
  EXPECT_EQ(Run({"move", "bob", id, "消去待ち"}).status, 1);  // not bob's message
  Ok({"move", "alice", id, "消去待ち"});
  EXPECT_EQ(Ok({"show", "alice", id, "--raw", "folder"}), res::kFolderDeletePending);
  EXPECT_EQ(Messages("alice")[0]["folder"], "消去待ち");
  // The message still exists, but the folder filter must no longer find it in the outbox.
  EXPECT_EQ(json::parse(Ok({"list", "alice", "--folder", "送信トレイ", "--json"})), json::array());
  EXPECT_EQ(Run({"delete", "bob", id}).status, 1);
  // Succeeds only if bob's attempt just before left the message in place. A second delete of the
  // same id then finds nothing and gives 1.
  Ok({"delete", "alice", id});
  EXPECT_EQ(Run({"delete", "alice", id}).status, 1);
  EXPECT_EQ(Messages("alice"), json::array());
}

TEST_F(VordexctlTest, MendReceivedBytesShowSafelyAndRawUnchanged) {
  Ok({"user", "add", "alice"});
  ASSERT_EQ(StoreStartup("alice", "Vordex"), 1);
  // The record goes straight into the store, because compose would refuse a subject with control
  // characters.
  auto record = std::make_unique<MessageRecord>();
  // Zeroing makes the text fields that are not filled below empty strings.
  std::memset(record.get(), 0, sizeof *record);
  std::strcpy(record->folder, res::kFolderInbox);
  std::strcpy(record->subject, "\x1b]0;owned\x07\x93\xfa");  // terminal escape, then 日
  std::strcpy(record->header, "X-Junk: \x80\xff\xfe\r\n");   // bytes with no meaning
  // The values are second, minute 5, hour 9, day 3, month 1 counted from zero and year 126 counted
  // from 1900, which is the 2026-02-03T09:05 expected below.
  record->date = StoreTm{0, 5, 9, 3, 1, 126};
  ASSERT_EQ(MessageAdd(record.get()), 1) << StoreLastError();
  StoreShutdown();
  json listed = Messages("alice");
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["subject"], "\x1b]0;owned\x07日");  // JSON escapes it
  EXPECT_EQ(listed[0]["date"], "2026-02-03T09:05");
  std::string id = std::to_string(listed[0]["id"].get<int>());
  std::string human = Ok({"show", "alice", id});
  // The plain view must not pass an escape to the terminal. Escape and bell each become U+FFFD,
  // the bytes ef bf bd, and the letters between them stay readable.
  EXPECT_EQ(human.find('\x1b'), std::string::npos);
  EXPECT_NE(human.find("\xef\xbf\xbd]0;owned\xef\xbf\xbd日"), std::string::npos) << human;
  // The raw field is the exception: it gives back the stored bytes, even those with no meaning as
  // text.
  EXPECT_EQ(Ok({"show", "alice", id, "--raw", "header"}), record->header);
  // JSON text has to be valid UTF-8, so bytes that stand for no character appear as U+FFFD.
  EXPECT_NE(json::parse(Ok({"show", "alice", id, "--json"}))["header"].get<std::string>().find(
                "\xef\xbf\xbd"),
            std::string::npos);
}

TEST_F(VordexctlTest, StopReachesTheRunningGatewayForThatName) {
  Ok({"user", "add", "news", "--board"});
  // This process takes the part of the running gateway under the board's run name; the request has
  // to reach it from another process through the store.
  ASSERT_EQ(StoreStartup("\\Board\\news", "Vordex"), 1) << StoreLastError();
  EXPECT_EQ(StoreStopRequested(), 0);
  EXPECT_EQ(Run({"stop", "news"}).status, 1);  // no user "news"
  // A stop for a name that does not exist must not reach the board of the same name.
  EXPECT_EQ(StoreStopRequested(), 0);
  Ok({"stop", "news", "--board"});
  // The request is seen without opening the store again.
  EXPECT_EQ(StoreStopRequested(), 1);
}

TEST_F(VordexctlTest, ExitStatuses) {
  const std::string notADb = m_dir + "/text.db";
  // Plain text where a database should be. Mode 0600 below keeps the case from being refused for
  // its permissions instead of its content.
  std::ofstream(notADb) << std::string(8192, 't');
  ::chmod(notADb.c_str(), 0600);
  // Mode 0644 lets others read this file, and the error must name the command that puts it right.
  const std::string shared = m_dir + "/shared.db";
  std::ofstream(shared) << "";
  ::chmod(shared.c_str(), 0644);
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int wantStatus;
    std::string wantInOutput;
  } cases[] = {
      {"help", {"--help"}, 0, "Exit status:"},
      {"no command", {}, 2, ""},
      {"unknown option", {"list", "alice", "--bogus"}, 2, ""},
      {"id not a number", {"show", "alice", "abc"}, 2, ""},
      {"raw field unknown", {"show", "alice", "1", "--raw", "date"}, 2, ""},
      {"json and raw", {"show", "alice", "1", "--raw", "body", "--json"}, 2, ""},
      {"compose without --to", {"compose", "alice"}, 2, ""},
      {"no such message", {"show", "alice", "99"}, 1, "no message 99"},
      {"no such user", {"list", "nobody"}, 1, "no user nobody"},
      {"store cannot be created", {"--store", "/proc/vordex-no/s.db", "init"}, 1, "cannot"},
      {"store not a database", {"--store", notADb, "list", "alice"}, 1, "not a database"},
      {"store open to others", {"--store", shared, "list", "alice"}, 1, "chmod 600 " + shared},
      {"PostgreSQL store not reachable", {"--store", "postgresql://vordex@127.0.0.1:1/x", "init"}, 1,
       "cannot open store postgresql://vordex@127.0.0.1:1/x"},
  };
  // alice must exist, so that the case with id 99 fails over the message and not over the user.
  Ok({"user", "add", "alice"});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result r = Run(c.args);
    EXPECT_EQ(r.status, c.wantStatus) << r.err;
    // The text may be on either output, so both are searched. An empty text is found in anything,
    // which leaves such rows to check the status only.
    EXPECT_NE((r.out + r.err).find(c.wantInOutput), std::string::npos) << r.out << r.err;
  }
}


// --- TLS and the submission log-in ------------------------------------------------------

struct TlsSetCase {
  const char* name;
  std::vector<std::string> args;
  const char* input;
  int status;
  std::string want;  // in the output of `servers` (status 0) or on standard error
};

TEST_F(VordexctlTest, TlsSettingsAreCheckedWhenSetAndShownBesideTheServers) {
  const vtest::TestCerts& certs = vtest::TestCerts::Get();
  // The CA file cases need the generated certificates, so without them the test stops here.
  ASSERT_TRUE(certs.Ok());
  const TlsSetCase cases[] = {
      {"port 995 means implicit", {"--pop", "mail.example.jp:995"}, "", 0, "pop: mail.example.jp:995 (tls: implicit)"},
      {"port 465 means implicit", {"--smtp", "mail.example.jp:465"}, "", 0, "smtp: mail.example.jp:465 (tls: implicit)"},
      {"any other port starttls", {"--smtp", "mail.example.jp"}, "", 0, "smtp: mail.example.jp (tls: starttls)"},
      {"a mode given wins", {"--pop", "mail.example.jp:995", "--pop-tls", "off"}, "", 0, "pop: mail.example.jp:995 (tls: off)"},
      {"CA file", {"--pop-tls", "starttls", "--pop-ca-file", certs.Ca()}, "", 0, "(tls: starttls, CA file: " + certs.Ca() + ")"},
      {"unknown mode", {"--smtp-tls", "ssl"}, "", 1, "--smtp-tls: \"ssl\" is not starttls, implicit or off"},
      {"CA file missing", {"--smtp-ca-file", "/nonexistent/ca.pem"}, "", 1,
       "cannot read the CA file /nonexistent/ca.pem: No such file or directory"},
      {"CA file without certificates", {"--smtp-ca-file", certs.Key("server")}, "", 1, "cannot use the CA file"},
      {"log-in without TLS", {"--smtp-tls", "off", "--smtp-user", "bob"}, "", 1, "never sent without TLS"},
      {"log-in", {"--smtp-tls", "starttls", "--smtp-user", "bob", "--smtp-password-stdin"}, "s3cret-Pass\n", 0,
       "smtp-user: bob\nsmtp-password: set\n"},
      {"TLS off under a log-in", {"--smtp-tls", "off"}, "", 1, "never sent without TLS"},
  };
  // The rows build on one store in this order. The last one is refused because the row before it
  // stored the log-in bob, and "a mode given wins" sets off where port 995 alone would give
  // implicit.
  for (const TlsSetCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args{"servers"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const Result set = Run(args, c.input);
    // An assert, since later rows rely on what the earlier ones stored.
    ASSERT_EQ(set.status, c.status) << set.err;
    // After a success the settings are read back by a separate command, so the check covers what
    // was stored; after a refusal the error text is checked.
    const std::string shown = c.status == 0 ? Ok({"servers"}) : set.err;
    EXPECT_NE(shown.find(c.want), std::string::npos) << shown;
    for (const std::string& text : {set.out, set.err, shown, ReadAll(m_store), ReadAll(m_store + "-wal")})
      EXPECT_EQ(text.find("s3cret-Pass"), std::string::npos);
  }
}

TEST_F(VordexctlTest, ARunUsesTheAccountsOwnTlsOverTheServers) {
  const vtest::TestCerts& certs = vtest::TestCerts::Get();
  ASSERT_TRUE(certs.Ok());
  Ok({"user", "add", "alice"});
  Ok({"user", "add", "bob"});
  {
    SCOPED_TRACE("a store made before reads as TLS off and no log-in");
    ASSERT_EQ(StoreStartup("alice", "Vordex"), 1) << StoreLastError();
    RunTlsSettings tls;
    ASSERT_EQ(SettingsReadTls("alice", &tls), 1) << StoreLastError();
    EXPECT_EQ(tls.popTls, "off");
    EXPECT_EQ(tls.smtpTls, "off");
    EXPECT_EQ(tls.smtpUser, "");
    StoreShutdown();
  }
  // The settings for all runs: POP3 without a port gives starttls and port 465 gives implicit. The
  // password has no line end here but has one for alice below; both are stored without it.
  Ok({"servers", "--pop", "pop.example.jp", "--smtp", "smtp.example.jp:465", "--smtp-user", "shared",
      "--smtp-password-stdin"}, "servers-pass");
  // alice gets her own POP3 server and her own SMTP log-in, but no SMTP server of her own.
  Ok({"account", "alice", "--pop-server", "own.example.jp:995", "--pop-ca-file", certs.Ca(),
      "--smtp-user", "alice@example.jp", "--smtp-password-stdin"}, "alice-pass\n");
  // Both options would read the one standard input, so they are refused together.
  EXPECT_EQ(Run({"account", "alice", "--password-stdin", "--smtp-password-stdin"}, "x").status, 1);
  EXPECT_NE(Ok({"account", "alice"}).find("pop-server: own.example.jp:995 (tls: implicit, CA file: " +
                                         certs.Ca() + ")\n"),
            std::string::npos);
  struct Want {
    const char* run;
    const char* popTls;
    std::string popCa;
    const char* smtpTls;
    const char* user;
    const char* password;
  };
  // alice's POP3 mode and CA file come from her account and her implicit SMTP mode from the
  // servers, with her own log-in on top. bob has set nothing, so the servers decide everything,
  // and alice's CA file must not show up for him.
  for (const Want& w : {Want{"alice", "implicit", certs.Ca(), "implicit", "alice@example.jp", "alice-pass"},
                        Want{"bob", "starttls", "", "implicit", "shared", "servers-pass"}}) {
    SCOPED_TRACE(w.run);
    ASSERT_EQ(StoreStartup(w.run, "Vordex"), 1) << StoreLastError();
    // A new object for each run, so that nothing read for alice can remain in bob's result.
    RunTlsSettings tls;
    ASSERT_EQ(SettingsReadTls(w.run, &tls), 1) << StoreLastError();
    EXPECT_EQ(tls.popTls, w.popTls);
    EXPECT_EQ(tls.popCaFile, w.popCa);
    EXPECT_EQ(tls.smtpTls, w.smtpTls);
    EXPECT_EQ(tls.smtpUser, w.user);
    EXPECT_EQ(tls.smtpPassword, w.password);
    StoreShutdown();
  }
}

}  // namespace
