// vordexctl account NAME [--pop-user U] [--pop-server S] [--address A] [--password-stdin]
// [--pop-tls MODE] [--pop-ca-file FILE] [--smtp-user U] [--smtp-password-stdin]: set the
// mail account and its own TLS and submission log-in, or print them (passwords only as
// set or unset).
#include <algorithm>
#include <cstdio>
#include <memory>

#include "tools/command.h"
#include "tools/command_support.h"
#include "tools/tls_options.h"

namespace vordexctl {
namespace {

// Sets or prints the mail account of one user or board. SetUp binds the command line to an Args
// that the returned handler shares, and Run reads it once parsing is over. Run converts the text
// options and opens the store; with nothing to change it prints the account and ends. Otherwise it
// checks the TLS and log-in values, reads the POP3 password if asked, and writes the account first
// and the TLS values second.
struct Args {
  Target target;
  std::optional<std::string> popUser, popServer, address;
  bool passwordStdin = false;
  TlsArgs tls;
};

int Run(const Context& context, const Args& args) {
  storelib::Principal who;
  storelib::AccountChange change;
  if (!ToPrincipal(args.target, &who) || !ToSjis("the POP3 user", args.popUser, &change.popUser) ||
      !ToSjis("the POP3 server", args.popServer, &change.popServer) ||
      !ToSjis("the mail address", args.address, &change.mailAddress))
    return kExitFailure;
  storelib::CStoreAdmin admin;
  if (!OpenStore(context.storeUrl, &admin)) return kExitFailure;
  const TlsArgs& tls = args.tls;
  const bool changingTls = tls.popTls || tls.popCaFile || tls.smtpUser || tls.smtpPasswordStdin;
  // An option given with empty text still counts as a change, because the test is whether the
  // optional holds a value, not whether the text is empty.
  bool changing = args.popUser || args.popServer || args.address || args.passwordStdin || changingTls;
  if (!changing) {
    storelib::AccountView view;
    storelib::TlsValues own;
    if (!admin.ReadAccount(who, &view) || !admin.ReadTls(&who, &own)) return Fail(admin.Error());
    Out("pop-user: " + Line(view.popUser) + "\npop-server: " + Line(view.popServer) +
        (own.popTls ? DescribeTls(own.popTls, own.popCaFile) : std::string()) +
        "\naddress: " + Line(view.mailAddress) +
        "\npassword: " + (view.passwordSet ? "set" : "unset") + "\n" +
        DescribeLogin(own.smtpUser, own.smtpPassword.has_value()));
    return Finish();
  }
  // Both flags would draw on the same input, so the pair is refused before anything is read or
  // written.
  if (args.passwordStdin && tls.smtpPasswordStdin)
    return Fail("--password-stdin and --smtp-password-stdin both read standard input: give one at a time");
  storelib::TlsValues tlsChange;
  const std::optional<std::string> popServer = args.popServer;
  // A new POP3 server enters this block even without a TLS option, since TlsChangeFrom takes it
  // into account.
  if (changingTls || args.popServer) {
    if (!TlsChangeFrom(tls, popServer, std::nullopt, &tlsChange)) return kExitFailure;
    storelib::TlsValues own, servers;
    if (!admin.ReadTls(&who, &own) || !admin.ReadTls(nullptr, &servers)) return Fail(admin.Error());
    // The log-in is judged as it will stand after the write: the new SMTP user if one is given,
    // else the stored one. With only --pop-tls given, a stored SMTP user is still checked against
    // the servers' SMTP TLS mode.
    if (!CheckLoginHasTls(servers.smtpTls, tlsChange.smtpUser ? tlsChange.smtpUser : own.smtpUser))
      return kExitFailure;
  }
  if (args.passwordStdin) {
    std::string typed;
    if (!ReadPassword("POP3 password: ", &typed)) return kExitFailure;
    std::string sjis;
    bool converted = ToSjis("the password", typed, &sjis);
    // Wiped before the result is tested, so a failed conversion leaves no typed password here
    // either.
    std::fill(typed.begin(), typed.end(), '\0');
    if (!converted) return kExitFailure;
    change.password = std::move(sjis);
  }
  // The TLS values are written only if the account write succeeded.
  bool ok = admin.WriteAccount(who, change) && admin.WriteTls(&who, tlsChange);
  if (change.password) std::fill(change.password->begin(), change.password->end(), '\0');
  if (tlsChange.smtpPassword) std::fill(tlsChange.smtpPassword->begin(), tlsChange.smtpPassword->end(), '\0');
  return ok ? kExitOk : Fail(admin.Error());
}

Handler SetUp(CLI::App* command) {
  // Shared because parsing fills these fields after SetUp has returned; the handler's copy of the
  // pointer keeps them alive.
  auto args = std::make_shared<Args>();
  AddTarget(command, &args->target);
  command->add_option("--pop-user", args->popUser, "POP3 user name (empty: no mailbox)");
  command->add_option("--pop-server", args->popServer, "POP3 server (empty: the default)");
  command->add_option("--address", args->address, "mail address (empty: no sending)");
  command->add_flag("--password-stdin", args->passwordStdin,
                    "read the POP3 password from standard input (empty: clear it)");
  AddTlsOptions(command, &args->tls, false);
  return [args](const Context& context) { return Run(context, *args); };
}

}  // namespace

Command AccountCommand() {
  return {"account", "set the mail account; no option: print it", SetUp};
}

}  // namespace vordexctl
