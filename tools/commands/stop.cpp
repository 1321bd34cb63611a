// vordexctl stop NAME: ask the running gateway for NAME to stop after its current message.
#include <memory>

#include "tools/command.h"
#include "tools/command_support.h"

namespace vordexctl {
namespace {

int Run(const Context& context, const Target& target) {
  storelib::Principal who;
  if (!ToPrincipal(target, &who)) return kExitFailure;
  storelib::CStoreAdmin admin;
  if (!OpenStore(context.storeUrl, &admin)) return kExitFailure;
  return admin.RequestStop(who) ? kExitOk : Fail(admin.Error());
}

Handler SetUp(CLI::App* command) {
  auto target = std::make_shared<Target>();
  AddTarget(command, target.get());
  return [target](const Context& context) { return Run(context, *target); };
}

}  // namespace

Command StopCommand() { return {"stop", "ask the running gateway for NAME to stop", SetUp}; }

}  // namespace vordexctl
