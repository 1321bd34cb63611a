// vordexctl value NAME KEY [VALUE | --unset]: print, set or unset a per-user value.
#include <memory>

#include "tools/command.h"
#include "tools/command_support.h"

namespace vordexctl {
namespace {

// Reads, writes or removes one value stored under a key for a user or board. SetUp fills a shared
// Args, and Run converts the name, key and value before it opens the store. A value or --unset
// then leads to a write, and neither of them to a read and a print.
struct Args {
  Target target;
  std::string key;
  std::optional<std::string> value;
  bool unset = false;
};

int Run(const Context& context, const Args& args) {
  storelib::Principal who;
  std::string keySjis;
  std::optional<std::string> valueSjis;
  if (!ToPrincipal(args.target, &who) || !ToSjis("the key", args.key, &keySjis) ||
      !ToSjis("the value", args.value, &valueSjis))
    return kExitFailure;
  storelib::CStoreAdmin admin;
  if (!OpenStore(context.storeUrl, &admin)) return kExitFailure;
  // With --unset there is no VALUE, so valueSjis holds nothing, and that is how WriteValue learns
  // to remove the entry.
  if (args.value || args.unset)
    return admin.WriteValue(who, keySjis, valueSjis) ? kExitOk : Fail(admin.Error());
  std::optional<std::string> stored;
  if (!admin.ReadValue(who, keySjis, &stored)) return Fail(admin.Error());
  // The read itself succeeded; an absent value still ends through Fail, so it cannot be mistaken
  // for a printed empty line.
  if (!stored) return Fail(keySjis + " is not set for " + storelib::DescribePrincipal(who));
  Out(Line(*stored) + "\n");
  return Finish();
}

Handler SetUp(CLI::App* command) {
  auto args = std::make_shared<Args>();
  AddTarget(command, &args->target);
  command->add_option("KEY", args->key, "key as the store names it, e.g. 'Mail\\Keep'")->required();
  auto* value = command->add_option("VALUE", args->value, "new value");
  command->add_flag("--unset", args->unset, "remove the value")->excludes(value);
  return [args](const Context& context) { return Run(context, *args); };
}

}  // namespace

Command ValueCommand() { return {"value", "print, set or unset a value", SetUp}; }

}  // namespace vordexctl
