// vordexctl move NAME ID FOLDER: move a message to another folder.
#include <memory>

#include "tools/command.h"
#include "tools/command_support.h"

namespace vordexctl {
namespace {

// Moves one message, picked by owner and id, into the given folder. SetUp fills a shared Args, and
// Run converts its texts, opens the store and makes the one call that does the move.
struct Args {
  Target target;
  int64_t id = 0;
  std::string folder;
};

// Both texts are converted before the store is opened, so a name or folder that cannot be
// converted leaves it untouched.
int Run(const Context& context, const Args& args) {
  storelib::Principal who;
  std::string folderSjis;
  if (!ToPrincipal(args.target, &who) || !ToSjis("the folder name", args.folder, &folderSjis))
    return kExitFailure;
  storelib::CStoreAdmin admin;
  if (!OpenStore(context.storeUrl, &admin)) return kExitFailure;
  // Success prints nothing, so the status is returned directly and not through Finish().
  return admin.MoveMessage(who, args.id, folderSjis) ? kExitOk : Fail(admin.Error());
}

Handler SetUp(CLI::App* command) {
  auto args = std::make_shared<Args>();
  AddTarget(command, &args->target);
  AddId(command, &args->id);
  command->add_option("FOLDER", args->folder, "folder name")->required();
  return [args](const Context& context) { return Run(context, *args); };
}

}  // namespace

Command MoveCommand() { return {"move", "move a message to another folder", SetUp}; }

}  // namespace vordexctl
