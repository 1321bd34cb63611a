// vordexctl's commands: argument conversion at the edge, the admin API, and output as
// text or JSON. Every refusal happens before the store is changed.
#include "tools/commands.h"

#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>

#include "storelib/admin.h"
#include "storelib/pg_engine.h"
#include "storelib/calendar.h"
#include "tools/text_edge.h"

namespace vordexctl {
namespace {

using nlohmann::json;
using storelib::CStoreAdmin;
using storelib::MessageData;
using storelib::Principal;
using storelib::PrincipalKind;

// A message from the store or the admin API (Shift_JIS or ASCII) on standard error.
int Fail(const std::string& sjisMessage) {
  // The message may quote a name or a stored value, so it is converted to UTF-8 and then made into
  // one terminal line.
  std::fprintf(stderr, "vordexctl: %s\n", ForTerminal(SjisToUtf8(sjisMessage), true).c_str());
  return kExitFailure;
}

// Converts one argument; on failure prints which one and why.
bool ToSjis(const char* label, const std::string& utf8, std::string* sjis) {
  std::string why;
  if (Utf8ToSjis(utf8, sjis, &why)) return true;
  Fail(std::string(label) + ": " + why);
  return false;
}

// Keeps absent and empty apart: an absent argument clears *sjis, while an empty string is
// converted like any other text.
bool ToSjis(const char* label, const std::optional<std::string>& utf8,
            std::optional<std::string>* sjis) {
  if (!utf8) {
    sjis->reset();
    return true;
  }
  // Converted aside first, so a refusal leaves *sjis as it was.
  std::string converted;
  if (!ToSjis(label, *utf8, &converted)) return false;
  *sjis = std::move(converted);
  return true;
}

// The kind is set before the name is converted, so *who is complete only when this returns true.
bool ToPrincipal(const Target& target, Principal* who) {
  who->kind = target.board ? PrincipalKind::kBoard : PrincipalKind::kUser;
  return ToSjis("the name", target.name, &who->name);
}

// On false the reason is already printed, and the caller just returns kExitFailure.
bool OpenStore(const std::string& url, CStoreAdmin* admin) {
  if (admin->Open(url)) return true;
  Fail(admin->Error());
  return false;
}

std::string Utf8(const std::string& sjis) { return SjisToUtf8(sjis); }

// Writes all of `text` to standard output; false when the write failed.
bool Out(const std::string& text) {
  return std::fwrite(text.data(), 1, text.size(), stdout) == text.size();
}

// Commands ignore the result of Out and end here instead. ferror remembers a write that failed
// earlier, even if this last flush succeeds, so cut-off output does not end with status 0.
int Finish() {
  if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
    std::fprintf(stderr, "vordexctl: cannot write to standard output: %s\n", std::strerror(errno));
    return kExitFailure;
  }
  return kExitOk;
}

// Years count from 1900 and months from 0: tm_year 126 with tm_mon 11 prints as 2026-12. Unlike
// StoredAt it shows no seconds and no UTC offset.
std::string RecordDate(const StoreTm& tm) {
  char text[40];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min);
  return text;
}

// ISO 8601 local time with its UTC offset, e.g. 2026-12-18T14:15:04+09:00.
std::string StoredAt(int64_t seconds) {
  std::time_t when = static_cast<std::time_t>(seconds);
  std::tm local{};
  localtime_r(&when, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", &local);
  // tm_gmtoff is in seconds east of UTC, so 32400 becomes 540 minutes and prints as +09:00. The
  // sign is printed apart and both parts use the absolute value: -12600 becomes -210 and prints as
  // -03:30, where plain division would give a minus in both parts.
  long offset = local.tm_gmtoff / 60;
  char zone[32];
  std::snprintf(zone, sizeof zone, "%c%02ld:%02ld", offset < 0 ? '-' : '+', std::labs(offset) / 60,
                std::labs(offset) % 60);
  return std::string(stamp) + zone;
}

// Text fields go through Utf8 because the JSON library's dump throws on a string that is not valid
// UTF-8. With `whole` false the header and body are left out, which keeps a listing short.
json MessageJson(const MessageData& m, bool whole) {
  json object = {
      {"id", m.id},
      {"folder", Utf8(m.folder)},
      {"subject", Utf8(m.subject)},
      {"from", Utf8(m.from)},
      {"to", Utf8(m.to)},
      {"cc", Utf8(m.cc)},
      {"bcc", Utf8(m.bcc)},
      {"message_id", Utf8(m.messageId)},
      {"date", RecordDate(m.date)},
      {"stored_at", StoredAt(m.storedAt)},
  };
  if (whole) {
    object["header"] = Utf8(m.header);
    object["body"] = Utf8(m.body);
  }
  return object;
}

// The stored bytes of one field, by its name in `show --raw`.
const std::string* RawField(const MessageData& m, const std::string& name) {
  // These names must stay the same as those in RawFieldNames; one listed only there would end in
  // the "no field" refusal of Show. The pointers reach into `m`, so the result is good only as
  // long as the message is.
  const std::pair<const char*, const std::string*> fields[] = {
      {"folder", &m.folder}, {"subject", &m.subject},       {"from", &m.from},
      {"to", &m.to},         {"cc", &m.cc},                 {"bcc", &m.bcc},
      {"message_id", &m.messageId}, {"header", &m.header}, {"body", &m.body},
  };
  for (const auto& [fieldName, value] : fields)
    if (name == fieldName) return value;
  return nullptr;
}

// The true asks for a single line. Show passes false for the body, which may run over several.
std::string Line(const std::string& sjis) { return ForTerminal(Utf8(sjis), true); }

// An address list for reading: its entries (split at CR, LF and TAB) joined by ", ".
std::string Entries(const std::string& sjis) {
  // Splitting the Shift_JIS bytes before conversion cannot cut a character in two, because the
  // second byte of a double-byte character is never CR, LF or TAB.
  std::string out, entry;
  auto flush = [&] {
    // Separators in a row give no empty entries: "a\r\n\tb" comes out as "a, b".
    if (entry.empty()) return;
    if (!out.empty()) out += ", ";
    out += Line(entry);
    entry.clear();
  };
  for (char c : sjis) {
    if (c == '\r' || c == '\n' || c == '\t')
      flush();
    else
      entry += c;
  }
  // The last entry has no separator after it, so it is still waiting here.
  flush();
  return out;
}

// Reads the password from standard input: all of it, less one line end. On a terminal it
// asks on standard error and does not echo.
bool ReadPassword(std::string* password) {
  bool terminal = isatty(STDIN_FILENO);
  termios saved{};
  if (terminal && tcgetattr(STDIN_FILENO, &saved) == 0) {
    termios quiet = saved;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    // TCSAFLUSH also throws away input typed before echo went off, so stray keys do not become
    // part of the password.
    tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
    std::fputs("POP3 password: ", stderr);
  } else {
    // A terminal whose settings cannot be read is treated like a pipe: no prompt, and nothing to
    // put back later.
    terminal = false;
  }
  password->clear();
  int c;
  while ((c = std::fgetc(stdin)) != EOF) {
    // On a terminal, Enter ends the password. From a pipe or a file, reading goes on to the end,
    // so line breaks inside the input are kept.
    if (terminal && c == '\n') break;
    password->push_back(static_cast<char>(c));
  }
  bool ok = !std::ferror(stdin);
  if (terminal) {
    // Reached after end of input and read errors as well, so echo comes back in each case. The
    // line break stands in for the Enter that was not echoed.
    tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
    std::fputc('\n', stderr);
  }
  // LF goes before CR, so "abc\r\n" becomes "abc". Just one line end is removed: "abc\n\n" keeps
  // its first LF.
  if (!password->empty() && password->back() == '\n') password->pop_back();
  if (!password->empty() && password->back() == '\r') password->pop_back();
  if (!ok) Fail("cannot read the password from standard input");
  return ok;
}

// Takes the body byte for byte from the file, or from standard input up to its end when no file is
// given. Unlike ReadPassword it trims no line end.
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
  // fread returns 0 both at the end of input and on an error; ferror tells them apart, so a partly
  // read body is not stored.
  if (std::ferror(stdin)) {
    Fail("cannot read the body from standard input");
    return false;
  }
  return true;
}

}  // namespace

// Built on the first call and kept until the process ends, so the reference stays valid for
// callers.
const std::vector<std::string>& RawFieldNames() {
  static const std::vector<std::string> names = {"folder", "subject",    "from",   "to",  "cc",
                                                 "bcc",    "message_id", "header", "body"};
  return names;
}

// Opening the store is the whole job: the other commands open it the same way, and this one just
// reports where it is.
int CCommands::Init() {
  CStoreAdmin admin;
  if (!OpenStore(m_storeUrl, &admin)) return kExitFailure;
  Out("store ready: " + ForTerminal(admin.Location(), true) + "\n");
  return Finish();
}

int CCommands::Servers(const std::optional<std::string>& pop,
                       const std::optional<std::string>& smtp) {
  // Both names are converted before the store is opened, so if one is refused the other is not
  // written either.
  std::optional<std::string> popSjis, smtpSjis;
  if (!ToSjis("the POP3 server", pop, &popSjis) || !ToSjis("the SMTP server", smtp, &smtpSjis))
    return kExitFailure;
  CStoreAdmin admin;
  if (!OpenStore(m_storeUrl, &admin)) return kExitFailure;
  // Either argument makes this a write, and the one not given is passed on as absent. An empty
  // string counts as given. A successful write prints nothing.
  if (pop || smtp) return admin.WriteServers(popSjis, smtpSjis) ? kExitOk : Fail(admin.Error());
  std::string popHost, smtpHost;
  if (!admin.ReadServers(&popHost, &smtpHost)) return Fail(admin.Error());
  Out("pop: " + Line(popHost) + "\nsmtp: " + Line(smtpHost) + "\n");
  return Finish();
}

// The usual shape of a changing command: convert the arguments, open the store, make one admin
// call, and turn its false into the printed error and exit status 1.
int CCommands::UserAdd(const Target& target) {
  Principal who;
  if (!ToPrincipal(target, &who)) return kExitFailure;
  CStoreAdmin admin;
  if (!OpenStore(m_storeUrl, &admin)) return kExitFailure;
  return admin.AddPrincipal(who) ? kExitOk : Fail(admin.Error());
}

// `force` is only handed on; RemovePrincipal decides whether the removal may go ahead.
int CCommands::UserRemove(const Target& target, bool force) {
  Principal who;
  if (!ToPrincipal(target, &who)) return kExitFailure;
  CStoreAdmin admin;
  if (!OpenStore(m_storeUrl, &admin)) return kExitFailure;
  return admin.RemovePrincipal(who, force) ? kExitOk : Fail(admin.Error());
}

int CCommands::UserList(bool asJson) {
  CStoreAdmin admin;
  if (!OpenStore(m_storeUrl, &admin)) return kExitFailure;
  std::vector<Principal> all;
  if (!admin.ListPrincipals(&all)) return Fail(admin.Error());
  // With nothing to list, JSON output is still a valid document, "[]", while the text form prints
  // no lines. The run name appears in the JSON form only.
  if (asJson) {
    json array = json::array();
    for (const Principal& who : all)
      array.push_back({{"name", Utf8(who.name)},
                       {"kind", who.kind == PrincipalKind::kBoard ? "board" : "user"},
                       {"run_name", Utf8(storelib::RunNameOf(who))}});
    Out(array.dump(2) + "\n");
  } else {
    for (const Principal& who : all)
      Out(std::string(who.kind == PrincipalKind::kBoard ? "board" : "user") + "\t" +
          Line(who.name) + "\n");
  }
  return Finish();
}

int CCommands::Account(const Target& target, const AccountArgs& args) {
  Principal who;
  storelib::AccountChange change;
  if (!ToPrincipal(target, &who) || !ToSjis("the POP3 user", args.popUser, &change.popUser) ||
      !ToSjis("the POP3 server", args.popServer, &change.popServer) ||
      !ToSjis("the mail address", args.address, &change.mailAddress))
    return kExitFailure;
  CStoreAdmin admin;
  if (!OpenStore(m_storeUrl, &admin)) return kExitFailure;
  // One option is enough to make this a write, even with an empty value. With none, the account is
  // shown and the password appears only as "set" or "unset".
  bool changing = args.popUser || args.popServer || args.address || args.passwordStdin;
  if (!changing) {
    storelib::AccountView view;
    if (!admin.ReadAccount(who, &view)) return Fail(admin.Error());
    Out("pop-user: " + Line(view.popUser) + "\npop-server: " + Line(view.popServer) +
        "\naddress: " + Line(view.mailAddress) +
        "\npassword: " + (view.passwordSet ? "set" : "unset") + "\n");
    return Finish();
  }
  // The password is asked for after the store has opened and the other arguments have converted,
  // so nobody types it only to be told of a bad URL.
  if (args.passwordStdin) {
    std::string typed;
    if (!ReadPassword(&typed)) return kExitFailure;
    std::string sjis;
    bool converted = ToSjis("the password", typed, &sjis);
    // Runs before the result is tested, so the typed text is overwritten after a refused
    // conversion too.
    std::fill(typed.begin(), typed.end(), '\0');
    if (!converted) return kExitFailure;
    change.password = std::move(sjis);
  }
  bool ok = admin.WriteAccount(who, change);
  if (change.password) std::fill(change.password->begin(), change.password->end(), '\0');
  return ok ? kExitOk : Fail(admin.Error());
}

int CCommands::Value(const Target& target, const std::string& key,
                     const std::optional<std::string>& value, bool unset) {
  Principal who;
  std::string keySjis;
  std::optional<std::string> valueSjis;
  if (!ToPrincipal(target, &who) || !ToSjis("the key", key, &keySjis) ||
      !ToSjis("the value", value, &valueSjis))
    return kExitFailure;
  CStoreAdmin admin;
  if (!OpenStore(m_storeUrl, &admin)) return kExitFailure;
  // `unset` without a value passes an absent value to WriteValue. If both are given, the value is
  // what gets written.
  if (value || unset) return admin.WriteValue(who, keySjis, valueSjis) ? kExitOk : Fail(admin.Error());
  std::optional<std::string> stored;
  if (!admin.ReadValue(who, keySjis, &stored)) return Fail(admin.Error());
  // A key that is not set is a failure with status 1, so a script can tell it from a key stored
  // with an empty value. The message uses the converted key because Fail expects Shift_JIS.
  if (!stored) return Fail(keySjis + " is not set for " + storelib::DescribePrincipal(who));
  Out(Line(*stored) + "\n");
  return Finish();
}

int CCommands::Compose(const Target& target, const ComposeArgs& args) {
  Principal who;
  storelib::MessageDraft draft;
  if (!ToPrincipal(target, &who)) return kExitFailure;
  // The three address lists share one loop; the pointers avoid copying them, and the label tells
  // the user which list held the refused address.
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
  // The order matters: || stops at the first refusal, so ReadBody starts waiting on standard input
  // only after the other arguments have converted. Subject, From and Message-Id become empty
  // strings when absent.
  if (!ToSjis("the subject", args.subject.value_or(""), &draft.subject) ||
      !ToSjis("the From text", args.from.value_or(""), &draft.from) ||
      !ToSjis("the Message-Id", args.messageId.value_or(""), &draft.messageId) ||
      !ReadBody(args.bodyFile, &body) || !ToSjis("the body", body, &draft.body))
    return kExitFailure;
  CStoreAdmin admin;
  if (!OpenStore(m_storeUrl, &admin)) return kExitFailure;
  int64_t id = 0;
  if (!admin.Compose(who, draft, &id)) return Fail(admin.Error());
  // The new id is the only output, so a script can pass it straight to show, move or delete.
  Out(std::to_string(id) + "\n");
  return Finish();
}

int CCommands::List(const Target& target, const std::optional<std::string>& folder, bool asJson) {
  Principal who;
  std::optional<std::string> folderSjis;
  if (!ToPrincipal(target, &who) || !ToSjis("the folder name", folder, &folderSjis))
    return kExitFailure;
  CStoreAdmin admin;
  if (!OpenStore(m_storeUrl, &admin)) return kExitFailure;
  std::vector<MessageData> messages;
  // An absent folder is passed as null, which differs from a folder given with an empty name.
  if (!admin.ListMessages(who, folderSjis ? &*folderSjis : nullptr, &messages))
    return Fail(admin.Error());
  if (asJson) {
    json array = json::array();
    for (const MessageData& m : messages) array.push_back(MessageJson(m, false));
    Out(array.dump(2) + "\n");
  } else {
    for (const MessageData& m : messages)
      Out(std::to_string(m.id) + "\t" + Line(m.folder) + "\t" + RecordDate(m.date) + "\t" +
          Line(m.from) + "\t" + Line(m.subject) + "\n");
  }
  return Finish();
}

int CCommands::Show(const Target& target, int64_t id, bool asJson,
                    const std::optional<std::string>& raw) {
  Principal who;
  if (!ToPrincipal(target, &who)) return kExitFailure;
  CStoreAdmin admin;
  if (!OpenStore(m_storeUrl, &admin)) return kExitFailure;
  MessageData m;
  if (!admin.ReadMessage(who, id, &m)) return Fail(admin.Error());
  // `raw` wins over `asJson` when both are given.
  if (raw) {
    const std::string* field = RawField(m, *raw);
    if (!field) return Fail("no field " + *raw);
    // Goes out as stored: still Shift_JIS, not filtered for the terminal and with no line break
    // added, so redirected output holds exactly the field's bytes.
    Out(*field);
  } else if (asJson) {
    Out(MessageJson(m, true).dump(2) + "\n");
  } else {
    std::string text = "Id: " + std::to_string(m.id) + "\nFolder: " + Line(m.folder) +
                       "\nDate: " + RecordDate(m.date) + "\nStored: " + StoredAt(m.storedAt) +
                       "\nFrom: " + Line(m.from) + "\nTo: " + Entries(m.to) +
                       "\nCc: " + Entries(m.cc) + "\nBcc: " + Entries(m.bcc) + "\nSubject: " + Line(m.subject) +
                       "\nMessage-Id: " + Line(m.messageId) + "\n\n" +
                       ForTerminal(Utf8(m.body), false);
    // Ends the output with a line break, without adding a second one when the body already has its
    // own.
    if (!text.empty() && text.back() != '\n') text += '\n';
    Out(text);
  }
  return Finish();
}

// The folder name is converted along with the principal's, so a name with no Shift_JIS form is
// refused before the store is opened.
int CCommands::Move(const Target& target, int64_t id, const std::string& folder) {
  Principal who;
  std::string folderSjis;
  if (!ToPrincipal(target, &who) || !ToSjis("the folder name", folder, &folderSjis))
    return kExitFailure;
  CStoreAdmin admin;
  if (!OpenStore(m_storeUrl, &admin)) return kExitFailure;
  return admin.MoveMessage(who, id, folderSjis) ? kExitOk : Fail(admin.Error());
}

int CCommands::Delete(const Target& target, int64_t id) {
  Principal who;
  if (!ToPrincipal(target, &who)) return kExitFailure;
  CStoreAdmin admin;
  if (!OpenStore(m_storeUrl, &admin)) return kExitFailure;
  return admin.DeleteMessage(who, id) ? kExitOk : Fail(admin.Error());
}

// Returns as soon as RequestStop has answered; nothing here waits for the effect of the request.
int CCommands::Stop(const Target& target) {
  Principal who;
  if (!ToPrincipal(target, &who)) return kExitFailure;
  CStoreAdmin admin;
  if (!OpenStore(m_storeUrl, &admin)) return kExitFailure;
  return admin.RequestStop(who) ? kExitOk : Fail(admin.Error());
}

// Copies from the store this command was given to the one at `targetUrl`, which is passed on
// unconverted. The closing message shows that URL without its password, since output often ends up
// in logs.
int CCommands::Copy(const std::string& targetUrl) {
  CStoreAdmin admin;
  if (!OpenStore(m_storeUrl, &admin)) return kExitFailure;
  storelib::CopyCounts counts;
  if (!admin.CopyTo(targetUrl, &counts)) return Fail(admin.Error());
  Out("copied " + std::to_string(counts.principals) + " users and boards, " +
      std::to_string(counts.values) + " values and " + std::to_string(counts.messages) +
      " messages to " + ForTerminal(storelib::UrlWithoutPassword(targetUrl), true) + "\n");
  return Finish();
}

}  // namespace vordexctl
