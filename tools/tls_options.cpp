// The TLS and submission log-in options of `servers` and `account` (see tls_options.h).
#include "tools/tls_options.h"

#include <string.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>

#include "net/host_text.h"
#include "net/tls_mode.h"
#include "net/tls_session.h"
#include "tools/command_support.h"
#include "tools/text_edge.h"

namespace vordexctl {

namespace {

// Turns the TLS and log-in options into a storelib::TlsValues for the caller, and words such
// values for output. AddTlsOptions binds a TlsArgs to the command; after the parse, TlsChangeFrom
// checks it and fills the change. An optional without a value means that the option was not given,
// which is not the same as an empty text. CheckLoginHasTls is a step that TlsChangeFrom does not
// take, so the caller runs it on the values that will be in force.
constexpr int kPop3Port = 110;
constexpr int kSmtpPort = 25;

// A mode given, or the one of the server's port when the server is set without one.
bool ModeFor(const char* label, const std::optional<std::string>& given,
             const std::optional<std::string>& server, int defaultPort,
             std::optional<std::string>* mode) {
  if (given) {
    TlsMode parsed;
    if (!ParseTlsMode(*given, &parsed)) {
      Fail(std::string(label) + ": \"" + *given + "\" is not starttls, implicit or off");
      return false;
    }
    *mode = *given;
    return true;
  }
  // The port in the server text decides: "mail.example.jp:465" gives the mode for 465, and a text
  // without a port the one for defaultPort. With no server, an empty one or one that does not
  // parse, the mode stays unset and the result is still true.
  HostText host;
  if (server && !server->empty() && ParseHostText(*server, defaultPort, &host))
    *mode = TlsModeName(DefaultTlsMode(host.port));
  return true;
}

// A CA file is taken only when TLS could use it: readable, and holding certificates.
bool CheckCaFile(const std::optional<std::string>& file) {
  if (!file || file->empty()) return true;
  // Begin gets the file with a filler host name just to see whether it accepts them; the session
  // ends with this function.
  net::CTlsSession probe;
  if (probe.Begin(net::TlsOptions{"localhost", *file})) return true;
  Fail(probe.Error());
  return false;
}

}  // namespace

void AddTlsOptions(CLI::App* command, TlsArgs* args, bool smtpServerOptions) {
  // CLI11 writes to these fields during the parse, so args must live until the parse is over.
  command->add_option("--pop-tls", args->popTls,
                      "POP3 TLS: starttls, implicit or off (default by port: 995 implicit)");
  command->add_option("--pop-ca-file", args->popCaFile,
                      "PEM file of the CAs trusted for POP3 instead of the system's (empty: the system's)");
  if (smtpServerOptions) {
    command->add_option("--smtp-tls", args->smtpTls,
                        "SMTP TLS: starttls, implicit or off (default by port: 465 implicit)");
    command->add_option("--smtp-ca-file", args->smtpCaFile,
                        "PEM file of the CAs trusted for SMTP instead of the system's (empty: the system's)");
  }
  command->add_option("--smtp-user", args->smtpUser, "SMTP submission user (empty: no log-in)");
  command->add_flag("--smtp-password-stdin", args->smtpPasswordStdin,
                    "read the SMTP password from standard input (empty: clear it)");
}

bool TlsChangeFrom(const TlsArgs& args, const std::optional<std::string>& popServer,
                   const std::optional<std::string>& smtpServer, storelib::TlsValues* change) {
  *change = storelib::TlsValues{};
  // The first refusal ends the chain. All of this comes before the password is read, so nobody is
  // asked for one when another option is bad.
  if (!ModeFor("--pop-tls", args.popTls, popServer, kPop3Port, &change->popTls) ||
      !ModeFor("--smtp-tls", args.smtpTls, smtpServer, kSmtpPort, &change->smtpTls) ||
      !CheckCaFile(args.popCaFile) || !CheckCaFile(args.smtpCaFile))
    return false;
  change->popCaFile = args.popCaFile;
  change->smtpCaFile = args.smtpCaFile;
  if (args.smtpUser && !ToSjis("the SMTP user", args.smtpUser, &change->smtpUser)) return false;
  if (args.smtpPasswordStdin) {
    std::string typed;
    if (!ReadPassword("SMTP password: ", &typed)) return false;
    std::string sjis;
    const bool converted = ToSjis("the SMTP password", typed, &sjis);
    // Done before the result is tested, so a refused password is overwritten too; explicit_bzero
    // because a compiler may drop a plain memset.
    explicit_bzero(typed.data(), typed.size());
    if (!converted) return false;
    change->smtpPassword = std::move(sjis);
  }
  return true;
}

bool CheckLoginHasTls(const std::optional<std::string>& mode, const std::optional<std::string>& user) {
  // An unset mode counts as off, as in DescribeTls, so a user without a mode is refused. Without a
  // user, any mode passes.
  if (!user || user->empty() || (mode && *mode != storelib::kTlsOff)) return true;
  Fail("an SMTP log-in is never sent without TLS: set --smtp-tls starttls or implicit first");
  return false;
}

std::string DescribeTls(const std::optional<std::string>& mode, const std::optional<std::string>& caFile) {
  std::string text = " (tls: " + mode.value_or(storelib::kTlsOff);
  // A path is kept as given (the file system's bytes), not as Shift_JIS text.
  if (caFile && !caFile->empty()) text += ", CA file: " + ForTerminal(*caFile, true);
  return text + ")";
}

std::string DescribeLogin(const std::optional<std::string>& user, bool passwordSet) {
  if (!user || user->empty()) return "";
  return "smtp-user: " + Line(*user) + "\nsmtp-password: " + (passwordSet ? "set" : "unset") + "\n";
}

bool ReadPassword(const char* prompt, std::string* password) {
  bool terminal = isatty(STDIN_FILENO);
  termios saved{};
  if (terminal && tcgetattr(STDIN_FILENO, &saved) == 0) {
    termios quiet = saved;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    // TCSAFLUSH also drops what was typed before echo went off.
    tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
    std::fputs(prompt, stderr);
  } else {
    // When the terminal settings cannot be read, the input is treated like a pipe: no prompt, read
    // to its end, nothing to restore.
    terminal = false;
  }
  password->clear();
  int c;
  while ((c = std::fgetc(stdin)) != EOF) {
    if (terminal && c == '\n') break;
    password->push_back(static_cast<char>(c));
  }
  bool ok = !std::ferror(stdin);
  if (terminal) {
    tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
    std::fputc('\n', stderr);
  }
  // Piped input keeps its inner line ends and loses one at the end: "abc\r\n" gives "abc", but
  // "abc\n\n" gives "abc\n".
  if (!password->empty() && password->back() == '\n') password->pop_back();
  if (!password->empty() && password->back() == '\r') password->pop_back();
  if (!ok) Fail("cannot read the password from standard input");
  return ok;
}

}  // namespace vordexctl
