// vordexctl show NAME ID [--json | --raw FIELD | --source]: one message, for reading, as
// stored, or as it was received.
#include <memory>

#include "tools/command.h"
#include "tools/command_support.h"
#include "tools/message_output.h"
#include "tools/text_edge.h"

namespace vordexctl {
namespace {

// Prints one message in one of four forms: its source, one raw field, a JSON object or a readable
// text. SetUp binds the options and bars combinations of the three form options. Run opens the
// store and handles the source by a separate read; the other forms all start from the same
// ReadMessage result.
struct Args {
  Target target;
  int64_t id = 0;
  bool json = false;
  std::optional<std::string> raw;
  bool source = false;
};

int Run(const Context& context, const Args& args) {
  storelib::Principal who;
  if (!ToPrincipal(args.target, &who)) return kExitFailure;
  storelib::CStoreAdmin admin;
  if (!OpenStore(context.storeUrl, &admin)) return kExitFailure;
  if (args.source) {
    std::optional<std::string> source;
    if (!admin.ReadSource(who, args.id, &source)) return Fail(admin.Error());
    // A successful read can still leave the optional empty, so a message without a source gets an
    // error of its own.
    if (!source) return Fail("message " + std::to_string(args.id) + " has no kept source");
    Out(*source);
    return Finish();
  }
  storelib::MessageData m;
  if (!admin.ReadMessage(who, args.id, &m)) return Fail(admin.Error());
  if (args.raw) {
    const std::string* field = RawField(m, *args.raw);
    // The option check admits just the names from RawFieldNames(), so this catches a name listed
    // there that RawField does not find.
    if (!field) return Fail("no field " + *args.raw);
    // No conversion and no added newline, so the output can be compared byte for byte with the
    // stored field.
    Out(*field);
  } else if (args.json) {
    Out(MessageJson(m, true).dump(2) + "\n");
  } else {
    std::string text = "Id: " + std::to_string(m.id) + "\nFolder: " + Line(m.folder) +
                       "\nDate: " + RecordDate(m.date) + "\nStored: " + StoredAt(m.storedAt) +
                       "\nFrom: " + Line(m.from) + "\nTo: " + Entries(m.to) +
                       "\nCc: " + Entries(m.cc) + "\nBcc: " + Entries(m.bcc) +
                       "\nSubject: " + Line(m.subject) + "\nMessage-Id: " + Line(m.messageId) +
                       "\n\n" + ForTerminal(Utf8(m.body), false);
    // Adds a newline only if the text lacks one, so a body ending in "\n" gets no extra blank
    // line.
    if (!text.empty() && text.back() != '\n') text += '\n';
    Out(text);
  }
  return Finish();
}

Handler SetUp(CLI::App* command) {
  auto args = std::make_shared<Args>();
  AddTarget(command, &args->target);
  AddId(command, &args->id);
  auto* json = command->add_flag("--json", args->json, "as a JSON object");
  command->add_option("--raw", args->raw, "write one field's stored bytes unchanged")
      ->check(CLI::IsMember(RawFieldNames()))
      ->excludes(json);
  // With the exclusion on --raw, these bar each pair of the three flags, so the order of the tests
  // in Run never decides between two of them. --raw must be added first, because it is looked up
  // by name here.
  command->add_flag("--source", args->source, "write the whole message as it was received")
      ->excludes(json)
      ->excludes("--raw");
  return [args](const Context& context) { return Run(context, *args); };
}

}  // namespace

Command ShowCommand() { return {"show", "show one message", SetUp}; }

}  // namespace vordexctl
