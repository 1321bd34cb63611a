// vordexctl delete NAME ID: delete a message.
#include <memory>

#include "tools/command.h"
#include "tools/command_support.h"

namespace vordexctl {
namespace {

// Deletes one message, given by its owner and id. SetUp binds both to an Args shared with the
// handler; Run then converts the name, opens the store and asks for the deletion.
struct Args {
  Target target;
  int64_t id = 0;
};

int Run(const Context& context, const Args& args) {
  storelib::Principal who;
  // Done before the store is opened, so a name that cannot be converted never reaches it.
  if (!ToPrincipal(args.target, &who)) return kExitFailure;
  storelib::CStoreAdmin admin;
  if (!OpenStore(context.storeUrl, &admin)) return kExitFailure;
  return admin.DeleteMessage(who, args.id) ? kExitOk : Fail(admin.Error());
}

Handler SetUp(CLI::App* command) {
  auto args = std::make_shared<Args>();
  AddTarget(command, &args->target);
  AddId(command, &args->id);
  return [args](const Context& context) { return Run(context, *args); };
}

}  // namespace

Command DeleteCommand() { return {"delete", "delete a message", SetUp}; }

}  // namespace vordexctl
