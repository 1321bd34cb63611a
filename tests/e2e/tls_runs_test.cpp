// Whole runs over TLS: a private Dovecot that requires TLS (STLS and pop3s, plaintext
// log-in refused), aiosmtpd requiring STARTTLS and AUTH (and implicit TLS), and scripted
// peers speaking TLS for what real servers do not do on request (a wrong or expired
// certificate, TLS 1.1 only, no STLS, bytes after the STLS reply, a connection dropped in
// the middle of RETR or DATA). Each row checks the exit status, the words on standard
// error, what was stored or sent, and that no password or AUTH line reaches the trace.
#include <openssl/ssl.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "tests/e2e/pop3_fixture.h"
#include "tests/peer/scripted_peer.h"
#include "tests/peer/test_certs.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;
using vtest::ScriptedPeer;
using vtest::TestCerts;

constexpr char kPopAddress[] = "127.0.0.2";  // where Dovecot refuses a plaintext log-in
// The log-in both SMTP sinks are started with. The envelope check in the SMTP test spells the name
// out as bob, so the two must change together.
constexpr char kSmtpUser[] = "bob";
constexpr char kSmtpPassword[] = "smtp-Pass-9";

// A variable that is set but empty counts as unset, and the path built in at compile time is used.
std::string SourceDir() {
  const char* dir = std::getenv("VORDEX_SOURCE_DIR");
  return dir && *dir ? dir : VORDEX_SOURCE_DIR_DEFAULT;
}

// Runs one of the server control scripts, with its subcommand as the first argument, and waits up
// to 30 s. A failure is printed with the script's own error text and returned, not turned into a
// test failure: the callers decide what a server that did not start means.
int RunScript(const std::string& script, const std::vector<std::string>& args) {
  std::vector<std::string> argv{SourceDir() + "/tests/servers/" + script};
  argv.insert(argv.end(), args.begin(), args.end());
  const ProcessResult r = RunProcess(argv, {}, 30000);
  if (r.status != 0) std::fprintf(stderr, "%s: %s\n", script.c_str(), r.err.c_str());
  return r.status;
}

// The real servers, one set for the whole suite.
struct Servers {
  std::string dir;
  // The ports are filled in before the start is known to have worked, so the flags below, not a
  // non-zero port, tell whether a server is there.
  int popStls = 0, popImplicit = 0;
  int smtpStarttls = 0, smtpImplicit = 0;          // PLAIN and LOGIN offered
  int smtpLoginStarttls = 0, smtpLoginImplicit = 0;  // LOGIN only
  bool dovecot = false, sinks = false;

  std::string SinkDir(bool loginOnly) const { return dir + (loginOnly ? "/sink-login" : "/sink"); }
  // Counts the .env files in one sink's directory and, if asked, appends the whole text of each to
  // `logins`. The count covers everything since the suite began, so a row must compare it with the
  // count taken before its run. A missing directory makes the iterator throw.
  size_t Delivered(bool loginOnly, std::vector<std::string>* logins = nullptr) const {
    size_t n = 0;
    for (const auto& entry : fs::directory_iterator(SinkDir(loginOnly))) {
      if (entry.path().extension() != ".env") continue;
      ++n;
      if (logins) {
        std::ifstream in(entry.path());
        logins->emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
      }
    }
    return n;
  }
};
// Built once for the suite and shared by its tests. It stays null when the certificates could not
// be made, which is why each test asserts it before use.
Servers* g_servers = nullptr;

class TlsRun : public PopRun {
 protected:
  // Starts what it can and records the outcome instead of failing here: a server that did not
  // start leaves its flag false, and the test that needs it reports that.
  static void SetUpTestSuite() {
    const TestCerts& certs = TestCerts::Get();
    if (!certs.Ok()) return;
    g_servers = new Servers;
    Servers& s = *g_servers;
    // mkdtemp writes the chosen name over the X characters, so this has to be a writable array and
    // not a pointer to a literal.
    char pattern[] = "/tmp/vordex-tls-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) return;
    s.dir = pattern;
    // mkdtemp gives access to the owner alone. The execute bits let server processes under another
    // user reach paths below the directory, without being able to list it.
    fs::permissions(s.dir, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    const std::string cert = certs.Cert("server"), key = certs.Key("server");
    if (::access("/usr/sbin/dovecot", X_OK) == 0) {
      const std::string dovecot = s.dir + "/dovecot";
      // The same name and password that the scripted POP3 peers expect in USER and PASS, so one
      // account setting serves both kinds of server.
      RunScript("dovecot", {"adduser", dovecot, "taro", "secret"});
      std::vector<std::string> seed{"seed", dovecot, "taro"};
      for (size_t i = 0; i < TwoMessages().size(); ++i) {
        const std::string file = s.dir + "/mail" + std::to_string(i);
        // The temporary stream is closed at the end of this statement, so the file is complete
        // before the seed script reads it. Binary mode keeps the line ends as they are in the
        // message.
        std::ofstream(file, std::ios::binary) << TwoMessages()[i].Text();
        seed.push_back(file);
      }
      RunScript("dovecot", seed);
      // A port found free can be taken by another process before Dovecot binds it, so each of up
      // to five attempts picks a new pair. The loop ends at the first start that works.
      for (int attempt = 0; attempt < 5 && !s.dovecot; ++attempt) {
        s.popStls = vtest::FreeLoopbackPort();
        s.popImplicit = vtest::FreeLoopbackPort();
        s.dovecot = RunScript("dovecot", {"start-tls", dovecot, kPopAddress, std::to_string(s.popStls),
                                          std::to_string(s.popImplicit), cert, key}) == 0;
      }
    }
    bool sinks = true;
    for (bool loginOnly : {false, true}) {
      // References into the shared record: the ports chosen below land in the fields for the sink
      // this pass starts.
      int& starttls = loginOnly ? s.smtpLoginStarttls : s.smtpStarttls;
      int& implicit = loginOnly ? s.smtpLoginImplicit : s.smtpImplicit;
      starttls = vtest::FreeLoopbackPort();
      implicit = vtest::FreeLoopbackPort();
      std::vector<std::string> args{"start-tls", std::to_string(starttls), std::to_string(implicit),
                                    s.SinkDir(loginOnly), cert, key, kSmtpUser, kSmtpPassword};
      if (loginOnly) args.push_back("LOGIN");
      // True after the loop only if both sinks started. Once the first has failed, the second is
      // not tried.
      sinks = sinks && RunScript("smtp_sink", args) == 0;
    }
    s.sinks = sinks;
  }
  static void TearDownTestSuite() {
    if (g_servers == nullptr) return;
    if (g_servers->dovecot) RunScript("dovecot", {"stop", g_servers->dir + "/dovecot"});
    // Both sinks are told to stop whatever the flag says: if the first started and the second did
    // not, `sinks` is false while one process still runs. The servers are stopped before their
    // directory is removed.
    for (bool loginOnly : {false, true}) RunScript("smtp_sink", {"stop", g_servers->SinkDir(loginOnly)});
    std::error_code ignored;
    fs::remove_all(g_servers->dir, ignored);
    delete g_servers;
    g_servers = nullptr;
  }

  void SetUp() override {
    PopRun::SetUp();
    ASSERT_TRUE(certs.Ok());
  }

  // A fresh user for each row (the previous row's mail and settings gone): with a mail
  // address for sending, or without one (the outgoing phase then has nothing to do).
  void FreshUser(bool sending) {
    // The result is not looked at, so having no such user yet does not fail the row.
    m_admin.RemovePrincipal(kUser, true);
    if (sending)
      AddUser();
    else
      ASSERT_TRUE(m_admin.AddPrincipal(kUser)) << m_admin.Error();
  }
  // Writes the settings twice: first all six fields as empty strings, then the row's values. A
  // field that is nullopt in `values` thus ends up empty instead of keeping what an earlier row
  // wrote, such as the rogue CA. An ASSERT that fails in here leaves this helper but not the test
  // that called it.
  void SetTls(const storelib::TlsValues& values) {
    storelib::TlsValues clear;
    for (auto* field : {&clear.popTls, &clear.popCaFile, &clear.smtpTls, &clear.smtpCaFile,
                        &clear.smtpUser, &clear.smtpPassword})
      *field = "";
    ASSERT_TRUE(m_admin.WriteTls(nullptr, clear)) << m_admin.Error();
    ASSERT_TRUE(m_admin.WriteTls(nullptr, values)) << m_admin.Error();
  }
  // Any name but "rogue" gives the CA that signed the good certificates, so a misspelt name in a
  // row is not noticed here.
  std::string Ca(const std::string& which) const { return which == "rogue" ? certs.RogueCa() : certs.Ca(); }

  // Runs with the trace on standard error; `ms` receives how long the run took.
  ProcessResult RunTraced(int timeoutSeconds, long long* ms) {
    const auto begun = std::chrono::steady_clock::now();
    // With the trace on standard error, one string, `r.err`, holds both the error messages and the
    // trace, and the word checks and ExpectNoSecret can both search it. The 60 s limit is the
    // harness's own, well above the 20 s or less that the rows give vordex.
    ProcessResult r = RunProcess(VordexArgs({"--trace", "-"}, timeoutSeconds), m_env, 60000);
    *ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - begun).count();
    return r;
  }
  // Looks for the passwords themselves and for the commands that carry them. The space after PASS
  // and AUTH ties the match to a command with its argument, so a message that merely names the
  // command does not fail the row.
  static void ExpectNoSecret(const ProcessResult& r) {
    for (const char* secret : {"secret", kSmtpPassword, "PASS ", "AUTH ", "AGWgJhOdnEZrXDXqr3LkLC"})
      EXPECT_EQ(r.err.find(secret), std::string::npos) << "the trace shows " << secret << ":\n" << r.err;
  }

  const TestCerts& certs = TestCerts::Get();
};

// --- POP3 ------------------------------------------------------------------------------

constexpr int kAnyStatus = -1;   // the status is not the row's point
// Both markers are negative, outside the 0 to 255 that a process can exit with, so they cannot be
// mistaken for an expected status.
constexpr int kAnyFailure = -2;  // any status but 0

// The rows are filled in by position, so a field added or moved here shifts the meaning of each
// row. Values left off the end take the defaults: "STLS fetch" stops after `stored`, and so gets
// 20 s and no `quick` check.
struct PopCase {
  std::string name;
  std::string mode;  // starttls, implicit
  std::string ca;    // "ca" or "rogue"
  // The server: Dovecot's STLS or pop3s port, or a scripted peer (its script, and the
  // host name to reach it by).
  enum Server { kDovecotStls, kDovecotPop3s, kPeer } server;
  std::function<void(ScriptedPeer&)> script;
  // The name the client connects to, and so the one it compares with the certificate. Rows that
  // use Dovecot leave it empty, since their address is kPopAddress.
  std::string peerHost = "127.0.0.1";
  int status = 0;     // kAnyStatus: not the row's point
  // Must follow "POP3 host:port: " directly. Empty means the text is not checked.
  std::string words;  // on standard error
  size_t stored = 0;
  int timeoutSeconds = 20;
  bool quick = false;  // ends well before the time-out
};

TEST_F(TlsRun, Pop3SessionsOverTls) {
  ASSERT_NE(g_servers, nullptr);
  // Makes a script that does no more than start TLS with the named certificate. The inner lambda
  // copies `cert` and `maxVersion` because it runs after this one has returned; references to them
  // would dangle.
  const auto serve = [this](const char* cert, int maxVersion = 0) {
    return [this, cert, maxVersion](ScriptedPeer& p) { p.StartTls(certs.Cert(cert), certs.Key(cert), maxVersion); };
  };
  // Declared outside the table because a row's script captures it by reference and runs later,
  // inside the loop.
  const std::string capaStls = "+OK\r\nUSER\r\nSTLS\r\n.\r\n";
  const std::vector<PopCase> cases = {
      {"STLS fetch", "starttls", "ca", PopCase::kDovecotStls, nullptr, "", 0, "", 2},
      {"pop3s fetch", "implicit", "ca", PopCase::kDovecotPop3s, nullptr, "", 0, "", 2},
      {"wrong CA", "starttls", "rogue", PopCase::kDovecotStls, nullptr, "", 5,
       "TLS failed: certificate not accepted: unable to get local issuer certificate", 0},
      {"STLS against the implicit port", "starttls", "ca", PopCase::kDovecotPop3s, nullptr, "", 5, "", 0, 2},
      {"wrong name", "implicit", "ca", PopCase::kPeer, serve("other"), "localhost", 5,
       "TLS failed: certificate not accepted: hostname mismatch", 0, 20, true},
      {"expired", "implicit", "ca", PopCase::kPeer, serve("expired"), "127.0.0.1", 5,
       "TLS failed: certificate not accepted: certificate has expired", 0, 20, true},
      {"TLS 1.1 only", "implicit", "ca", PopCase::kPeer, serve("server", TLS1_1_VERSION), "127.0.0.1", 5,
       "TLS failed: TLS handshake failed: tlsv1 alert protocol version", 0, 20, true},
      {"implicit TLS against a plain port", "implicit", "ca", PopCase::kPeer,
       [](ScriptedPeer& p) { p.Send("+OK plain POP3\r\n").ExpectClientClose(); }, "127.0.0.1", 5,
       "TLS failed: TLS handshake failed: wrong version number", 0, 20, true},
      {"no STLS offered", "starttls", "ca", PopCase::kPeer,
       [](ScriptedPeer& p) { p.Send("+OK hi\r\n").ExpectLine("CAPA").Send("+OK\r\nUSER\r\n.\r\n").ExpectClientClose(); },
       "127.0.0.1", 5, "TLS failed: the server does not offer STLS", 0, 20, true},
      {"a line after the STLS reply", "starttls", "ca", PopCase::kPeer,
       [&](ScriptedPeer& p) {
         // The extra line goes out in the same Send as the STLS reply, so the client can find it
         // already in its buffer. Taken as part of the TLS session, it would be plaintext from the
         // network passing for protected data; the client is expected to close instead.
         p.Send("+OK hi\r\n").ExpectLine("CAPA").Send(capaStls).ExpectLine("STLS")
             .Send("+OK begin TLS\r\n+OK injected\r\n").ExpectClientClose();
       },
       "127.0.0.1", 5, "TLS failed: the server sent data after its STLS reply", 0, 20, true},
      {"three lines per record", "implicit", "ca", PopCase::kPeer,
       [this](ScriptedPeer& p) {
         p.StartTls(certs.Cert("server"), certs.Key("server"));
         // Several reply lines leave in one Send, so the client may get them from a single TLS
         // read and has to keep the remaining ones for its next line reads.
         p.Send("+OK ready\r\n").ExpectLine("CAPA").Send("+OK\r\nUSER\r\nTOP\r\n.\r\n");
         p.ExpectLine("USER taro").Send("+OK\r\n").ExpectLine("PASS secret").Send("+OK in\r\n");
         p.ExpectLine("STAT").Send(StatReply(TwoMessages()));  // the log-in asked CAPA already
         // POP3 numbers messages from 1 and the vector from 0, hence the n - 1.
         for (int n = 1; n <= 2; ++n) {
           PopTop(p, n, TwoMessages()[n - 1]);
           PopRetr(p, n, TwoMessages()[n - 1]);
         }
         PopQuit(p);
       },
       "127.0.0.1", 0, "", 2, 20},
      {"TCP dropped in the middle of RETR", "implicit", "ca", PopCase::kPeer,
       [this](ScriptedPeer& p) {
         p.StartTls(certs.Cert("server"), certs.Key("server"));
         p.Send("+OK ready\r\n").ExpectLine("CAPA").Send("+OK\r\nUSER\r\n.\r\n");
         p.ExpectLine("USER taro").Send("+OK\r\n").ExpectLine("PASS secret").Send("+OK in\r\n");
         p.ExpectLine("STAT").Send(StatReply(TwoMessages()));  // the log-in asked CAPA already
         PopTop(p, 1, TwoMessages()[0]);
         const std::string text = Stuff(TwoMessages()[0].Text());
         // The text stops 6 bytes short and the connection closes, so the client has most of a
         // message but not its end. The row expects 0 stored: a part must not be filed as mail.
         // The text has to be at least 6 bytes long, or the unsigned subtraction wraps and the
         // whole of it is sent.
         p.ExpectLine("RETR 1").Send("+OK\r\n" + text.substr(0, text.size() - 6)).Close();
       },
       "127.0.0.1", kAnyStatus, "", 0, 20, true},
  };
  for (const PopCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Without Dovecot these rows fail one by one, and the loop goes on to the rows with scripted
    // peers, which do not need it.
    if (c.server != PopCase::kPeer && !g_servers->dovecot) {
      ADD_FAILURE() << "Dovecot did not start";
      continue;
    }
    FreshUser(false);
    ScriptedPeer peer;
    std::string host;
    if (c.server == PopCase::kPeer) {
      c.script(peer);
      peer.Start();
      // This exact string is both configured as the server and looked for in the error text below.
      host = c.peerHost + ":" + std::to_string(peer.Port());
    } else {
      host = std::string(kPopAddress) + ":" +
             std::to_string(c.server == PopCase::kDovecotStls ? g_servers->popStls : g_servers->popImplicit);
    }
    SetPopHost(host);
    // Only the POP3 mode and CA are given; SetTls leaves the four SMTP fields empty.
    SetTls({c.mode, Ca(c.ca), std::nullopt, std::nullopt, std::nullopt, std::nullopt});
    long long ms = 0;
    const ProcessResult r = RunTraced(c.timeoutSeconds, &ms);
    if (c.status != kAnyStatus) {
      EXPECT_EQ(r.status, c.status) << r.err;
    }
    if (!c.words.empty()) {
      EXPECT_NE(r.err.find("POP3 " + host + ": " + c.words), std::string::npos) << r.err;
    }
    EXPECT_EQ(Inbox().size(), c.stored);
    // Runs for rows that store nothing as well, so it is the count above that tells no messages
    // from two.
    ExpectStoredWhole(TwoMessages());
    ExpectNoSecret(r);
    if (c.quick) {
      // With the default 20 s the run must end in under 10 s, which shows that the client acted on
      // the failure itself and did not sit out the time-out.
      EXPECT_LT(ms, c.timeoutSeconds * 1000 / 2) << "waited for the time-out";
    }
    // True if the words begin with "TLS failed"; rfind with position 0 can match nowhere but at
    // the start.
    const bool tlsFailed = c.words.rfind("TLS failed", 0) == 0;
    // A peer whose handshake the client refused records that as its own failure.
    if (c.server == PopCase::kPeer && c.words.find("certificate") == std::string::npos &&
        c.words.find("handshake") == std::string::npos) {
      EXPECT_TRUE(peer.Finish()) << peer.FailureText();
    }
    if (tlsFailed && c.server == PopCase::kPeer) {
      // Checked just for the TLS failures: in the other peer rows the log-in goes through TLS and
      // PASS is expected.
      EXPECT_EQ(peer.Received().find("PASS"), std::string::npos) << "the password went out";
    }
  }
}

// --- SMTP ------------------------------------------------------------------------------

struct SmtpCase {
  // Filled in by position like PopCase. `script` is null for the rows that use a sink, and
  // `loginOnly` is not looked at for those with a peer.
  std::string name;
  std::string mode;
  std::string password = kSmtpPassword;
  enum Server { kSink, kPeer } server;
  bool loginOnly = false;  // the sink that offers AUTH LOGIN alone
  std::function<void(ScriptedPeer&)> script;
  int status = 0;
  std::string words;
  bool sent = true;  // both outbox messages sent (else both still in the outbox)
};

TEST_F(TlsRun, SmtpSessionsOverTlsWithAuth) {
  ASSERT_NE(g_servers, nullptr);
  ASSERT_TRUE(g_servers->sinks) << "the SMTP sinks did not start";
  const std::string ehlo = "250-localhost\r\n250-STARTTLS\r\n250 HELP\r\n";
  const std::vector<SmtpCase> cases = {
      {"STARTTLS, AUTH PLAIN", "starttls", kSmtpPassword, SmtpCase::kSink, false, nullptr, 0, "", true},
      {"implicit, AUTH PLAIN", "implicit", kSmtpPassword, SmtpCase::kSink, false, nullptr, 0, "", true},
      {"STARTTLS, AUTH LOGIN", "starttls", kSmtpPassword, SmtpCase::kSink, true, nullptr, 0, "", true},
      {"implicit, AUTH LOGIN", "implicit", kSmtpPassword, SmtpCase::kSink, true, nullptr, 0, "", true},
      {"wrong password", "starttls", "wrong", SmtpCase::kSink, false, nullptr, 5,
       "log-in refused: 535 5.7.8 Authentication credentials invalid", false},
      {"no STARTTLS offered", "starttls", kSmtpPassword, SmtpCase::kPeer, false,
       [](ScriptedPeer& p) {
         // AUTH is offered in plaintext and STARTTLS is not, so a client that fell back would have
         // a way to log in. It has to close the connection instead.
         p.Send("220 hi\r\n").ExpectLine("EHLO 127.0.0.1").Send("250-localhost\r\n250 AUTH PLAIN\r\n").ExpectClientClose();
       },
       5, "TLS failed: the server does not offer STARTTLS", false},
      {"a line after the STARTTLS reply", "starttls", kSmtpPassword, SmtpCase::kPeer, false,
       [&](ScriptedPeer& p) {
         p.Send("220 hi\r\n").ExpectLine("EHLO 127.0.0.1").Send(ehlo).ExpectLine("STARTTLS")
             .Send("220 go ahead\r\n250 injected\r\n").ExpectClientClose();
       },
       5, "TLS failed: the server sent data after its STARTTLS reply", false},
      {"a log-in with TLS off", "off", kSmtpPassword, SmtpCase::kPeer, false,
       [](ScriptedPeer& p) {
         // The server would take the log-in, so the refusal must come from the client, which has a
         // user and password set but no TLS to send them over.
         p.Send("220 hi\r\n").ExpectLine("EHLO 127.0.0.1").Send("250-localhost\r\n250 AUTH PLAIN LOGIN\r\n")
             .ExpectClientClose();
       },
       5, "TLS failed: a submission log-in needs TLS (the SMTP TLS mode is off)", false},
      {"TCP dropped in the middle of DATA", "implicit", kSmtpPassword, SmtpCase::kPeer, false,
       [this](ScriptedPeer& p) {
         // The part that the test session and the message session share, up to the reply to MAIL
         // FROM. The client's AUTH line is taken with ReadLine, whatever it holds, so the script
         // does not depend on how the credentials are encoded.
         const auto open = [this](ScriptedPeer& q) {
           q.StartTls(certs.Cert("server"), certs.Key("server")).Send("220 hi\r\n").ExpectLine("EHLO 127.0.0.1")
               .Send("250-localhost\r\n250 AUTH PLAIN\r\n").ReadLine().Send("235 ok\r\n")
               .ExpectLine(std::string("MAIL FROM:<") + kSender + ">").Send("250 ok\r\n");
         };
         open(p);
         // Ends the first connection, the test session, which stops after MAIL FROM. Accept then
         // waits for the connection that carries the first message.
         p.ExpectLine("QUIT").Send("221 bye\r\n").ExpectClientClose().Accept();
         open(p);
         // Leaves after 20 bytes of the message, with no reply to the data, so the client cannot
         // count the message as accepted.
         p.ExpectLine(std::string("RCPT TO:<") + kRecipient + ">").Send("250 ok\r\n")
             .ExpectLine("DATA").Send("354 go\r\n").ReadBytes(20).Close();
         for (int more = 0; more < 1; ++more) p.Accept();  // the second message finds no server
       },
       kAnyFailure, "", false},
  };
  for (const SmtpCase& c : cases) {
    SCOPED_TRACE(c.name);
    FreshUser(true);
    AddOutbox("first");
    AddOutbox("second");
    ScriptedPeer peer;
    int port = 0;
    if (c.server == SmtpCase::kPeer) {
      c.script(peer);
      peer.Start();
      port = peer.Port();
    } else if (c.loginOnly) {
      port = c.mode == "implicit" ? g_servers->smtpLoginImplicit : g_servers->smtpLoginStarttls;
    } else {
      port = c.mode == "implicit" ? g_servers->smtpImplicit : g_servers->smtpStarttls;
    }
    const std::string host = "127.0.0.1:" + std::to_string(port);
    SetSmtpHost(host);
    SetTls({std::nullopt, std::nullopt, c.mode, certs.Ca(), kSmtpUser, c.password});
    // The sinks keep their files from row to row. With two messages from each of the first two
    // rows, the "wrong password" row starts from 4 on the same sink and must still find 4, a
    // difference of 0.
    const size_t before = c.server == SmtpCase::kSink ? g_servers->Delivered(c.loginOnly) : 0;
    long long ms = 0;
    // A peer that drops out or falls silent costs at most a short wait, while the real sinks get
    // time for TLS and the log-in.
    const ProcessResult r = RunTraced(c.server == SmtpCase::kPeer ? 3 : 20, &ms);
    if (c.status != kAnyFailure) {
      EXPECT_EQ(r.status, c.status) << r.err;
    } else {
      EXPECT_NE(r.status, 0) << r.err;
    }
    if (!c.words.empty()) {
      EXPECT_NE(r.err.find("SMTP " + host + ": " + c.words), std::string::npos) << r.err;
    }
    // Both messages or neither: no row expects one to go and the other to stay.
    EXPECT_EQ(Sent().size(), c.sent ? 2u : 0u);
    EXPECT_EQ(Outbox().size(), c.sent ? 0u : 2u) << "nothing lost";
    if (c.server == SmtpCase::kSink) {
      std::vector<std::string> envelopes;
      EXPECT_EQ(g_servers->Delivered(c.loginOnly, &envelopes) - before, c.sent ? 2u : 0u);
      // The list holds the envelopes of the earlier rows on this sink too, not just this row's, so
      // each of them is checked again.
      for (const std::string& envelope : envelopes)
        EXPECT_NE(envelope.find("\"login\": \"bob\""), std::string::npos) << "each session logs in";
    }
    if (c.server == SmtpCase::kPeer) {
      // Unlike in the POP3 test, no peer row here ends in a refused handshake, so the script must
      // have run to its end in all of them.
      EXPECT_TRUE(peer.Finish()) << peer.FailureText();
      if (c.words.rfind("TLS failed", 0) == 0) {
        EXPECT_EQ(peer.Received().find("AUTH"), std::string::npos) << "a log-in went out without TLS";
      }
    }
    ExpectNoSecret(r);
  }
}

// Runs `vordexctl check` twice against the real servers, POP3 over STLS and SMTP over implicit
// TLS: once with good settings, once with a fault on each side.
TEST_F(TlsRun, CheckShowsTheTlsLineAndTheLogIn) {
  ASSERT_NE(g_servers, nullptr);
  ASSERT_TRUE(g_servers->dovecot && g_servers->sinks);
  FreshUser(true);
  const std::string pop = std::string(kPopAddress) + ":" + std::to_string(g_servers->popStls);
  const std::string smtp = "127.0.0.1:" + std::to_string(g_servers->smtpImplicit);
  SetPopHost(pop);
  SetSmtpHost(smtp);
  SetTls({"starttls", certs.Ca(), "implicit", certs.Ca(), kSmtpUser, kSmtpPassword});
  const ProcessResult r = RunVordexctl({"check", "taro", "--timeout", "10"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  // The cipher suite and the expiry date are matched by their beginnings, since the rest depends
  // on the library and on when the certificate was made.
  for (const std::string& want : {"POP3 " + pop + " STLS: +OK", "POP3 " + pop + " TLS: TLSv1.3 TLS_",
                                  std::string("certificate CN = localhost, expires "), "POP3 " + pop + " PASS: +OK",
                                  "SMTP " + smtp + " TLS: TLSv1.3 ", "SMTP " + smtp + " AUTH: 235 "})
    EXPECT_NE(r.out.find(want), std::string::npos) << want << " in:\n" << r.out;
  // ExpectNoSecret would not do here: it looks at standard error alone, while the report comes on
  // standard output.
  for (const char* secret : {"secret", kSmtpPassword, "AGWgJhOdnEZrXDXqr3LkLC"})
    EXPECT_EQ((r.out + r.err).find(secret), std::string::npos) << secret;
  // A different fault on each side, an unknown CA for POP3 and a wrong password for SMTP. Both
  // must show in the one report, so a failed POP3 check must not keep the SMTP check from running.
  SetTls({"starttls", certs.RogueCa(), "implicit", certs.Ca(), kSmtpUser, "wrong"});
  const ProcessResult refused = RunVordexctl({"check", "taro", "--timeout", "10"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.out.find("TLS: certificate not accepted: unable to get local issuer certificate"),
            std::string::npos) << refused.out;
  EXPECT_NE(refused.out.find("AUTH: 535 "), std::string::npos) << refused.out;
}

}  // namespace
}  // namespace e2e
