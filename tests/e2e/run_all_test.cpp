// vordexctl run-all seen from outside: twenty names against a real Dovecot and SMTP sink
// (one with a wrong password, one served by a run already going), with at most N runs at
// once counted by a wrapper beside vordexctl; its report and exit status from stand-in
// runs that end in every way, and the command line each run gets; the progress line on a
// terminal; a stop that reaches every run; and the journal's priority prefixes on its
// lines and on vordex's own.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "res/vordex_texts.h"
#include "tests/e2e/e2e_fixture.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;
using storelib::Principal;
using storelib::PrincipalKind;

std::string FileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

void WriteScript(const std::string& path, const std::string& text) {
  std::ofstream(path) << text;
  fs::permissions(path, fs::perms::owner_all);
}

std::string DeviceInode(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
}

// A loopback POP3 "server" that accepts connections and never says a word: a run that
// reaches it waits in its log-in for as long as its time-out allows.
class SilentServer {
 public:
  SilentServer() {
    m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(m_fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(m_fd, 32) != 0 ||
        ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      ADD_FAILURE() << "no listener: " << std::strerror(errno);
    }
    m_port = ntohs(addr.sin_port);
  }
  ~SilentServer() {
    for (int fd : m_clients) ::close(fd);
    ::close(m_fd);
  }
  std::string Host() const { return "127.0.0.1:" + std::to_string(m_port); }
  // Accepts until `count` clients have come, or the time is up.
  bool WaitClients(size_t count, int timeoutMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (m_clients.size() < count) {
      const int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                            deadline - std::chrono::steady_clock::now())
                                            .count());
      pollfd p{m_fd, POLLIN, 0};
      if (left <= 0 || ::poll(&p, 1, left) <= 0) return false;
      const int fd = ::accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0) m_clients.push_back(fd);
    }
    return true;
  }
  // Clients that came in addition, without waiting.
  size_t Clients() {
    WaitClients(m_clients.size() + 1000, 0);
    return m_clients.size();
  }
  // True when every accepted client has closed its end within the time.
  bool AllClosed(int timeoutMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (int fd : m_clients) {
      char byte;
      for (;;) {
        const int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                              deadline - std::chrono::steady_clock::now())
                                              .count());
        pollfd p{fd, POLLIN, 0};
        if (left <= 0 || ::poll(&p, 1, left) <= 0) return false;
        if (::read(fd, &byte, 1) <= 0) break;
      }
    }
    return true;
  }

 private:
  int m_fd = -1;
  int m_port = 0;
  std::vector<int> m_clients;
};

class RunAll : public GatewayRun {
 protected:
  std::string Vordexctl() const {
    return (fs::path(VordexBinary()).parent_path().parent_path() / "tools" / "vordexctl").string();
  }
  // The environment of a run-all whose vordex is found on PATH.
  std::vector<std::string> PathEnv() const {
    std::vector<std::string> env = m_env;
    env.push_back("PATH=" + fs::path(VordexBinary()).parent_path().string() + ":/usr/bin:/bin");
    return env;
  }
  // A copy of vordexctl in DIR/bin with `vordexScript` as the vordex beside it.
  std::string BesideVordex(const std::string& vordexScript) {
    const std::string bin = m_dir + "/bin";
    fs::create_directories(bin);
    fs::copy_file(Vordexctl(), bin + "/vordexctl", fs::copy_options::overwrite_existing);
    WriteScript(bin + "/vordex", vordexScript);
    return bin + "/vordexctl";
  }
  void Add(const Principal& who, const storelib::AccountChange& change) {
    ASSERT_TRUE(m_admin.AddPrincipal(who)) << m_admin.Error();
    ASSERT_TRUE(m_admin.WriteAccount(who, change)) << m_admin.Error();
  }
  // run-all's standard output as one line per name (the name before ": ") and the
  // closing line.
  static std::map<std::string, std::string> ByName(const std::string& out) {
    std::map<std::string, std::string> lines;
    for (const std::string& line : Lines(out)) {
      const size_t colon = line.find(": ");
      if (colon != std::string::npos) lines[line.substr(0, colon)] = line.substr(colon + 2);
    }
    return lines;
  }
};

// Stand-in runs, chosen by name, end in each way a run can; the report and the exit
// status follow from them.
TEST_F(RunAll, ReportsEachRunsStatusAndLastLine) {
  const std::string ctl = BesideVordex(
      "#!/bin/sh\n"
      "for last; do :; done\n"
      "case \"$last\" in\n"
      "  *good) echo 'vordex: some progress' >&2; exit 0 ;;\n"
      "  -dash) printf '%s\\n' \"$@\" \"$VORDEX_STORE\" >\"$(dirname \"$0\")/argv\"; exit 0 ;;\n"
      "  served) exit 4 ;;\n"
      "  store) echo 'first line' >&2; echo \"vordex: $last: store locked\" >&2; echo >&2; exit 3 ;;\n"
      "  server) printf 'vordex: %s: POP3 127.0.0.1:1: \\033[31mrefused\\r\\n' \"$last\" >&2; exit 5 ;;\n"
      "  unended) printf 'vordex: no line end' >&2; exit 3 ;;\n"
      "  killed) kill -9 $$ ;;\n"
      "esac\n"
      "exit 99\n");
  struct Case {
    const char* name;
    std::string want;  // the line's text after "NAME: status "; the duration is cut out
  };
  const Case cases[] = {
      {"good", "0"},
      {"-dash", "0"},
      {"served", "4 (served by another run)"},
      {"store", "3: vordex: store: store locked"},
      {"server", "5: vordex: server: POP3 127.0.0.1:1: \xEF\xBF\xBD[31mrefused"},
      {"unended", "3: vordex: no line end"},
      {"killed", "137"},
  };
  for (const Case& c : cases) ASSERT_TRUE(m_admin.AddPrincipal({PrincipalKind::kUser, c.name})) << m_admin.Error();
  ASSERT_TRUE(m_admin.AddPrincipal({PrincipalKind::kBoard, "good"})) << m_admin.Error();

  const ProcessResult r = RunProcess({ctl, "--store", m_store, "run-all", "--jobs", "3"}, m_env, 30000);
  EXPECT_EQ(r.status, 137) << "the highest status: " << r.out << r.err;
  auto lines = ByName(r.out);
  const std::regex duration(" in [0-9]+\\.[0-9][0-9] s");
  for (const Case& c : cases) {
    ASSERT_TRUE(lines.contains(c.name)) << c.name << "\n" << r.out;
    EXPECT_EQ(std::regex_replace(lines[c.name], duration, ""), std::string("status ") + c.want) << c.name;
    EXPECT_TRUE(std::regex_search(lines[c.name], duration)) << lines[c.name];
  }
  EXPECT_EQ(std::regex_replace(lines["\\Board\\good"], duration, ""), "status 0");
  EXPECT_EQ(std::regex_replace(lines["run-all"], std::regex("; [0-9.]+ s$"), ""),
            "8 names, 3 went through, 1 served by another run, 4 failed");
  // A run's whole command line: no frontend, no exit delay, and the name after "--" even
  // where it looks like an option; the same store in its environment, off the command line
  // that every user can read.
  EXPECT_EQ(Lines(FileText(m_dir + "/bin/argv")),
            (std::vector<std::string>{"--ui", "none", "--exit-delay", "0", "--", "-dash", m_store}));

  // Choosing users or boards; a 4 counts as served.
  const struct {
    std::vector<std::string> args;
    int status;
    std::set<std::string> names;
  } choices[] = {
      {{"--boards"}, 0, {"\\Board\\good"}},
      {{"--users", "--boards"}, 137, {"good", "-dash", "served", "store", "server", "unended", "killed", "\\Board\\good"}},
  };
  for (const auto& choice : choices) {
    std::vector<std::string> argv = {ctl, "--store", m_store, "run-all"};
    argv.insert(argv.end(), choice.args.begin(), choice.args.end());
    const ProcessResult chosen = RunProcess(argv, m_env, 30000);
    EXPECT_EQ(chosen.status, choice.status) << chosen.out;
    std::set<std::string> names;
    for (const auto& [name, text] : ByName(chosen.out)) {
      if (name != "run-all") names.insert(name);
    }
    EXPECT_EQ(names, choice.names) << chosen.out;
  }
  ASSERT_TRUE(m_admin.RemovePrincipal({PrincipalKind::kUser, "killed"}, true));
  ASSERT_TRUE(m_admin.RemovePrincipal({PrincipalKind::kUser, "server"}, true));
  EXPECT_EQ(RunProcess({ctl, "--store", m_store, "run-all", "--users"}, m_env, 30000).status, 3);
}

// A progress line on a terminal (script(1) gives run-all one), erased before each report
// line and at the end; none where standard error is not a terminal.
TEST_F(RunAll, ShowsProgressOnlyOnATerminal) {
  const std::string ctl = BesideVordex("#!/bin/sh\nexit 0\n");
  ASSERT_TRUE(m_admin.AddPrincipal({PrincipalKind::kUser, "one"}));
  ASSERT_TRUE(m_admin.AddPrincipal({PrincipalKind::kUser, "two"}));
  const std::string command = ctl + " --store " + m_store + " run-all --jobs 1";
  const ProcessResult tty = RunProcess({"/usr/bin/script", "-qec", command, "/dev/null"}, m_env, 20000);
  EXPECT_EQ(tty.status, 0) << tty.out;
  for (const char* shown : {"\r\033[Krun-all: 0 of 2 done, 1 running", "\r\033[Krun-all: 1 of 2 done, 1 running"})
    EXPECT_NE(tty.out.find(shown), std::string::npos) << shown << "\n" << tty.out;
  EXPECT_EQ(tty.out.find("2 of 2 done"), std::string::npos) << tty.out;
  EXPECT_NE(tty.out.find("\r\033[Krun-all: 2 names"), std::string::npos) << "erased before the count";

  const ProcessResult plain = RunProcess({ctl, "--store", m_store, "run-all", "--jobs", "1"}, m_env, 20000);
  EXPECT_EQ(plain.status, 0);
  EXPECT_EQ(plain.err, "");
  EXPECT_EQ(plain.out.find('\033'), std::string::npos);
}

TEST_F(RunAll, NamesNotRunAndBadUsageHaveTheirStatus) {
  ASSERT_TRUE(m_admin.AddPrincipal({PrincipalKind::kUser, "taro"}));
  // No vordex beside vordexctl or on PATH: the name is not run.
  const ProcessResult missing = RunProcess({Vordexctl(), "--store", m_store, "run-all"},
                                           [&] { auto env = m_env; env.push_back("PATH=/nonexistent"); return env; }(),
                                           10000);
  EXPECT_EQ(missing.status, 1);
  EXPECT_NE(missing.out.find("taro: not run: cannot start vordex: No such file or directory"), std::string::npos)
      << missing.out;
  EXPECT_EQ(RunProcess({Vordexctl(), "--store", m_store, "run-all", "--jobs", "0"}, PathEnv(), 10000).status, 2);
  std::ofstream(m_dir + "/junk.db") << "not a store";
  EXPECT_EQ(RunProcess({Vordexctl(), "--store", m_dir + "/junk.db", "run-all"}, PathEnv(), 10000).status, 1);
}

TEST_F(RunAll, LinesCarryTheJournalsPriorities) {
  const std::string ctl = BesideVordex(
      "#!/bin/sh\n"
      "for last; do :; done\n"
      "[ \"$last\" = bad ] && { echo 'vordex: bad: refused' >&2; exit 5; }\n"
      "exit 0\n");
  ASSERT_TRUE(m_admin.AddPrincipal({PrincipalKind::kUser, "bad"}));
  ASSERT_TRUE(m_admin.AddPrincipal({PrincipalKind::kUser, "fine"}));
  const std::string out = m_dir + "/out", err = m_dir + "/err";
  std::ofstream(out).close();
  std::ofstream(err).close();
  std::vector<std::string> env = m_env;
  env.push_back("JOURNAL_STREAM=" + DeviceInode(out));
  ASSERT_EQ(WaitProcess(StartProcessToFiles({ctl, "--store", m_store, "run-all"}, env, out, err), 20000), 5);
  std::set<std::string> prefixed;
  for (const std::string& line : Lines(FileText(out))) prefixed.insert(line.substr(0, line.find(": ")));
  EXPECT_EQ(prefixed, (std::set<std::string>{"<3>bad", "<6>fine", "<3>run-all"})) << FileText(out);

  // vordex's own error lines, on a standard error that is the journal, and not elsewhere.
  env = m_env;
  env.push_back("JOURNAL_STREAM=" + DeviceInode(err));
  ASSERT_EQ(WaitProcess(StartProcessToFiles({VordexBinary(), "--no-such-option"}, env, out, err), 10000), 2);
  const std::vector<std::string> errLines = Lines(FileText(err));
  ASSERT_FALSE(errLines.empty());
  for (const std::string& line : errLines) EXPECT_EQ(line.substr(0, 3), "<3>") << line;
  const ProcessResult plain = RunProcess({VordexBinary(), "--no-such-option"}, env, 10000);
  EXPECT_EQ(plain.status, 2);
  EXPECT_EQ(plain.err.find("<3>"), std::string::npos) << "a pipe is not the journal: " << plain.err;
}

// A stop given to run-all reaches each of its runs (each waits in a log-in that would last
// two minutes), no further run starts, and run-all ends once they have.
TEST_F(RunAll, StopReachesEveryRunAndStartsNoMore) {
  for (const int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig == SIGTERM ? "SIGTERM" : "SIGINT");
    SilentServer silent;
    const std::string store = m_dir + "/stop" + std::to_string(sig) + ".db";
    {
      storelib::CStoreAdmin admin;
      ASSERT_TRUE(admin.Open(store)) << admin.Error();
      for (int i = 0; i < 6; ++i) {
        const Principal who{PrincipalKind::kUser, "waiter" + std::to_string(i)};
        ASSERT_TRUE(admin.AddPrincipal(who));
        storelib::AccountChange change;
        change.popUser = "u";
        change.popServer = silent.Host();
        change.password = "p";
        ASSERT_TRUE(admin.WriteAccount(who, change)) << admin.Error();
      }
    }
    const std::string out = m_dir + "/stop.out", err = m_dir + "/stop.err";
    fs::remove(out);
    const pid_t pid = StartProcessToFiles({Vordexctl(), "--store", store, "run-all", "--jobs", "3"}, PathEnv(), out, err);
    ASSERT_TRUE(silent.WaitClients(3, 20000)) << FileText(err);
    const auto stopped = std::chrono::steady_clock::now();
    ASSERT_EQ(::kill(pid, sig), 0);
    const int status = WaitProcess(pid, 30000);
    const auto took = std::chrono::steady_clock::now() - stopped;
    EXPECT_LT(took, std::chrono::seconds(15)) << "the runs' two-minute log-in wait was not cut short";
    EXPECT_GE(status, 1) << "three names were not run: " << FileText(out);
    EXPECT_TRUE(silent.AllClosed(1000)) << "every run has gone";
    EXPECT_EQ(silent.Clients(), 3u) << "no run started after the stop";
    size_t notStarted = 0, ended = 0;
    for (const auto& [name, text] : ByName(FileText(out))) {
      if (text == "not run: stop requested") ++notStarted;
      if (text.rfind("status ", 0) == 0) ++ended;
    }
    EXPECT_EQ(notStarted, 3u) << FileText(out);
    EXPECT_EQ(ended, 3u) << FileText(out);
  }
}

// Twenty names against a real Dovecot and SMTP sink, four runs at once: every mailbox is
// fetched once, every outbox sent, the wrong password and the name already being served
// have their statuses, and no more than four runs ever went at once.
class RunAllServers : public RunAll {
 protected:
  void SetUp() override {
    RunAll::SetUp();
    if (::access("/usr/sbin/dovecot", X_OK) != 0) GTEST_SKIP() << "no Dovecot installed";
    m_scripts = std::string(VORDEX_SOURCE_DIR_DEFAULT) + "/tests/servers/";
    fs::permissions(m_dir, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    m_pop = m_dir + "/pop";
    m_sink = m_dir + "/sink";
    int started = -1;
    for (int attempt = 0; attempt < 5 && started != 0; ++attempt) {
      m_popPort = vtest::FreeLoopbackPort();
      started = Script({"dovecot", "start", m_pop, std::to_string(m_popPort)});
    }
    ASSERT_EQ(started, 0);
    m_popStarted = true;
    started = -1;
    for (int attempt = 0; attempt < 5 && started != 0; ++attempt) {
      m_smtpPort = vtest::FreeLoopbackPort();
      started = Script({"smtp_sink", "start", std::to_string(m_smtpPort), m_sink});
    }
    ASSERT_EQ(started, 0);
    m_sinkStarted = true;
  }
  void TearDown() override {
    if (m_popStarted) Script({"dovecot", "stop", m_pop});
    if (m_sinkStarted) Script({"smtp_sink", "stop", m_sink});
    RunAll::TearDown();
  }
  int Script(std::vector<std::string> args) {
    args[0] = m_scripts + args[0];
    return RunProcess(args, {}, 20000).status;
  }
  // A mailbox with two messages for `mailbox`, whose Message-Ids are returned.
  std::set<std::string> AddMailbox(const std::string& mailbox, const std::string& password) {
    EXPECT_EQ(Script({"dovecot", "adduser", m_pop, mailbox, password}), 0);
    std::vector<std::string> args = {"dovecot", "seed", m_pop, mailbox};
    std::set<std::string> ids;
    for (int i = 0; i < 2; ++i) {
      const std::string id = "<" + mailbox + "." + std::to_string(i) + "@example.jp>";
      const std::string file = m_dir + "/" + mailbox + std::to_string(i) + ".eml";
      std::ofstream(file) << "From: sender@example.jp\nSubject: to " << mailbox << "\nMessage-ID: " << id
                          << "\n\nbody " << i << "\n";
      args.push_back(file);
      ids.insert(id);
    }
    EXPECT_EQ(Script(args), 0);
    return ids;
  }
  // Message retrievals per mailbox, from the server's log of its sessions.
  std::map<std::string, int> RetrievalsByMailbox() {
    std::map<std::string, int> retr;
    const std::regex session("pop3\\(([^)]+)\\).*Disconnected.*retr=([0-9]+)/");
    for (const std::string& line : Lines(FileText(m_pop + "/dovecot.log"))) {
      std::smatch m;
      if (std::regex_search(line, m, session)) retr[m[1]] += std::stoi(m[2]);
    }
    return retr;
  }

  std::string m_scripts, m_pop, m_sink;
  int m_popPort = 0, m_smtpPort = 0;
  bool m_popStarted = false, m_sinkStarted = false;
};

TEST_F(RunAllServers, TwentyNamesEachServedOnceAtMostNAtOnce) {
  constexpr int kJobs = 4;
  const std::string wrongPassword = "user03", alreadyRunning = "user07";
  ASSERT_TRUE(m_admin.WriteServers("127.0.0.1:" + std::to_string(m_popPort),
                                   "127.0.0.1:" + std::to_string(m_smtpPort)));
  SilentServer silent;  // holds the run that is already going
  std::vector<Principal> names;
  for (int i = 0; i < 17; ++i) names.push_back({PrincipalKind::kUser, "user" + std::string(i < 10 ? "0" : "") + std::to_string(i)});
  for (int i = 0; i < 3; ++i) names.push_back({PrincipalKind::kBoard, "board" + std::to_string(i)});
  std::map<std::string, std::set<std::string>> mailIds;  // by run name
  for (const Principal& who : names) {
    const std::string runName = storelib::RunNameOf(who);
    storelib::AccountChange change;
    change.popUser = who.name;
    change.password = who.name == wrongPassword ? "wrong" : "pw-" + who.name;
    change.mailAddress = who.name + "@example.jp";
    if (who.name == alreadyRunning) change.popServer = silent.Host();
    mailIds[runName] = AddMailbox(who.name, "pw-" + who.name);
    Add(who, change);
    storelib::MessageDraft draft;
    draft.to = {kRecipient};
    draft.subject = "from " + who.name;
    draft.body = "Body\r\n";
    int64_t id = 0;
    ASSERT_TRUE(m_admin.Compose(who, draft, &id)) << m_admin.Error();
  }

  // The run already going: it has sent its outbox and waits for the silent server.
  const pid_t running = StartProcess({VordexBinary(), "--store", m_store, "--ui", "none", "--exit-delay", "0",
                                      "--login-timeout", "60", alreadyRunning},
                                     m_env);
  ASSERT_TRUE(silent.WaitClients(1, 20000));

  const std::string events = m_dir + "/events";
  const std::string ctl = BesideVordex("#!/bin/sh\necho + >>" + events + "\n" + VordexBinary() +
                                       " \"$@\"\nstatus=$?\necho - >>" + events + "\nexit $status\n");
  const ProcessResult r = RunProcess({ctl, "--store", m_store, "run-all", "--jobs", std::to_string(kJobs)},
                                     m_env, 120000);
  ::kill(running, SIGTERM);
  EXPECT_NE(WaitProcess(running, 20000), -1) << "the run already going ends at the stop";

  EXPECT_EQ(r.status, 5) << "the wrong password's status is the highest: " << r.out << r.err;
  auto lines = ByName(r.out);
  for (const Principal& who : names) {
    const std::string runName = storelib::RunNameOf(who);
    const std::string want = who.name == wrongPassword   ? "status 5"
                             : who.name == alreadyRunning ? "status 4 (served by another run)"
                                                         : "status 0";
    EXPECT_EQ(lines[runName].substr(0, want.size()), want) << runName << ": " << lines[runName];
  }
  EXPECT_EQ(lines.size(), names.size() + 1) << r.out;

  // Every mailbox fetched once, the wrong password's and the busy one's not at all.
  const auto retr = RetrievalsByMailbox();
  for (const Principal& who : names) {
    const std::string runName = storelib::RunNameOf(who);
    const bool fetched = who.name != wrongPassword && who.name != alreadyRunning;
    EXPECT_EQ(retr.contains(who.name) ? retr.at(who.name) : 0, fetched ? 2 : 0) << who.name;
    std::vector<storelib::MessageData> inbox;
    const std::string folder = res::kFolderInbox;
    ASSERT_TRUE(m_admin.ListMessages(who, &folder, &inbox));
    std::set<std::string> ids;
    for (const auto& m : inbox) ids.insert(m.messageId);
    EXPECT_EQ(inbox.size(), ids.size()) << runName << ": each message once";
    EXPECT_EQ(ids, fetched ? mailIds[runName] : std::set<std::string>{}) << runName;
    // Every outbox sent (the busy name's by the run that serves it).
    std::vector<storelib::MessageData> outbox;
    const std::string outFolder = res::kFolderOutbox;
    ASSERT_TRUE(m_admin.ListMessages(who, &outFolder, &outbox));
    EXPECT_TRUE(outbox.empty()) << runName;
  }
  std::set<std::string> senders;
  for (const auto& entry : fs::directory_iterator(m_sink)) {
    if (entry.path().extension() == ".env") senders.insert(FileText(entry.path()));
  }
  EXPECT_EQ(senders.size(), names.size()) << "one message from each name";

  // The wrapper's marks: never more than kJobs runs between a start and its end.
  int now = 0, most = 0, starts = 0;
  for (const std::string& mark : Lines(FileText(events))) {
    now += mark == "+" ? 1 : -1;
    starts += mark == "+";
    most = std::max(most, now);
  }
  EXPECT_EQ(starts, static_cast<int>(names.size()));
  EXPECT_EQ(now, 0);
  EXPECT_LE(most, kJobs);
  EXPECT_GE(most, 2) << "runs went side by side";
}

}  // namespace
}  // namespace e2e
