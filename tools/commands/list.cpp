// vordexctl list NAME [--folder F] [--json]: list the messages of a user or board.
#include <memory>
#include <vector>

#include "tools/command.h"
#include "tools/command_support.h"
#include "tools/message_output.h"

namespace vordexctl {
namespace {

// Prints one owner's messages as tab-separated lines or as a single JSON array. SetUp binds the
// options to an Args held by a shared pointer, and the handler it returns passes that Args to Run
// after parsing. Run converts the name and folder first, then opens the store, fetches the whole
// list and formats it.
struct Args {
  Target target;
  std::optional<std::string> folder;
  bool json = false;
};

int Run(const Context& context, const Args& args) {
  storelib::Principal who;
  std::optional<std::string> folderSjis;
  if (!ToPrincipal(args.target, &who) || !ToSjis("the folder name", args.folder, &folderSjis))
    return kExitFailure;
  storelib::CStoreAdmin admin;
  if (!OpenStore(context.storeUrl, &admin)) return kExitFailure;
  std::vector<storelib::MessageData> messages;
  // Without a folder value the store gets a null pointer; otherwise the pointer refers into
  // folderSjis, which must outlive the call.
  if (!admin.ListMessages(who, folderSjis ? &*folderSjis : nullptr, &messages))
    return Fail(admin.Error());
  if (args.json) {
    // Created as an array, so an empty list prints [] and not null.
    nlohmann::json array = nlohmann::json::array();
    for (const storelib::MessageData& m : messages) array.push_back(MessageJson(m, false));
    Out(array.dump(2) + "\n");
  } else {
    for (const storelib::MessageData& m : messages)
      Out(std::to_string(m.id) + "\t" + Line(m.folder) + "\t" + RecordDate(m.date) + "\t" +
          Line(m.from) + "\t" + Line(m.subject) + "\n");
  }
  return Finish();
}

Handler SetUp(CLI::App* command) {
  auto args = std::make_shared<Args>();
  AddTarget(command, &args->target);
  command->add_option("--folder", args->folder, "only this folder");
  command->add_flag("--json", args->json, "as a JSON array");
  return [args](const Context& context) { return Run(context, *args); };
}

}  // namespace

Command ListCommand() { return {"list", "list messages", SetUp}; }

}  // namespace vordexctl
