// The TLS and submission log-in options that `servers` and `account` share: adding them to
// a command, turning them into a stored change (mode names checked, a mode taken from the
// port when a server is set without one, a CA file refused when it cannot be used, the
// password read from standard input only), refusing a log-in without TLS, and the words
// that show them. A helper that refuses has printed why.
#pragma once

#include <CLI/CLI.hpp>
#include <optional>
#include <string>

#include "storelib/tls_settings.h"

namespace vordexctl {

struct TlsArgs {
  std::optional<std::string> popTls, popCaFile, smtpTls, smtpCaFile, smtpUser;
  bool smtpPasswordStdin = false;
};

// The POP3 options always; the SMTP server's own (--smtp-tls, --smtp-ca-file) only for
// `servers`, since an account has no SMTP server of its own.
void AddTlsOptions(CLI::App* command, TlsArgs* args, bool smtpServerOptions);

// The change the options ask for. `popServer`/`smtpServer`: the server texts being set
// now (a mode is then taken from their port when none is given). False: refused.
bool TlsChangeFrom(const TlsArgs& args, const std::optional<std::string>& popServer,
                   const std::optional<std::string>& smtpServer, storelib::TlsValues* change);

// Refuses a submission log-in over a connection without TLS: `mode` is the SMTP mode that
// will be in force, `user` the user that will be (both resolved over what is stored).
bool CheckLoginHasTls(const std::optional<std::string>& mode, const std::optional<std::string>& user);

// " (tls: MODE[, CA file: FILE])" for a server line; the SMTP log-in's lines when a user
// is set (nothing otherwise).
std::string DescribeTls(const std::optional<std::string>& mode, const std::optional<std::string>& caFile);
std::string DescribeLogin(const std::optional<std::string>& user, bool passwordSet);

// Reads a password from standard input: all of it, less one line end. On a terminal it
// asks with `prompt` on standard error and does not echo.
bool ReadPassword(const char* prompt, std::string* password);

}  // namespace vordexctl
