// vordexctl servers [--pop HOST] [--smtp HOST]: set the default server names, or print both.
#include <memory>

#include "tools/command.h"
#include "tools/command_support.h"

namespace vordexctl {
namespace {

struct Args {
  std::optional<std::string> pop, smtp;
};

int Run(const Context& context, const Args& args) {
  std::optional<std::string> popSjis, smtpSjis;
  if (!ToSjis("the POP3 server", args.pop, &popSjis) ||
      !ToSjis("the SMTP server", args.smtp, &smtpSjis))
    return kExitFailure;
  storelib::CStoreAdmin admin;
  if (!OpenStore(context.storeUrl, &admin)) return kExitFailure;
  if (args.pop || args.smtp)
    return admin.WriteServers(popSjis, smtpSjis) ? kExitOk : Fail(admin.Error());
  std::string popHost, smtpHost;
  if (!admin.ReadServers(&popHost, &smtpHost)) return Fail(admin.Error());
  Out("pop: " + Line(popHost) + "\nsmtp: " + Line(smtpHost) + "\n");
  return Finish();
}

Handler SetUp(CLI::App* command) {
  auto args = std::make_shared<Args>();
  command->add_option("--pop", args->pop, "default POP3 server: host, IPv4, [IPv6], optional :port");
  command->add_option("--smtp", args->smtp, "SMTP server, in the same form");
  return [args](const Context& context) { return Run(context, *args); };
}

}  // namespace

Command ServersCommand() {
  return {"servers", "set the server names; no option: print both", SetUp};
}

}  // namespace vordexctl
