// The run's failure policy: a phase reports each failure as (site, where, step, kind,
// reason); this module alone decides what the phase does next, what the exit status
// becomes, and the words: one line on standard error (through WriteFailureLine) and the
// same words in the trace. The phases decide nothing on their own.
//
// Words: "vordex: RUN: SITE WHERE: ..." in UTF-8, for example
//   vordex: yamada: POP3 pop.example.jp:110: log-in refused: -ERR [AUTH] Authentication failed.
//   vordex: yamada: store /var/lib/vordex/store.db: locked for more than 30000 ms while filing a received message
// The reason is cut at kFailureReasonMax bytes and its control characters and bytes that
// are not UTF-8 are shown harmlessly. A reason never holds a password: the clients pass
// only the server's reply line or the system's reason, never a command they sent.
#pragma once

#include <string>
#include <vector>

#include "net/mail_socket.h"

// What went wrong.
enum class FailureKind {
  kUnreachable,     // the name did not resolve, or no connection could be made
  kLoginRefused,    // the greeting, the log-in (USER, PASS) or the sender (HELO, MAIL) refused
  kCommandRefused,  // a command after log-in refused (STAT, DELE)
  kMessageRefused,  // one message refused (RCPT, DATA, the end of data; TOP, RETR)
  kLost,            // the connection ended or went silent in the middle of a step
  kStoreFailed,     // the store could not read or record what the run needs
  kStopRequested,   // a stop request ended the step
};

// Where it went wrong.
enum class FailureSite { kPop3, kSmtp, kStore };

struct FailureReport {
  FailureSite site = FailureSite::kStore;
  FailureKind kind = FailureKind::kStoreFailed;
  std::string where;   // the server as host:port, or the store location (blank: found here)
  std::string step;    // what was being done: "log-in", "RCPT TO", "filing a received message"
  std::string reason;  // the server's reply line or the system's reason, as received
  // For kMessageRefused, the message as the store holds it (Shift_JIS): shown as
  // "<Message-Id> "subject"" in UTF-8.
  std::string messageId;
  std::string subject;
  // For kMessageRefused: what became of the message (UTF-8); empty: it stays in the
  // outbox (SMTP), or is fetched again next run (POP3).
  std::string fate;
};

// What the reporting phase does next.
enum class FailureNext {
  kNextMessage,  // go on with the next message of this phase
  kEndPhase,     // end this phase; the run goes on with what follows it
  kEndRun,       // end the run now (the exit timer)
};

// The exit statuses a run's failures give. When several apply, the first of 3, 5, 6 wins.
inline constexpr int kExitStoreFailed = 3;      // the store failed during the run
inline constexpr int kExitServerUnusable = 5;   // a server unreachable, or it refused the log-in
inline constexpr int kExitServerAfterLogin = 6; // a server lost, or it refused a command or a
                                                // message after log-in
inline constexpr size_t kFailureReasonMax = 300;  // bytes of a reason shown, at most

class CFailurePolicy {
 public:
  // The run name (Shift_JIS) that starts every line.
  void SetRunName(const std::string& runName) { m_strRunName = runName; }

  // Writes the words (standard error and the trace), keeps the exit status, and says what
  // the phase does next:
  //   store failed, stop requested                  -> end the run
  //   message refused: SMTP -> next message;        POP3 -> end the phase
  //   lost: SMTP (one session per message)          -> next message; POP3 -> end the phase
  //   command refused: POP3 DELE -> next message;   any other -> end the phase
  //   unreachable, log-in refused                   -> end the phase
  FailureNext Report(const FailureReport& report);

  // 0 while nothing failed; else the status above. A stop request changes nothing.
  int ExitStatus() const { return m_nExitStatus; }
  // The lines written so far, in order (UTF-8, each without its newline).
  const std::vector<std::string>& Lines() const { return m_lines; }

  // The line for a report (UTF-8, without the newline), writing nothing.
  std::string Words(const FailureReport& report) const;
  static FailureNext NextStep(const FailureReport& report);
  static int StatusOf(FailureKind kind);

 private:
  std::string m_strRunName;
  int m_nExitStatus = 0;
  std::vector<std::string> m_lines;
};

// The reason a reply wait gives: the reply line itself, "no reply within N s", "the server
// closed the connection", or nothing for a wait a stop request cut short.
std::string ReplyReason(ReplyResult result, const std::string& reply, int timeoutSeconds);
// A store failure during `step` ("filing a received message"), with the store's location
// and its last error.
FailureReport StoreFailureReport(const std::string& step);

// Every failure line the program prints goes through here (UTF-8, without its newline):
// at once to standard error, or, while lines are deferred (a full-screen frontend owns the
// terminal), kept until FlushFailureLines.
void WriteFailureLine(const std::string& line);
void DeferFailureLines(bool defer);
void FlushFailureLines();

// The text made fit for a terminal or a log: valid UTF-8 kept, control characters shown
// as their pictures (U+2400...), other bytes as U+FFFD, cut at `limit` bytes at a
// character boundary (with "..." when cut).
std::string HarmlessText(const std::string& text, size_t limit);
