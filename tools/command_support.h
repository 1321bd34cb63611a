// What vordexctl's commands share: the exit statuses, the NAME [--board] and ID arguments,
// conversion of arguments to Shift_JIS with the refusal printed, opening the store, and
// writing UTF-8 output. Every helper that refuses has already printed why.
#pragma once

#include <CLI/CLI.hpp>
#include <cstdint>
#include <optional>
#include <string>

#include "storelib/admin.h"

namespace vordexctl {

enum ExitStatus { kExitOk = 0, kExitFailure = 1, kExitUsage = 2 };

// NAME [--board]: a user, or the board NAME whose run name is "\Board\" + NAME.
struct Target {
  std::string name;
  bool board = false;
};

// Adds NAME and --board to `command`.
void AddTarget(CLI::App* command, Target* target);
// Adds the required message ID to `command`.
void AddId(CLI::App* command, int64_t* id);

// Prints a message from the store or the admin API (Shift_JIS or ASCII) on standard
// error; returns kExitFailure.
int Fail(const std::string& sjisMessage);

// UTF-8 argument -> Shift_JIS. False: printed that `label` has no Shift_JIS form and why.
bool ToSjis(const char* label, const std::string& utf8, std::string* sjis);
// The same for an argument that may be absent (absent stays absent).
bool ToSjis(const char* label, const std::optional<std::string>& utf8,
            std::optional<std::string>* sjis);
bool ToPrincipal(const Target& target, storelib::Principal* who);

// Opens the store at `url` (empty: the default); false: printed why.
bool OpenStore(const std::string& url, storelib::CStoreAdmin* admin);

// Stored Shift_JIS -> UTF-8 (what does not convert shows as U+FFFD).
std::string Utf8(const std::string& sjis);
// Stored Shift_JIS as one safe line for a terminal.
std::string Line(const std::string& sjis);

// Writes all of `text` to standard output; false when the write failed.
bool Out(const std::string& text);
// Flushes standard output: kExitOk, or kExitFailure with the reason printed.
int Finish();

}  // namespace vordexctl
