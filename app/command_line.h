// The command line of vordex: options and the run name, and the conversion of the name
// from the locale's encoding to Shift_JIS.
#pragma once

#include <optional>
#include <string>
#include <vector>

struct CommandLine {
  std::string storeUrl;         // empty: the store's default location rules
  std::string ui;               // "tty", "plain", "none"; empty: tty on a terminal, else none
  unsigned exitDelayMs = 5000;
  std::string traceFile;        // empty: no trace; "-": standard error
  int loginTimeout = 120;
  int commandTimeout = 30;
  std::string runName;          // the words joined by single blanks, as typed (locale text)
};

// Parses argv. On --help or --version the text to print is in *output and the result is
// empty with *status 0; on bad usage the message is in *output with *status 2.
std::optional<CommandLine> ParseCommandLine(int argc, char** argv, std::string* output, int* status);

// The text with control characters and bytes that are not UTF-8 written as \xNN, for a
// message on a terminal.
std::string Printable(const std::string& text);

// The locale's text as Shift_JIS (a C or POSIX locale is taken as UTF-8). Empty optional
// when some character has no Shift_JIS form or the text is not valid in its encoding.
std::optional<std::string> LocaleTextToSjis(const std::string& text);
