// One vordexctl command as an entry of the command table: its name and help line, the
// set-up that adds its arguments to its CLI11 subcommand, and the handler that runs it.
// A command lives in tools/commands/NAME.cpp and is listed once in command_table.cpp.
#pragma once

#include <CLI/CLI.hpp>
#include <functional>
#include <string>

namespace vordexctl {

// What every command gets besides its own arguments: the options before the command.
struct Context {
  std::string storeUrl;
};

// Runs a parsed command; returns the exit status (command_support.h).
using Handler = std::function<int(const Context&)>;

struct Command {
  const char* name;
  const char* help;
  // Adds the command's arguments to `command`, bound to state that the returned handler
  // owns; the handler runs only when this command was the one parsed.
  Handler (*setUp)(CLI::App* command);
};

// Every command, in the order --help lists them.
const std::vector<Command>& CommandTable();

}  // namespace vordexctl
