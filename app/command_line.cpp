// Command-line parsing with CLI11, and the one conversion of the run name to Shift_JIS.
#include "app/command_line.h"

#include <langinfo.h>

#include <CLI/CLI.hpp>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sstream>

#include "res/vordex_resources.h"
#include "text/cp932.h"
#include "text/utf8.h"

namespace {

// Turns argv into either a CommandLine or a text with an exit status, and prepares the run name
// for its two uses. ParseCommandLine leaves the name in the locale's encoding; the caller then
// passes it to LocaleTextToSjis for the form that is served and to Printable for the form shown in
// messages. The functions share no state of their own, but the conversion asks the C library for
// the current locale, so setlocale must have run first, as main does.
constexpr const char* kExitStatusHelp =
    "Exit status:\n"
    "  0  the run went through\n"
    "  2  bad usage (unknown option, bad value, no run name, a name without a Shift_JIS form\n"
    "     or longer than 246 bytes in Shift_JIS)\n"
    "  3  the store could not be opened, or failed during the run in either phase (locked\n"
    "     past its busy time-out, disk full): what a server accepted could not be recorded\n"
    "  4  another instance serves this run name (or the single-instance lock is unusable)\n"
    "  5  a server could not be reached or refused the greeting or log-in (the run did all\n"
    "     it could)\n"
    "  6  a server was lost, or refused a command or a message, after log-in (what it did\n"
    "     not take waits for the next run)\n"
    "When several apply, the first of 3, 5, 6 is given. Every status but 0 comes with a line\n"
    "on standard error naming the run, the server (host:port) or the store, the step and\n"
    "the reason, whatever --ui says; --ui tty prints them below the form after the run.\n";

}  // namespace

// The options write straight into cl and words, so both must outlive the parse. *output and
// *status are set only when the result is empty; on success they keep the caller's values.
std::optional<CommandLine> ParseCommandLine(int argc, char** argv, std::string* output, int* status) {
  CommandLine cl;
  std::vector<std::string> words;
  CLI::App app{"Sends the store's outbox of one user or board over SMTP, fetches new POP3 mail "
               "into its inbox, deletes expired server copies, and ends by itself.",
               "vordex"};
  app.footer(std::string("The words of NAME are joined by single blanks; a board is \\Board\\NAME.\n\n") +
             kExitStatusHelp +
             "\nEnvironment: VORDEX_STORE (the store when --store is not given),\n"
             "VORDEX_STORE_KEY_FILE (the key that seals POP3 passwords), VORDEX_STORE_BUSY_TIMEOUT\n"
             "(milliseconds to wait for a store locked by another writer; default 30000),\n"
             "VORDEX_RUNTIME_DIR (the single-instance lock directory), TMPDIR, JOURNAL_STREAM\n"
             "(set by systemd: lines on the journal start with their priority, <3> an error).\n"
             "SIGINT or SIGTERM (or vordexctl stop NAME) ends the run soon; a second signal at once.\n");
  app.set_version_flag("--version", std::string("vordex ") + res::kVersion.fileVersion);
  app.add_option("--store", cl.storeUrl, "store location: a path, sqlite:PATH or postgresql://...")
      ->type_name("URL");
  // There is no default_val here: an omitted option leaves cl.ui empty, and main tells that apart
  // from an explicit choice when it looks for a terminal.
  app.add_option("--ui", cl.ui, "tty, plain or none (default: tty on a terminal, else none)")
      ->check(CLI::IsMember({"tty", "plain", "none"}))
      ->type_name("UI");
  // Both ends of the range are accepted: 0 means no delay, 3600000 ms is one hour.
  app.add_option("--exit-delay", cl.exitDelayMs, "milliseconds from the run's end to the exit")
      ->default_val(5000)
      ->check(CLI::Range(0u, 3600000u))
      ->type_name("MS");
  app.add_option("--trace", cl.traceFile, "append trace lines to FILE ('-': standard error)")->type_name("FILE");
  app.add_option("--login-timeout", cl.loginTimeout, "seconds for connecting and logging in")
      ->default_val(120)
      ->check(CLI::Range(1, 3600))
      ->type_name("S");
  app.add_option("--command-timeout", cl.commandTimeout, "seconds for each other server reply")
      ->default_val(30)
      ->check(CLI::Range(1, 3600))
      ->type_name("S");
  app.add_option("NAME", words, "the run name: a user, or \\Board\\ and a board");
  try {
    // CLI11 reports --help and --version as exceptions derived from ParseError, so their handlers
    // must come before the general one, or both would end with status 2.
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    *output = app.help();
    *status = 0;
    return std::nullopt;
  } catch (const CLI::CallForVersion&) {
    *output = app.version() + "\n";
    *status = 0;
    return std::nullopt;
  } catch (const CLI::ParseError& e) {
    *output = std::string("vordex: ") + e.what() + "\nTry 'vordex --help'.\n";
    *status = 2;
    return std::nullopt;
  }
  for (size_t i = 0; i < words.size(); ++i) cl.runName += (i ? " " : "") + words[i];
  // NAME is not marked as required, so a command line without it parses without error and is
  // refused only here.
  if (cl.runName.empty()) {
    *output = "vordex: no run name given\nTry 'vordex --help'.\n";
    *status = 2;
    return std::nullopt;
  }
  return cl;
}

std::optional<std::string> LocaleTextToSjis(const std::string& text) {
  std::string from = nl_langinfo(CODESET);
  // glibc gives this name for plain ASCII, under which a Japanese name could not be converted.
  // ASCII is a subset of UTF-8, so ASCII names are unaffected.
  if (from == "ANSI_X3.4-1968" || from.empty()) from = "UTF-8";  // cron's C locale
  return text::ToSjis(text, from.c_str());
}

// Bytes 41 1B FF come out as A\x1b\xff.
std::string Printable(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size();) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    const text::Utf8Char character = text::DecodeUtf8At(text, i);
    if (character.valid && !(character.length == 1 && (c < 0x20 || c == 0x7F))) {
      out.append(text, i, character.length);
      i += character.length;
    } else {
      // Backslash, x, two hex digits and the terminating NUL; c is unsigned, so %02x never needs
      // more than two digits.
      char esc[5];
      std::snprintf(esc, sizeof esc, "\\x%02x", c);
      out += esc;
      // Skipping a single byte lets decoding resume at the next one: E3 41 gives \xe3A, keeping
      // the A.
      ++i;
    }
  }
  return out;
}
