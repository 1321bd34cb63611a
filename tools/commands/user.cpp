// vordexctl user add|remove|list: the users and boards of the store.
#include <memory>
#include <nlohmann/json.hpp>
#include <vector>

#include "storelib/run_name.h"
#include "tools/command.h"
#include "tools/command_support.h"

namespace vordexctl {
namespace {

using storelib::CStoreAdmin;
using storelib::Principal;
using storelib::PrincipalKind;

// Adds, removes or lists the store's principals through three nested subcommands. SetUp lets add
// and remove fill the same Args and keeps their CLI::App pointers in it. After parsing, the
// handler asks those pointers which subcommand was used and calls Add, Remove or List, each of
// which opens the store for itself.
struct Args {
  Target target;
  bool force = false;
  bool json = false;
  CLI::App* add = nullptr;
  CLI::App* remove = nullptr;
};

int Add(const Context& context, const Args& args) {
  Principal who;
  if (!ToPrincipal(args.target, &who)) return kExitFailure;
  CStoreAdmin admin;
  if (!OpenStore(context.storeUrl, &admin)) return kExitFailure;
  return admin.AddPrincipal(who) ? kExitOk : Fail(admin.Error());
}

int Remove(const Context& context, const Args& args) {
  Principal who;
  if (!ToPrincipal(args.target, &who)) return kExitFailure;
  CStoreAdmin admin;
  if (!OpenStore(context.storeUrl, &admin)) return kExitFailure;
  // The force flag is handed on without a check or a question here; if the store refuses the
  // removal, its error text is reported.
  return admin.RemovePrincipal(who, args.force) ? kExitOk : Fail(admin.Error());
}

const char* KindName(const Principal& who) {
  return who.kind == PrincipalKind::kBoard ? "board" : "user";
}

int List(const Context& context, const Args& args) {
  CStoreAdmin admin;
  if (!OpenStore(context.storeUrl, &admin)) return kExitFailure;
  std::vector<Principal> all;
  if (!admin.ListPrincipals(&all)) return Fail(admin.Error());
  if (args.json) {
    nlohmann::json array = nlohmann::json::array();
    // The names are converted because nlohmann::json holds UTF-8 text, and dump() throws by
    // default on bytes that are not valid UTF-8.
    for (const Principal& who : all)
      array.push_back({{"name", Utf8(who.name)},
                       {"kind", KindName(who)},
                       {"run_name", Utf8(storelib::RunName::Of(who).Text())}});
    Out(array.dump(2) + "\n");
  } else {
    for (const Principal& who : all) Out(std::string(KindName(who)) + "\t" + Line(who.name) + "\n");
  }
  return Finish();
}

Handler SetUp(CLI::App* command) {
  auto args = std::make_shared<Args>();
  // Exactly one subcommand must be given, so a bare `user` is a parse error and does not fall
  // through to List.
  command->require_subcommand(1);
  args->add = command->add_subcommand("add", "add a user or board");
  AddTarget(args->add, &args->target);
  args->remove = command->add_subcommand("remove", "remove a user or board with its data");
  // Both subcommands can share one target, since no more than one of them is parsed in a run.
  AddTarget(args->remove, &args->target);
  args->remove->add_flag("--force", args->force, "remove its messages too");
  auto* list = command->add_subcommand("list", "list users and boards");
  list->add_flag("--json", args->json, "as a JSON array");
  return [args](const Context& context) {
    if (args->add->parsed()) return Add(context, *args);
    if (args->remove->parsed()) return Remove(context, *args);
    // Neither add nor remove was parsed, which leaves list; a new subcommand needs its own test
    // above this line, or it would list.
    return List(context, *args);
  };
}

}  // namespace

Command UserCommand() { return {"user", "add, remove or list users and boards", SetUp}; }

}  // namespace vordexctl
