// vordexctl init: create the store, or bring it to the current schema.
#include "tools/command.h"
#include "tools/command_support.h"
#include "tools/text_edge.h"

namespace vordexctl {
namespace {

int Run(const Context& context) {
  storelib::CStoreAdmin admin;
  if (!OpenStore(context.storeUrl, &admin)) return kExitFailure;
  Out("store ready: " + ForTerminal(admin.Location(), true) + "\n");
  return Finish();
}

}  // namespace

Command InitCommand() {
  return {"init", "create the store, or bring it to the current schema",
          [](CLI::App*) -> Handler { return Run; }};
}

}  // namespace vordexctl
