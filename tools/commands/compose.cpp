// vordexctl compose NAME --to ADDR...: put a message into the outbox and print its id.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <tuple>
#include <vector>

#include "smtp/address.h"
#include "smtp/mail_compose.h"
#include "store/records.h"
#include "tools/command.h"
#include "tools/command_support.h"

namespace vordexctl {
namespace {

// Builds a message from the options and a body, and puts it into the outbox of a user or board.
// Run gathers everything into one Shift_JIS draft before it opens the store, then has RunWouldSend
// compose the mail once as a trial, and stores the draft only if that finds no reason to refuse.
// ReadBody supplies the body, while Joined, FitsField and SetField turn the draft into the
// fixed-size record that the trial needs.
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
  // fread returns 0 both at the end of input and on an error, so only ferror tells a complete body
  // from one cut short.
  if (std::ferror(stdin)) {
    Fail("cannot read the body from standard input");
    return false;
  }
  return true;
}

// The array is passed only for its size N. One byte is kept for the terminating NUL: a field of
// 256 bytes takes a text of 255 but not of 256.
template <size_t N>
bool FitsField(const char (&)[N], const std::string& text) {
  return text.size() < N;
}

// Copies without checking the length, so FitsField must have accepted the same text for the same
// field first.
template <size_t N>
void SetField(char (&field)[N], const std::string& text) {
  std::memcpy(field, text.data(), text.size());
  field[text.size()] = '\0';
}

// Puts CR LF between entries and none after the last: "a" and "b" give "a\r\nb". An empty list
// gives an empty string.
std::string Joined(const std::vector<std::string>& entries) {
  std::string list;
  for (const std::string& entry : entries) list += (list.empty() ? "" : "\r\n") + entry;
  return list;
}

// Refuses, with the reason printed, a draft that a run would refuse to send: an address
// entry longer than the address buffer, a header line over 998 bytes once encoded. A
// draft whose fields do not fit the record is left to the store's own checks.
bool RunWouldSend(const storelib::MessageDraft& draft, const std::string& fromText) {
  for (auto [label, entries] : {std::pair{"a To address", &draft.to},
                                {"a Cc address", &draft.cc},
                                {"a Bcc address", &draft.bcc}}) {
    for (const std::string& entry : *entries) {
      // The buffer size counts the terminating NUL, so an entry of exactly that size is already
      // too long.
      if (entry.size() >= kAddressBufferSize) {
        Fail(std::string(label) + " is longer than " + std::to_string(kAddressBufferSize - 1) +
             " bytes, which the gateway cannot send");
        return false;
      }
    }
  }
  auto record = std::make_unique<MessageRecord>();
  const std::string to = Joined(draft.to), cc = Joined(draft.cc), bcc = Joined(draft.bcc);
  std::string body;
  for (size_t at = 0; at < draft.body.size(); ++at) {  // stored with CR LF
    // Only a bare LF gains a CR; an existing CR LF stays as it is. "a\nb\r\n" grows from 5 to 6
    // bytes, so the body's fit has to be tested on this expanded copy, not on the draft.
    if (draft.body[at] == '\n' && (at == 0 || draft.body[at - 1] != '\r')) body += '\r';
    body += draft.body[at];
  }
  // This test must come before the SetField calls, which rely on it. Returning true here does not
  // mean the draft is good, only that this function does not judge it.
  if (!FitsField(record->to, to) || !FitsField(record->cc, cc) || !FitsField(record->bcc, bcc) ||
      !FitsField(record->subject, draft.subject) || !FitsField(record->body, body))
    return true;
  SetField(record->to, to);
  SetField(record->cc, cc);
  SetField(record->bcc, bcc);
  SetField(record->subject, draft.subject);
  SetField(record->body, body);
  ComposedMail mail;
  // A trial run: the composed mail is dropped and only the error counts. Of the errors, the two
  // tested below refuse the draft; another one would let it through to the store.
  const ComposeError error = ComposeMail(*record, fromText.c_str(), fromText.c_str(), &mail);
  if (error == ComposeError::kHeaderLineTooLong) {
    Fail("a header line (To, Cc, Subject or From) would be longer than 998 bytes once encoded, "
         "which the gateway cannot send");
    return false;
  }
  if (error == ComposeError::kEntryTooLong) {
    Fail("an address entry is too long for the gateway to send");
    return false;
  }
  return true;
}

int Run(const Context& context, const Args& args) {
  storelib::Principal who;
  storelib::MessageDraft draft;
  if (!ToPrincipal(args.target, &who)) return kExitFailure;
  // Each row pairs the argument list with the draft list it fills, and the label names the entry
  // if its conversion fails. The rows hold pointers, so the entries land in the draft itself.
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
  // An option left out is treated like an empty one. The chain stops at the first failure, so the
  // body is read only after the subject, From text and Message-Id have converted.
  if (!ToSjis("the subject", args.subject.value_or(""), &draft.subject) ||
      !ToSjis("the From text", args.from.value_or(""), &draft.from) ||
      !ToSjis("the Message-Id", args.messageId.value_or(""), &draft.messageId) ||
      !ReadBody(args.bodyFile, &body) || !ToSjis("the body", body, &draft.body))
    return kExitFailure;
  // An empty Message-Id skips the check, as it stands for none given.
  if (!draft.messageId.empty() && !IsValidMessageId(draft.messageId))
    return Fail("the Message-Id must be <left@domain> in ASCII (a dot-atom, \"@\", a domain)");
  storelib::CStoreAdmin admin;
  if (!OpenStore(context.storeUrl, &admin)) return kExitFailure;
  // The header From of a user's mail is the account's address; a board's is its author.
  std::string fromText = draft.from;
  // For a user, the --from text plays no part in the trial, though it stays in the draft handed to
  // the store.
  if (who.kind == storelib::PrincipalKind::kUser) {
    storelib::AccountView account;
    fromText = admin.ReadAccount(who, &account) ? account.mailAddress : "";
  }
  if (!RunWouldSend(draft, fromText)) return kExitFailure;
  int64_t id = 0;
  // The id is set by Compose and printed alone on its line, after the message has been stored.
  if (!admin.Compose(who, draft, &id)) return Fail(admin.Error());
  Out(std::to_string(id) + "\n");
  return Finish();
}

Handler SetUp(CLI::App* command) {
  // The handler shares ownership of the arguments, which the parser fills only after SetUp has
  // returned.
  auto args = std::make_shared<Args>();
  AddTarget(command, &args->target);
  command->add_option("--to", args->to, "To addresses")->required()->type_name("ADDR");
  command->add_option("--cc", args->cc, "Cc addresses")->type_name("ADDR");
  command->add_option("--bcc", args->bcc, "Bcc addresses")->type_name("ADDR");
  command->add_option("--subject", args->subject, "subject");
  command->add_option("--from", args->from, "From text (a board's author)");
  command->add_option("--message-id", args->messageId, "Message-Id, <left@domain> (default: a new one)");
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
