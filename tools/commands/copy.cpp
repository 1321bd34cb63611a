// vordexctl copy --to URL: copy the whole store into an empty store at URL (another engine
// or another place), in one transaction; prints what it carried.
#include <memory>

#include "storelib/pg_engine.h"
#include "tools/command.h"
#include "tools/command_support.h"
#include "tools/text_edge.h"

namespace vordexctl {
namespace {

int Run(const Context& context, const std::string& targetUrl) {
  storelib::CStoreAdmin admin;
  if (!OpenStore(context.storeUrl, &admin)) return kExitFailure;
  storelib::CopyCounts counts;
  if (!admin.CopyTo(targetUrl, &counts)) return Fail(admin.Error());
  Out("copied " + std::to_string(counts.principals) + " users and boards, " +
      std::to_string(counts.values) + " values and " + std::to_string(counts.messages) +
      " messages to " + ForTerminal(storelib::UrlWithoutPassword(targetUrl), true) + "\n");
  return Finish();
}

Handler SetUp(CLI::App* command) {
  auto targetUrl = std::make_shared<std::string>();
  command->add_option("--to", *targetUrl, "the target store: a path, sqlite:PATH or postgresql://...")
      ->required()
      ->type_name("URL");
  return [targetUrl](const Context& context) { return Run(context, *targetUrl); };
}

}  // namespace

Command CopyCommand() {
  return {"copy", "copy the whole store into an empty store at URL, in one transaction", SetUp};
}

}  // namespace vordexctl
