// The run's failure policy (see failure_policy.h): the next step and exit status for each
// kind of failure, and the words written for it.
#include "view/failure_policy.h"

#include <cstdio>

#include "text/utf8.h"
#include "toolkit/diag_line.h"
#include "store/store.h"
#include "toolkit/frontend.h"
#include "view/halvern_view.h"

namespace {

// Turns a FailureReport into one line of words, an exit status and the phase's next step. Report
// does all three: it builds the line with Words, keeps and traces it, passes it to
// WriteFailureLine unless the run was stopped on request, raises the status if the new failure
// outranks the old, and returns NextStep. The status and the kept lines belong to one policy
// object, but deferring is shared by the whole process, and deferred lines stay unprinted until
// FlushFailureLines.
const char* SiteName(FailureSite site) {
  switch (site) {
    case FailureSite::kPop3:
      return "POP3";
    case FailureSite::kSmtp:
      return "SMTP";
    case FailureSite::kStore:
      return "store";
  }
  return "";
}

bool g_deferLines = false;
std::vector<std::string>& DeferredLines() {
  static std::vector<std::string> lines;
  return lines;
}

}  // namespace

std::string HarmlessText(const std::string& text, size_t limit) {
  std::string out;
  size_t i = 0;
  while (i < text.size()) {
    std::string piece;
    const unsigned char c = static_cast<unsigned char>(text[i]);
    size_t used = 1;
    if (c < 0x20 || c == 0x7F) {
      // ESC (0x1B) becomes U+241B; DEL has its picture outside that row, at U+2421.
      text::AppendUtf8(piece, c == 0x7F ? 0x2421 : 0x2400 + c);
    } else if (c < 0x80) {
      piece += static_cast<char>(c);
    } else if (const text::Utf8Char character = text::DecodeUtf8At(text, i); character.wellFormed) {
      piece.assign(text, i, character.length);
      used = character.length;
    } else {
      // Only one byte is used up here, so two stray bytes give two U+FFFD.
      text::AppendUtf8(piece, 0xFFFD);
    }
    // Tested before the piece is added, so the cut falls between characters: with limit 4, "abc"
    // and a two-byte character give "abc...". The dots come on top of the limit, so the result can
    // be limit + 3 bytes long. A text that just fits is not cut.
    if (out.size() + piece.size() > limit) {
      out += "...";
      break;
    }
    out += piece;
    i += used;
  }
  return out;
}

std::string ReplyReason(ReplyResult result, const std::string& reply, int timeoutSeconds) {
  switch (result) {
    case ReplyResult::kReplied:
      return reply;
    case ReplyResult::kNoReply:
      return "no reply within " + std::to_string(timeoutSeconds) + " s";
    case ReplyResult::kLost:
      return "the server closed the connection";
    // An empty reason makes Words leave out the colon and the reason.
    case ReplyResult::kStopped:
      break;
  }
  return "";
}

FailureReport StoreFailureReport(const std::string& step) {
  FailureReport report;
  report.site = FailureSite::kStore;
  report.kind = FailureKind::kStoreFailed;
  report.where = StoreLocation();
  report.step = step;
  report.reason = StoreLastError();
  // The store's own text may name the store already: the words name it once.
  for (const std::string& named : {"store " + report.where + ": ", report.where + ": "}) {
    // rfind at position 0 tests for a prefix. With the location /a.db, "store /a.db: locked" and
    // "/a.db: locked" both become "locked", since Words writes the site and the location itself.
    if (report.reason.rfind(named, 0) == 0) report.reason.erase(0, named.size());
  }
  return report;
}

// The status does not depend on NextStep: a refused DELE lets the walk go on, yet the run still
// ends with kExitServerAfterLogin.
int CFailurePolicy::StatusOf(FailureKind kind) {
  switch (kind) {
    case FailureKind::kStoreFailed:
      return kExitStoreFailed;
    case FailureKind::kUnreachable:
    case FailureKind::kLoginRefused:
      return kExitServerUnusable;
    case FailureKind::kCommandRefused:
    case FailureKind::kMessageRefused:
    case FailureKind::kLost:
      return kExitServerAfterLogin;
    case FailureKind::kStopRequested:
      return 0;
  }
  return 0;
}

FailureNext CFailurePolicy::NextStep(const FailureReport& report) {
  switch (report.kind) {
    case FailureKind::kStoreFailed:
    case FailureKind::kStopRequested:
      return FailureNext::kEndRun;
    case FailureKind::kMessageRefused:
      // An outgoing message waits in the outbox; a POP3 message is skipped (the walk leaves
      // the mailbox unseen, so the next run tries it again) and the walk goes on.
      return FailureNext::kNextMessage;
    case FailureKind::kLost:
      // Every outgoing message has a session of its own; a lost POP3 session ends the walk.
      return report.site == FailureSite::kSmtp ? FailureNext::kNextMessage : FailureNext::kEndPhase;
    // The step text takes part in the decision here: it must begin with "DELE" for the walk to go
    // on, while a refused "STAT" ends the phase. Rewording a step can change what the run does.
    case FailureKind::kCommandRefused:
      // A refused DELE leaves that server copy for the next run; the walk goes on.
      return report.step.rfind("DELE", 0) == 0 ? FailureNext::kNextMessage : FailureNext::kEndPhase;
    case FailureKind::kUnreachable:
    case FailureKind::kLoginRefused:
      return FailureNext::kEndPhase;
  }
  return FailureNext::kEndPhase;
}

// The run name, location, message id and subject are converted from Shift_JIS for display; step
// and fate go in as they are, so they must be UTF-8 already.
std::string CFailurePolicy::Words(const FailureReport& report) const {
  std::string line = "vordex: " + tk::SjisToDisplayUtf8(m_strRunName) + ": " + SiteName(report.site);
  if (!report.where.empty()) line += " " + tk::SjisToDisplayUtf8(report.where);
  line += ": ";
  const std::string reason = HarmlessText(report.reason, kFailureReasonMax);
  const std::string because = reason.empty() ? "" : ": " + reason;
  switch (report.kind) {
    case FailureKind::kUnreachable:
      line += report.step + " failed" + because;
      break;
    case FailureKind::kLoginRefused:
    case FailureKind::kCommandRefused:
      line += report.step + " refused" + because;
      break;
    case FailureKind::kMessageRefused:
      line += "message ";
      if (!report.messageId.empty()) line += tk::SjisToDisplayUtf8(report.messageId) + " ";
      // An id without a subject still gets a pair of empty quotes; with neither, the line reads
      // "message refused at ...".
      if (!report.messageId.empty() || !report.subject.empty())
        line += "\"" + tk::SjisToDisplayUtf8(report.subject) + "\" ";
      line += "refused at " + report.step + because +
              (!report.fate.empty() ? " (" + report.fate + ")"
               : report.site == FailureSite::kSmtp ? std::string(" (it stays in the outbox)")
                                                   : std::string(" (tried again next run)"));
      break;
    case FailureKind::kLost:
      line += "connection lost during " + report.step + because;
      break;
    case FailureKind::kStoreFailed:
      line += (reason.empty() ? std::string("failed") : reason) + " while " + report.step;
      break;
    case FailureKind::kStopRequested:
      line += "stopped on request during " + report.step;
      break;
  }
  return line;
}

FailureNext CFailurePolicy::Report(const FailureReport& report) {
  const std::string line = Words(report);
  m_lines.push_back(line);
  CHalvernView::WriteTraceUtf8(line);
  // A stop request is what the user asked for: traced, but no failure to tell.
  if (report.kind != FailureKind::kStopRequested) WriteFailureLine(line);
  const int status = StatusOf(report.kind);
  // A smaller non-zero status is the graver one, so a plain maximum would not do. After 6, a 5
  // replaces it and then a 3; a later 6 leaves the 3. Status 0 has the lowest rank, so a stop
  // request never clears an earlier failure.
  const auto rank = [](int s) { return s == kExitStoreFailed ? 3 : s == kExitServerUnusable ? 2 : s ? 1 : 0; };
  if (rank(status) > rank(m_nExitStatus)) m_nExitStatus = status;
  return NextStep(report);
}

void WriteFailureLine(const std::string& line) {
  if (g_deferLines) {
    DeferredLines().push_back(line);
    return;
  }
  tk::DiagLine(tk::LinePriority::kError, line);
}

// Passing false only lets new lines through at once; those already held wait for
// FlushFailureLines.
void DeferFailureLines(bool defer) { g_deferLines = defer; }

void FlushFailureLines() {
  // Cleared before the loop: otherwise WriteFailureLine would append to the very list being
  // walked, which can invalidate the loop's iterators.
  g_deferLines = false;
  for (const std::string& line : DeferredLines()) WriteFailureLine(line);
  DeferredLines().clear();
}
