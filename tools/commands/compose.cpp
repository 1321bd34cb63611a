// vordexctl compose NAME --to ADDR...: put a message into the outbox and print its id.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <tuple>
#include <vector>

#include "tools/command.h"
#include "tools/command_support.h"

namespace vordexctl {
namespace {

struct Args {
  Target target;
  std::vector<std::string> to, cc, bcc;
  std::optional<std::string> subject, from, messageId, bodyFile;
};

// The body from `file`, else from standard input; false: printed why not.
bool ReadBody(const std::optional<std::string>& file, std::string* body) {
  if (file) {
    std::ifstream in(*file, std::ios::binary);
    if (!in) {
      Fail("cannot read " + *file + ": " + std::strerror(errno));
      return false;
    }
    body->assign(std::istreambuf_iterator<char>(in), {});
    if (in.bad()) {
      Fail("cannot read " + *file);
      return false;
    }
    return true;
  }
  body->clear();
  char buffer[4096];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, stdin)) > 0) body->append(buffer, n);
  if (std::ferror(stdin)) {
    Fail("cannot read the body from standard input");
    return false;
  }
  return true;
}

int Run(const Context& context, const Args& args) {
  storelib::Principal who;
  storelib::MessageDraft draft;
  if (!ToPrincipal(args.target, &who)) return kExitFailure;
  for (auto [label, from, to] : {std::tuple{"a To address", &args.to, &draft.to},
                                 {"a Cc address", &args.cc, &draft.cc},
                                 {"a Bcc address", &args.bcc, &draft.bcc}}) {
    for (const std::string& entry : *from) {
      std::string sjis;
      if (!ToSjis(label, entry, &sjis)) return kExitFailure;
      to->push_back(std::move(sjis));
    }
  }
  std::string body;
  if (!ToSjis("the subject", args.subject.value_or(""), &draft.subject) ||
      !ToSjis("the From text", args.from.value_or(""), &draft.from) ||
      !ToSjis("the Message-Id", args.messageId.value_or(""), &draft.messageId) ||
      !ReadBody(args.bodyFile, &body) || !ToSjis("the body", body, &draft.body))
    return kExitFailure;
  storelib::CStoreAdmin admin;
  if (!OpenStore(context.storeUrl, &admin)) return kExitFailure;
  int64_t id = 0;
  if (!admin.Compose(who, draft, &id)) return Fail(admin.Error());
  Out(std::to_string(id) + "\n");
  return Finish();
}

Handler SetUp(CLI::App* command) {
  auto args = std::make_shared<Args>();
  AddTarget(command, &args->target);
  command->add_option("--to", args->to, "To addresses")->required()->type_name("ADDR");
  command->add_option("--cc", args->cc, "Cc addresses")->type_name("ADDR");
  command->add_option("--bcc", args->bcc, "Bcc addresses")->type_name("ADDR");
  command->add_option("--subject", args->subject, "subject");
  command->add_option("--from", args->from, "From text (a board's author)");
  command->add_option("--message-id", args->messageId, "Message-Id (default: a new one)");
  command->add_option("--body-file", args->bodyFile, "file holding the body")->type_name("FILE");
  return [args](const Context& context) { return Run(context, *args); };
}

}  // namespace

Command ComposeCommand() {
  return {"compose",
          "put a message into the outbox (送信トレイ), print its id;\n"
          "body from --body-file or standard input, stored with CR LF",
          SetUp};
}

}  // namespace vordexctl
