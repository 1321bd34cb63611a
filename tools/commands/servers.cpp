// vordexctl servers [--pop HOST] [--smtp HOST] [--pop-tls MODE] [--pop-ca-file FILE]
// [--smtp-tls MODE] [--smtp-ca-file FILE] [--smtp-user U] [--smtp-password-stdin]: set the
// default servers, their TLS and the submission log-in, or print them.
#include <algorithm>
#include <memory>

#include "tools/command.h"
#include "tools/command_support.h"
#include "tools/tls_options.h"

namespace vordexctl {
namespace {

// Changes the default servers and their TLS and log-in settings when at least one such option is
// given, and otherwise prints the stored ones. SetUp collects the options in a shared Args. Run
// converts the host names and opens the store, then either checks and writes the change or reads
// and describes what is stored.
struct Args {
  std::optional<std::string> pop, smtp;
  TlsArgs tls;
};

int Run(const Context& context, const Args& args) {
  std::optional<std::string> popSjis, smtpSjis;
  if (!ToSjis("the POP3 server", args.pop, &popSjis) ||
      !ToSjis("the SMTP server", args.smtp, &smtpSjis))
    return kExitFailure;
  storelib::CStoreAdmin admin;
  if (!OpenStore(context.storeUrl, &admin)) return kExitFailure;
  const TlsArgs& tls = args.tls;
  const bool changingTls = tls.popTls || tls.popCaFile || tls.smtpTls || tls.smtpCaFile ||
                           tls.smtpUser || tls.smtpPasswordStdin;
  if (args.pop || args.smtp || changingTls) {
    storelib::TlsValues change, stored;
    if (!TlsChangeFrom(tls, popSjis, smtpSjis, &change)) return kExitFailure;
    if (!admin.ReadTls(nullptr, &stored)) return Fail(admin.Error());
    // The check looks at the settings as they would stand after the write: a field that the change
    // leaves unset is taken from the store. With only a new user given, that user is checked
    // against the stored TLS mode.
    if (!CheckLoginHasTls(change.smtpTls ? change.smtpTls : stored.smtpTls,
                          change.smtpUser ? change.smtpUser : stored.smtpUser))
      return kExitFailure;
    // Without --pop and --smtp the server write is skipped and counts as done. If it runs and
    // fails, WriteTls is not called.
    const bool ok = ((!args.pop && !args.smtp) || admin.WriteServers(popSjis, smtpSjis)) &&
                    admin.WriteTls(nullptr, change);
    // WriteTls needs the password, so its bytes are overwritten only after that call.
    if (change.smtpPassword) std::fill(change.smtpPassword->begin(), change.smtpPassword->end(), '\0');
    return ok ? kExitOk : Fail(admin.Error());
  }
  std::string popHost, smtpHost;
  storelib::TlsValues stored;
  if (!admin.ReadServers(&popHost, &smtpHost) || !admin.ReadTls(nullptr, &stored))
    return Fail(admin.Error());
  // For the password, only whether one is stored is passed on for printing.
  Out("pop: " + Line(popHost) + DescribeTls(stored.popTls, stored.popCaFile) + "\nsmtp: " +
      Line(smtpHost) + DescribeTls(stored.smtpTls, stored.smtpCaFile) + "\n" +
      DescribeLogin(stored.smtpUser, stored.smtpPassword.has_value()));
  return Finish();
}

Handler SetUp(CLI::App* command) {
  auto args = std::make_shared<Args>();
  command->add_option("--pop", args->pop, "default POP3 server: host, IPv4, [IPv6], optional :port");
  command->add_option("--smtp", args->smtp, "SMTP server, in the same form");
  AddTlsOptions(command, &args->tls, true);
  return [args](const Context& context) { return Run(context, *args); };
}

}  // namespace

Command ServersCommand() {
  return {"servers", "set the server names; no option: print both", SetUp};
}

}  // namespace vordexctl
