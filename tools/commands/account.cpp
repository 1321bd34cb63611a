// vordexctl account NAME [--pop-user U] [--pop-server S] [--address A] [--password-stdin]:
// set the mail account, or print it (the password only as set or unset).
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <memory>

#include "tools/command.h"
#include "tools/command_support.h"

namespace vordexctl {
namespace {

struct Args {
  Target target;
  std::optional<std::string> popUser, popServer, address;
  bool passwordStdin = false;
};

// Reads the password from standard input: all of it, less one line end. On a terminal it
// asks on standard error and does not echo.
bool ReadPassword(std::string* password) {
  bool terminal = isatty(STDIN_FILENO);
  termios saved{};
  if (terminal && tcgetattr(STDIN_FILENO, &saved) == 0) {
    termios quiet = saved;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
    std::fputs("POP3 password: ", stderr);
  } else {
    terminal = false;
  }
  password->clear();
  int c;
  while ((c = std::fgetc(stdin)) != EOF) {
    if (terminal && c == '\n') break;
    password->push_back(static_cast<char>(c));
  }
  bool ok = !std::ferror(stdin);
  if (terminal) {
    tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
    std::fputc('\n', stderr);
  }
  if (!password->empty() && password->back() == '\n') password->pop_back();
  if (!password->empty() && password->back() == '\r') password->pop_back();
  if (!ok) Fail("cannot read the password from standard input");
  return ok;
}

int Run(const Context& context, const Args& args) {
  storelib::Principal who;
  storelib::AccountChange change;
  if (!ToPrincipal(args.target, &who) || !ToSjis("the POP3 user", args.popUser, &change.popUser) ||
      !ToSjis("the POP3 server", args.popServer, &change.popServer) ||
      !ToSjis("the mail address", args.address, &change.mailAddress))
    return kExitFailure;
  storelib::CStoreAdmin admin;
  if (!OpenStore(context.storeUrl, &admin)) return kExitFailure;
  bool changing = args.popUser || args.popServer || args.address || args.passwordStdin;
  if (!changing) {
    storelib::AccountView view;
    if (!admin.ReadAccount(who, &view)) return Fail(admin.Error());
    Out("pop-user: " + Line(view.popUser) + "\npop-server: " + Line(view.popServer) +
        "\naddress: " + Line(view.mailAddress) +
        "\npassword: " + (view.passwordSet ? "set" : "unset") + "\n");
    return Finish();
  }
  if (args.passwordStdin) {
    std::string typed;
    if (!ReadPassword(&typed)) return kExitFailure;
    std::string sjis;
    bool converted = ToSjis("the password", typed, &sjis);
    std::fill(typed.begin(), typed.end(), '\0');
    if (!converted) return kExitFailure;
    change.password = std::move(sjis);
  }
  bool ok = admin.WriteAccount(who, change);
  if (change.password) std::fill(change.password->begin(), change.password->end(), '\0');
  return ok ? kExitOk : Fail(admin.Error());
}

Handler SetUp(CLI::App* command) {
  auto args = std::make_shared<Args>();
  AddTarget(command, &args->target);
  command->add_option("--pop-user", args->popUser, "POP3 user name (empty: no mailbox)");
  command->add_option("--pop-server", args->popServer, "POP3 server (empty: the default)");
  command->add_option("--address", args->address, "mail address (empty: no sending)");
  command->add_flag("--password-stdin", args->passwordStdin,
                    "read the POP3 password from standard input (empty: clear it)");
  return [args](const Context& context) { return Run(context, *args); };
}

}  // namespace

Command AccountCommand() {
  return {"account", "set the mail account; no option: print it", SetUp};
}

}  // namespace vordexctl
