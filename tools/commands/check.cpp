// vordexctl check NAME [--board]: tries the run's servers as a run would reach them, and
// touches no mail and no store record: POP3 connect, (TLS,) greeting, (STLS, TLS,) USER,
// PASS, STAT, QUIT; SMTP connect, (TLS,) greeting, EHLO (HELO when the server refuses
// EHLO), (STARTTLS, TLS, EHLO,) (AUTH,) QUIT. One line per step with what the server said
// and how long it took, the TLS line with the version, cipher, certificate subject and
// expiry; passwords are sent, never shown. Exit status 0 only when both servers work.
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "net/host_text.h"
#include "net/mail_socket.h"
#include "net/tls_mode.h"
#include "jcode/base64_codec.h"
#include "pop3/pop3_protocol.h"
#include "res/vordex_texts.h"
#include "smtp/smtp_protocol.h"
#include "store/store.h"
#include "tools/command.h"
#include "tools/command_support.h"

namespace vordexctl {
namespace {

std::string Formatted(const char* format, const std::string& argument) {
  std::string line(format);
  line.replace(line.find("%s"), 2, argument);
  return line;
}

// One server's steps, each printed as it ends: "SITE host:port STEP: what came (N ms)".
class Probe {
 public:
  Probe(const char* site, const std::string& server, int defaultPort, int timeoutSeconds)
      : m_site(site), m_server(server), m_shown(ServerText(server, defaultPort)), m_port(defaultPort) {
    m_socket.m_nLoginTimeout = timeoutSeconds;
    m_socket.m_nCommandTimeout = timeoutSeconds;
  }

  bool Connect() {
    Begin();
    if (m_socket.Connect(m_server.c_str(), m_port)) return End("connect", true, "connected");
    return End("connect", false, m_socket.m_strConnectReason);
  }

  // Sends `line` (unless empty) and waits for the reply that `isReplyEnd` ends; the step
  // works when `good` accepts that reply. What was sent is never shown.
  bool Step(const char* step, const std::string& line, EndOfReply isReplyEnd, bool (*good)(const char*)) {
    Begin();
    if (!line.empty() && m_socket.QueueSend(line.data(), static_cast<int>(line.size())) != static_cast<int>(line.size()))
      return End(step, false, "the command could not be sent");
    char reply[kReplyLineMax + 1];
    switch (m_socket.WaitReply(isReplyEnd, reply, m_socket.m_nCommandTimeout)) {
      case ReplyResult::kReplied:
        return End(step, good(reply), reply);
      case ReplyResult::kNoReply:
        return End(step, false, "no reply within " + std::to_string(m_socket.m_nCommandTimeout) + " s");
      case ReplyResult::kLost:
        return End(step, false, "the server closed the connection");
      case ReplyResult::kStopped:
        break;
    }
    return End(step, false, "stopped");
  }

  // The TLS handshake, with bytes the server sent ahead of it refused; the line tells
  // the version, cipher, certificate subject and expiry.
  bool StartTls(const std::string& caFile) {
    Begin();
    if (m_socket.m_nRecvLen > 0) return End("TLS", false, "the server sent data before the handshake");
    if (!m_socket.StartTls(caFile.c_str())) return End("TLS", false, m_socket.m_strTlsError);
    const net::TlsPeerInfo peer = m_socket.TlsPeer();
    return End("TLS", true, peer.version + " " + peer.cipher + ", certificate " + peer.subject + ", expires " +
                                peer.notAfter);
  }

  // The last reply line seen, for a choice between steps (EHLO refused: HELO).
  const std::string& LastReply() const { return m_strLast; }
  // The host as HELO and EHLO name it: without any port.
  std::string HostName() const {
    HostText target;
    if (!ParseHostText(m_server, m_port, &target)) return m_server;
    return target.bracketed ? "[" + target.host + "]" : target.host;
  }

 private:
  void Begin() { m_nStarted = tk::GetTickCount64(); }
  bool End(const char* step, bool worked, const std::string& said) {
    m_strLast = said;
    const uint64_t took = tk::GetTickCount64() - m_nStarted;
    Out(std::string(m_site) + " " + Line(m_shown) + " " + step + ": " + Line(said) + " (" + std::to_string(took) +
        " ms)" + (worked ? "" : " FAILED") + "\n");
    return worked;
  }

  const char* m_site;
  std::string m_server;
  std::string m_shown;
  int m_port;
  CMailSocket m_socket;
  uint64_t m_nStarted = 0;
  std::string m_strLast;
};

bool Pop3Positive(const char* reply) { return pop3::IsPositive(reply); }
bool SmtpReady(const char* reply) { return smtp::ReplyHasCode(reply, smtp::kReplyReady); }
bool SmtpOk(const char* reply) { return smtp::ReplyHasCode(reply, smtp::kReplyOk); }
bool SmtpClosing(const char* reply) { return smtp::ReplyHasCode(reply, smtp::kReplyClosing); }

bool HasLineBreak(const char* text) { return std::strpbrk(text, "\r\n") != nullptr; }

TlsMode ModeOf(const std::string& text) {
  TlsMode mode = TlsMode::kOff;
  ParseTlsMode(text, &mode);
  return mode;
}

std::string Base64(const std::string& data) {
  std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
  CBase64Codec::EncodeBase64(data.data(), data.size(), out.data());
  out.resize(std::strlen(out.c_str()));
  return out;
}

bool SmtpAuthOk(const char* reply) { return smtp::ReplyHasCode(reply, smtp::kReplyAuthOk); }
bool SmtpAuthMore(const char* reply) { return smtp::ReplyHasCode(reply, smtp::kReplyAuthMore); }

// AUTH PLAIN, or AUTH LOGIN when the server does not take PLAIN (504); the line shows the
// server's answer, never what was sent.
bool Authenticate(Probe& probe, const std::string& user, const std::string& password) {
  std::string secret = Formatted(smtp::kCmdAuthPlain, Base64(std::string(1, '\0') + user + '\0' + password));
  bool ok = probe.Step("AUTH", secret, smtp::IsReplyEnd, SmtpAuthOk);
  explicit_bzero(secret.data(), secret.size());
  if (ok || probe.LastReply().rfind("504", 0) != 0) return ok;
  ok = probe.Step("AUTH LOGIN", smtp::kCmdAuthLogin, smtp::IsReplyEnd, SmtpAuthMore);
  secret = Base64(user) + "\r\n";
  ok = ok && probe.Step("AUTH user", secret, smtp::IsReplyEnd, SmtpAuthMore);
  secret = Base64(password) + "\r\n";
  ok = ok && probe.Step("AUTH", secret, smtp::IsReplyEnd, SmtpAuthOk);
  explicit_bzero(secret.data(), secret.size());
  return ok;
}

bool CheckPop3(const std::string& server, const MailAccount& account, const RunTlsSettings& tls,
               int timeoutSeconds) {
  if (server.empty()) {
    Out("POP3: no server is set (vordexctl servers, or the account's --pop-server)\n");
    return false;
  }
  if (account.popUser[0] == '\0') {
    Out("POP3: the account has no POP3 user\n");
    return false;
  }
  if (HasLineBreak(account.popUser) || HasLineBreak(account.popPassword)) {
    Out("POP3: the account's user name or password holds a line break\n");
    return false;
  }
  const TlsMode mode = ModeOf(tls.popTls);
  Probe probe("POP3", server, mode == TlsMode::kImplicit ? kPop3ImplicitTlsPort : pop3::kDefaultPort,
              timeoutSeconds);
  if (!probe.Connect()) return false;
  if (mode == TlsMode::kImplicit && !probe.StartTls(tls.popCaFile)) return false;
  if (!probe.Step("greeting", "", pop3::IsStatusLine, Pop3Positive)) return false;
  if (mode == TlsMode::kStarttls &&
      (!probe.Step("STLS", pop3::kCmdStls, pop3::IsStatusLine, Pop3Positive) || !probe.StartTls(tls.popCaFile)))
    return false;
  if (!probe.Step("USER", Formatted(pop3::kCmdUser, account.popUser), pop3::IsStatusLine, Pop3Positive)) return false;
  std::string pass = Formatted(pop3::kCmdPass, account.popPassword);
  const bool loggedIn = probe.Step("PASS", pass, pop3::IsStatusLine, Pop3Positive);
  explicit_bzero(pass.data(), pass.size());
  if (!loggedIn) return false;
  const bool counted = probe.Step("STAT", pop3::kCmdStat, pop3::IsStatusLine, Pop3Positive);
  // QUIT on a mailbox where nothing was marked changes nothing.
  return probe.Step("QUIT", pop3::kCmdQuit, pop3::IsStatusLine, Pop3Positive) && counted;
}

bool CheckSmtp(const std::string& server, const RunTlsSettings& tls, int timeoutSeconds) {
  if (server.empty()) {
    Out("SMTP: no server is set (vordexctl servers)\n");
    return false;
  }
  const TlsMode mode = ModeOf(tls.smtpTls);
  if (mode == TlsMode::kOff && !tls.smtpUser.empty()) {
    Out("SMTP: a submission log-in needs TLS (the SMTP TLS mode is off)\n");
    return false;
  }
  Probe probe("SMTP", server, mode == TlsMode::kImplicit ? kSmtpImplicitTlsPort : smtp::kDefaultPort,
              timeoutSeconds);
  if (!probe.Connect()) return false;
  if (mode == TlsMode::kImplicit && !probe.StartTls(tls.smtpCaFile)) return false;
  if (!probe.Step("greeting", "", smtp::IsReplyEnd, SmtpReady)) return false;
  bool greeted = probe.Step("EHLO", Formatted(smtp::kCmdEhlo, probe.HostName()), smtp::IsReplyEnd, SmtpOk);
  if (!greeted && mode == TlsMode::kOff && !probe.LastReply().empty() && probe.LastReply()[0] == '5')
    greeted = probe.Step("HELO", Formatted(smtp::kCmdHelo, probe.HostName()), smtp::IsReplyEnd, SmtpOk);
  if (!greeted) return false;
  if (mode == TlsMode::kStarttls &&
      (!probe.Step("STARTTLS", smtp::kCmdStarttls, smtp::IsReplyEnd, SmtpReady) || !probe.StartTls(tls.smtpCaFile) ||
       !probe.Step("EHLO", Formatted(smtp::kCmdEhlo, probe.HostName()), smtp::IsReplyEnd, SmtpOk)))
    return false;
  if (!tls.smtpUser.empty() && !Authenticate(probe, tls.smtpUser, tls.smtpPassword)) return false;
  return probe.Step("QUIT", smtp::kCmdQuit, smtp::IsReplyEnd, SmtpClosing);
}

struct Options {
  Target target;
  int timeoutSeconds = 30;
};

int Run(const Context& context, const Options& options) {
  storelib::Principal who;
  if (!ToPrincipal(options.target, &who)) return kExitFailure;
  if (!context.storeUrl.empty()) StoreSetLocation(context.storeUrl.c_str());
  // No run name: the check takes no run's lock and may run beside the gateway.
  if (!StoreStartup("", "vordexctl")) return Fail(StoreLastError());
  auto account = std::make_unique<MailAccount>();
  ServerSettings settings{};
  const char* kind = who.kind == storelib::PrincipalKind::kBoard ? res::kBoardKind : nullptr;
  bool read = UserOpen(0, who.name.c_str(), kind) && UserAccountGet(0, account.get());
  UserClose();
  read = read && SettingsBegin() && SettingsReadServers(&settings);
  SettingsEnd();
  RunTlsSettings tls;
  read = read && SettingsReadTls(storelib::RunNameOf(who).c_str(), &tls);
  const std::string failure = read ? "" : StoreLastError();
  StoreShutdown();
  if (!read) {
    explicit_bzero(account->popPassword, sizeof account->popPassword);
    return Fail(failure);
  }
  const auto field = [](const char* text, size_t size) { return std::string(text, strnlen(text, size)); };
  const std::string popServer = account->popServer[0] ? field(account->popServer, sizeof account->popServer)
                                                      : field(settings.popHost, sizeof settings.popHost);
  const bool pop3Works = CheckPop3(popServer, *account, tls, options.timeoutSeconds);
  explicit_bzero(account->popPassword, sizeof account->popPassword);
  const bool smtpWorks = CheckSmtp(field(settings.smtpHost, sizeof settings.smtpHost), tls, options.timeoutSeconds);
  explicit_bzero(tls.smtpPassword.data(), tls.smtpPassword.size());
  const int flushed = Finish();
  return pop3Works && smtpWorks && flushed == kExitOk ? kExitOk : kExitFailure;
}

Handler SetUp(CLI::App* command) {
  auto options = std::make_shared<Options>();
  AddTarget(command, &options->target);
  command->add_option("--timeout", options->timeoutSeconds, "seconds to wait for each reply (default 30)")
      ->check(CLI::Range(1, 600));
  return [options](const Context& context) { return Run(context, *options); };
}

}  // namespace

Command CheckCommand() {
  return {"check", "try NAME's POP3 and SMTP servers as a run would, touching no mail", SetUp};
}

}  // namespace vordexctl
