// The failure policy: for each kind of failure the words, the next step and the exit
// status; several failures keep the most serious status; reasons are made harmless.
#include "view/failure_policy.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Fills failure reports by hand and checks what the policy makes of them: the words of the line,
// the next step and the exit status. A report is given by position as site, kind, server or store,
// command or task, reason, and then id and subject for a failure about one message. The first test
// asks for each answer alone, the second sends reports through Report to see which status is kept,
// and the third checks the cleaning of text that came from outside.
struct PolicyCase {
  const char* name;
  FailureReport report;
  std::string words;
  FailureNext next;
  int status;
};

TEST(FailurePolicy, WordsNextStepAndStatusForEachKind) {
  using K = FailureKind;
  using S = FailureSite;
  using N = FailureNext;
  const PolicyCase cases[] = {
      {"pop3 log-in refused",
       {S::kPop3, K::kLoginRefused, "pop.example.jp:110", "log-in", "-ERR [AUTH] Authentication failed.", "", ""},
       "vordex: yamada: POP3 pop.example.jp:110: log-in refused: -ERR [AUTH] Authentication failed.",
       N::kEndPhase, kExitServerUnusable},
      {"smtp unreachable",
       {S::kSmtp, K::kUnreachable, "127.0.0.1:25", "connect", "Connection refused", "", ""},
       "vordex: yamada: SMTP 127.0.0.1:25: connect failed: Connection refused", N::kEndPhase,
       kExitServerUnusable},
      {"smtp message refused",
       {S::kSmtp, K::kMessageRefused, "mx:25", "RCPT TO", "550 no such user", "<id@example.jp>",
        "\x8c\x8f\x96\xbc"},  // 件名 in Shift_JIS
       "vordex: yamada: SMTP mx:25: message <id@example.jp> \"\xe4\xbb\xb6\xe5\x90\x8d\" refused at "
       "RCPT TO: 550 no such user (it stays in the outbox)",
       N::kNextMessage, kExitServerAfterLogin},
      {"smtp lost", {S::kSmtp, K::kLost, "mx:25", "DATA", "no reply within 30 s", "", ""},
       "vordex: yamada: SMTP mx:25: connection lost during DATA: no reply within 30 s",
       N::kNextMessage, kExitServerAfterLogin},
      {"pop3 lost ends the walk", {S::kPop3, K::kLost, "pop:110", "RETR 3", "the server closed the connection", "", ""},
       "vordex: yamada: POP3 pop:110: connection lost during RETR 3: the server closed the connection",
       N::kEndPhase, kExitServerAfterLogin},
      {"pop3 message refused before its header is known",
       {S::kPop3, K::kMessageRefused, "pop:110", "TOP 2", "-ERR Message 2 expunged", "", ""},
       "vordex: yamada: POP3 pop:110: message refused at TOP 2: -ERR Message 2 expunged (tried again next run)",
       N::kNextMessage, kExitServerAfterLogin},
      {"pop3 dele refused goes on", {S::kPop3, K::kCommandRefused, "pop:110", "DELE 2", "-ERR no", "", ""},
       "vordex: yamada: POP3 pop:110: DELE 2 refused: -ERR no", N::kNextMessage, kExitServerAfterLogin},
      {"pop3 message refused is skipped",
       {S::kPop3, K::kMessageRefused, "pop:110", "RETR 11", "-ERR Message 11 expunged", "", ""},
       "vordex: yamada: POP3 pop:110: message refused at RETR 11: -ERR Message 11 expunged (tried again next run)",
       N::kNextMessage, kExitServerAfterLogin},
      {"pop3 stat refused", {S::kPop3, K::kCommandRefused, "pop:110", "STAT", "-ERR busy", "", ""},
       "vordex: yamada: POP3 pop:110: STAT refused: -ERR busy", N::kEndPhase, kExitServerAfterLogin},
      {"store failed",
       {S::kStore, K::kStoreFailed, "/var/lib/vordex/store.db", "filing a received message",
        "locked for more than 30000 ms", "", ""},
       "vordex: yamada: store /var/lib/vordex/store.db: locked for more than 30000 ms while filing a "
       "received message",
       N::kEndRun, kExitStoreFailed},
      {"stop", {S::kSmtp, K::kStopRequested, "mx:25", "DATA", "", "", ""},
       "vordex: yamada: SMTP mx:25: stopped on request during DATA", N::kEndRun, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CFailurePolicy policy;
    // The run name appears after "vordex: " in each of the expected lines.
    policy.SetRunName("yamada");
    // The subject arrives in Shift_JIS, 8c 8f 96 bc, and must appear in UTF-8. Where id and
    // subject are empty, the line says just "message refused at TOP 2" with no empty quotes.
    EXPECT_EQ(policy.Words(c.report), c.words);
    // Takes the whole report, because the kind alone does not decide: a lost connection ends the
    // POP3 phase but lets SMTP go on to the next message, and a refused DELE 2 goes on where a
    // refused STAT ends the phase.
    EXPECT_EQ(CFailurePolicy::NextStep(c.report), c.next);
    // The status needs only the kind. A requested stop ends the run, yet its status is 0.
    EXPECT_EQ(CFailurePolicy::StatusOf(c.report.kind), c.status);
  }
}

TEST(FailurePolicy, TheMostSeriousStatusIsKept) {
  DeferFailureLines(true);  // keep this test's lines off standard error
  CFailurePolicy policy;
  EXPECT_EQ(policy.ExitStatus(), 0);
  policy.Report({FailureSite::kSmtp, FailureKind::kStopRequested, "mx:25", "DATA", "", "", ""});
  // The stop was reported but is no error, so the status stays 0.
  EXPECT_EQ(policy.ExitStatus(), 0);
  policy.Report({FailureSite::kSmtp, FailureKind::kMessageRefused, "mx:25", "DATA", "554 no", "a", "b"});
  EXPECT_EQ(policy.ExitStatus(), kExitServerAfterLogin);
  policy.Report({FailureSite::kPop3, FailureKind::kLoginRefused, "pop:110", "log-in", "-ERR", "", ""});
  // The refused log-in replaces the milder status reported before it.
  EXPECT_EQ(policy.ExitStatus(), kExitServerUnusable);
  policy.Report({FailureSite::kStore, FailureKind::kStoreFailed, "s.db", "filing", "disk full", "", ""});
  policy.Report({FailureSite::kPop3, FailureKind::kLost, "pop:110", "RETR 1", "", "", ""});
  // The lost connection came after the store failure and must not lower the status: seriousness
  // counts, not order.
  EXPECT_EQ(policy.ExitStatus(), kExitStoreFailed);
  // Five reports give five lines, including the stop and the one that did not change the status.
  EXPECT_EQ(policy.Lines().size(), 5u);
  // The switch lies outside the policy object, so it is put back for the tests that follow.
  DeferFailureLines(false);
}

TEST(FailurePolicy, ReasonsAreMadeHarmless) {
  struct Case {
    const char* name;
    std::string text;
    // Counted in bytes and applied to the text before the dots are added: "ab..." is itself five
    // bytes under a limit of 4.
    size_t limit;
    std::string want;
  };
  const Case cases[] = {
      {"plain", "550 no such user", 300, "550 no such user"},
      {"escape and bell", "550 \x1b[2Jgone\a", 300, "550 \xe2\x90\x9b[2Jgone\xe2\x90\x87"},
      {"utf-8 kept", "550 \xe3\x81\x82", 300, "550 \xe3\x81\x82"},
      {"bad bytes", "550 \xff\xc3", 300, "550 \xef\xbf\xbd\xef\xbf\xbd"},
      {"cut at a character", "ab\xe3\x81\x82", 4, "ab..."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // In the last case the character takes bytes 3 to 5, so a cut at 4 would split it and the text
    // goes back to "ab". Escape and bell become the visible signs U+241B and U+2407, and the two
    // bad bytes give one U+FFFD each.
    EXPECT_EQ(HarmlessText(c.text, c.limit), c.want);
  }
}

}  // namespace
