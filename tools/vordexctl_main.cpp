// vordexctl: the store's admin command. The command line as a CLI11 table; each command
// is run by CCommands. Exit status: 0 done, 1 operational failure, 2 bad usage.
#include <CLI/CLI.hpp>
#include <cstdint>
#include <optional>
#include <string>

#include "tools/commands.h"
#if !defined(VORDEXCTL_NO_CONVERT)
#include "tools/convert.h"
#define VORDEXCTL_HAS_CONVERT 1
#endif

namespace {

constexpr char kFooter[] =
    "NAME with --board names the board NAME, whose run name is \"\\Board\\NAME\".\n"
    "Texts are read and written as UTF-8 and stored as Shift_JIS; a text with no Shift_JIS\n"
    "form, or too long for its field, is refused and nothing is changed. Passwords are read\n"
    "from standard input only (--password-stdin) and never printed.\n"
    "Store: --store URL (a path, sqlite:PATH or postgresql://...), else VORDEX_STORE, else\n"
    "$XDG_DATA_HOME/vordex/store.db. A PostgreSQL password belongs in ~/.pgpass (or\n"
    "PGPASSFILE), never in the URL. Key file: VORDEX_STORE_KEY_FILE, else\n"
    "$XDG_CONFIG_HOME/vordex/store.key.\n"
    "\n"
    "Exit status:\n"
    "  0  done\n"
    "  1  operational failure (store, name, message or text refused or not found)\n"
    "  2  bad usage";

using vordexctl::CCommands;
using vordexctl::Target;

// NAME and --board on a subcommand.
void AddTarget(CLI::App* command, Target* target) {
  command->add_option("NAME", target->name, "user name, or board name with --board")->required();
  command->add_flag("--board", target->board, "NAME is a board");
}

void AddId(CLI::App* command, int64_t* id) {
  command->add_option("ID", *id, "message id, as list prints it")
      ->required()
      ->check(CLI::PositiveNumber);
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Admin command for the Vordex store.", "vordexctl"};
  app.footer(kFooter);
  app.require_subcommand(1);
  std::string storeUrl;
  app.add_option("--store", storeUrl, "store URL: a path, sqlite:PATH or postgresql://...")
      ->type_name("URL");

  auto* init = app.add_subcommand("init", "create the store, or bring it to the current schema");

  std::optional<std::string> pop, smtp;
  auto* servers = app.add_subcommand("servers", "set the server names; no option: print both");
  servers->add_option("--pop", pop, "default POP3 server: host, IPv4, [IPv6], optional :port");
  servers->add_option("--smtp", smtp, "SMTP server, in the same form");

  auto* user = app.add_subcommand("user", "add, remove or list users and boards");
  user->require_subcommand(1);
  Target userTarget;
  bool force = false, userListJson = false;
  auto* userAdd = user->add_subcommand("add", "add a user or board");
  AddTarget(userAdd, &userTarget);
  auto* userRemove = user->add_subcommand("remove", "remove a user or board with its data");
  AddTarget(userRemove, &userTarget);
  userRemove->add_flag("--force", force, "remove its messages too");
  auto* userList = user->add_subcommand("list", "list users and boards");
  userList->add_flag("--json", userListJson, "as a JSON array");

  Target target;
  vordexctl::AccountArgs accountArgs;
  auto* account = app.add_subcommand("account", "set the mail account; no option: print it");
  AddTarget(account, &target);
  account->add_option("--pop-user", accountArgs.popUser, "POP3 user name (empty: no mailbox)");
  account->add_option("--pop-server", accountArgs.popServer, "POP3 server (empty: the default)");
  account->add_option("--address", accountArgs.address, "mail address (empty: no sending)");
  account->add_flag("--password-stdin", accountArgs.passwordStdin,
                    "read the POP3 password from standard input (empty: clear it)");

  std::string key;
  std::optional<std::string> value;
  bool unset = false;
  auto* valueCmd = app.add_subcommand("value", "print, set or unset a value");
  AddTarget(valueCmd, &target);
  valueCmd->add_option("KEY", key, "key as the store names it, e.g. 'Mail\\Keep'")->required();
  auto* valueOpt = valueCmd->add_option("VALUE", value, "new value");
  valueCmd->add_flag("--unset", unset, "remove the value")->excludes(valueOpt);

  vordexctl::ComposeArgs composeArgs;
  auto* compose = app.add_subcommand(
      "compose",
      "put a message into the outbox (送信トレイ), print its id;\n"
      "body from --body-file or standard input, stored with CR LF");
  AddTarget(compose, &target);
  compose->add_option("--to", composeArgs.to, "To addresses")->required()->type_name("ADDR");
  compose->add_option("--cc", composeArgs.cc, "Cc addresses")->type_name("ADDR");
  compose->add_option("--bcc", composeArgs.bcc, "Bcc addresses")->type_name("ADDR");
  compose->add_option("--subject", composeArgs.subject, "subject");
  compose->add_option("--from", composeArgs.from, "From text (a board's author)");
  compose->add_option("--message-id", composeArgs.messageId, "Message-Id (default: a new one)");
  compose->add_option("--body-file", composeArgs.bodyFile, "file holding the body")->type_name("FILE");

  std::optional<std::string> folder;
  bool listJson = false;
  auto* list = app.add_subcommand("list", "list messages");
  AddTarget(list, &target);
  list->add_option("--folder", folder, "only this folder");
  list->add_flag("--json", listJson, "as a JSON array");

  int64_t id = 0;
  bool showJson = false;
  std::optional<std::string> raw;
  auto* show = app.add_subcommand("show", "show one message");
  AddTarget(show, &target);
  AddId(show, &id);
  auto* showJsonOpt = show->add_flag("--json", showJson, "as a JSON object");
  show->add_option("--raw", raw, "write one field's stored bytes unchanged")
      ->check(CLI::IsMember(vordexctl::RawFieldNames()))
      ->excludes(showJsonOpt);

  std::string moveFolder;
  auto* move = app.add_subcommand("move", "move a message to another folder");
  AddTarget(move, &target);
  AddId(move, &id);
  move->add_option("FOLDER", moveFolder, "folder name")->required();

  auto* del = app.add_subcommand("delete", "delete a message");
  AddTarget(del, &target);
  AddId(del, &id);

  auto* stop = app.add_subcommand("stop", "ask the running gateway for NAME to stop");
  AddTarget(stop, &target);

  std::string copyTarget;
  auto* copy = app.add_subcommand(
      "copy", "copy the whole store into an empty store at URL, in one transaction");
  copy->add_option("--to", copyTarget, "the target store: a path, sqlite:PATH or postgresql://...")
      ->required()
      ->type_name("URL");

#ifdef VORDEXCTL_HAS_CONVERT
  std::string direction;
  auto* convert = app.add_subcommand(
      "convert", "convert standard input to standard output as the gateway does");
  convert->add_option("DIRECTION", direction,
                      "sjis-to-jis, jis-to-sjis, encode-header or decode-header")
      ->required();
#endif

  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForAllHelp& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    app.exit(e);
    return vordexctl::kExitUsage;
  }

  CCommands commands(storeUrl);
  if (init->parsed()) return commands.Init();
  if (servers->parsed()) return commands.Servers(pop, smtp);
  if (userAdd->parsed()) return commands.UserAdd(userTarget);
  if (userRemove->parsed()) return commands.UserRemove(userTarget, force);
  if (userList->parsed()) return commands.UserList(userListJson);
  if (account->parsed()) return commands.Account(target, accountArgs);
  if (valueCmd->parsed()) return commands.Value(target, key, value, unset);
  if (compose->parsed()) return commands.Compose(target, composeArgs);
  if (list->parsed()) return commands.List(target, folder, listJson);
  if (show->parsed()) return commands.Show(target, id, showJson, raw);
  if (move->parsed()) return commands.Move(target, id, moveFolder);
  if (del->parsed()) return commands.Delete(target, id);
  if (stop->parsed()) return commands.Stop(target);
  if (copy->parsed()) return commands.Copy(copyTarget);
#ifdef VORDEXCTL_HAS_CONVERT
  if (convert->parsed()) return RunConvert(direction, stdin, stdout, stderr);
#endif
  return vordexctl::kExitUsage;
}
