// The table of vordexctl's commands. Adding a command: its file tools/commands/NAME.cpp
// defines `Command NAMECommand()`, and one line below names it.
#include "tools/command.h"

namespace vordexctl {

#define VORDEXCTL_COMMANDS(X) \
  X(Init)                     \
  X(Servers)                  \
  X(User)                     \
  X(Account)                  \
  X(Value)                    \
  X(Compose)                  \
  X(List)                     \
  X(Show)                     \
  X(Move)                     \
  X(Delete)                   \
  X(Stop)                     \
  X(Check)                    \
  X(RunAll)                   \
  X(Copy)                     \
  X(Convert)

#define VORDEXCTL_DECLARE(name) Command name##Command();
VORDEXCTL_COMMANDS(VORDEXCTL_DECLARE)
#undef VORDEXCTL_DECLARE

const std::vector<Command>& CommandTable() {
#define VORDEXCTL_ENTRY(name) name##Command(),
  static const std::vector<Command> table = {VORDEXCTL_COMMANDS(VORDEXCTL_ENTRY)};
#undef VORDEXCTL_ENTRY
  return table;
}

}  // namespace vordexctl
