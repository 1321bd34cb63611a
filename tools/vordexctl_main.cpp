// vordexctl: the store's admin command. Builds the command line from the command table,
// parses it and runs the one command given. Exit status: 0 done, 1 operational failure,
// 2 bad usage.
#include <CLI/CLI.hpp>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "toolkit/diag_line.h"
#include "tools/command.h"
#include "tools/command_support.h"

namespace {

// Builds a CLI11 parser from CommandTable, parses the arguments and passes the Context to the
// handler of the command that was given. Each entry's setUp receives its subcommand and returns
// that handler, which is called only after a successful parse. Help and bad usage end the program
// before a handler runs; otherwise the handler's return value is the exit status.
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

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Admin command for the Vordex store.", "vordexctl"};
  app.footer(kFooter);
  // Exactly one command: a call with none fails in the parse and ends as bad usage.
  app.require_subcommand(1);
  vordexctl::Context context;
  app.add_option("--store", context.storeUrl, "store URL: a path, sqlite:PATH or postgresql://...")
      ->type_name("URL");

  struct Parsed {
    CLI::App* command;
    vordexctl::Handler handler;
  };
  std::vector<Parsed> commands;
  for (const vordexctl::Command& entry : vordexctl::CommandTable()) {
    CLI::App* command = app.add_subcommand(entry.name, entry.help);
    commands.push_back({command, entry.setUp(command)});
  }

  // CLI11's help requests derive from ParseError, so they are caught first; otherwise asking for
  // help would end as bad usage.
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForAllHelp& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    std::ostringstream out, err;
    // The code that app.exit returns is dropped in favour of kExitUsage; the string streams let
    // the error text go out through DiagLine.
    app.exit(e, out, err);
    std::fputs(out.str().c_str(), stdout);
    if (!err.str().empty()) tk::DiagLine(tk::LinePriority::kError, err.str());
    return vordexctl::kExitUsage;
  }

  for (const Parsed& parsed : commands)
    if (parsed.command->parsed()) return parsed.handler(context);
  return vordexctl::kExitUsage;
}
