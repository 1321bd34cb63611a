// The outgoing phase of a run: OnSmtpStart reads the server settings, tests the SMTP
// server and opens the outbox query; OnSmtpSend sends one outbox message per call, each
// over a session of its own, files it in the sent folder once the server has accepted it,
// and posts itself until the outbox is done (then the incoming phase) or the store asks to
// stop (then the exit timer). Every failure goes to the failure policy, which decides
// what follows; a message not sent stays in the outbox for the next run.
#include <unistd.h>

#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "net/host_text.h"
#include "res/vordex_texts.h"
#include "smtp/smtp_client.h"
#include "smtp/smtp_protocol.h"
#include "store/store.h"
#include "toolkit/stop_request.h"
#include "text/store_tm.h"
#include "toolkit/frontend.h"
#include "view/halvern_view.h"

namespace {

std::string Field(const char* field, size_t size) { return std::string(field, strnlen(field, size)); }

// The reason the client's last reply wait gives.
std::string WaitReason(const CSmtpClient& client) {
  return ReplyReason(client.m_nLastWait, client.m_strLastReply, client.m_nLoginTimeout);
}

FailureReport SmtpReport(const CSmtpClient& client, FailureKind kind, const std::string& step,
                         const std::string& reason) {
  FailureReport report;
  report.site = FailureSite::kSmtp;
  report.kind = kind;
  report.where = ServerText(client.m_strSmtpHost, client.m_nTlsMode == TlsMode::kImplicit
                                                      ? kSmtpImplicitTlsPort
                                                      : smtp::kDefaultPort);
  report.step = step;
  report.reason = reason;
  return report;
}

// Why OpenSession gave 0. A session that cannot be opened leaves the server unusable,
// whether it refused or never answered.
FailureReport OpenFailure(const CSmtpClient& client) {
  if (!client.m_strSessionFailure.empty()) {
    // TLS could not be had, or the server refused the submission log-in.
    return client.m_bAuthRefused
               ? SmtpReport(client, FailureKind::kLoginRefused, smtp::kStepLogin, client.m_strSessionFailure)
               : SmtpReport(client, FailureKind::kUnreachable, smtp::kStepTls, client.m_strSessionFailure);
  }
  if (client.m_nOpenFailure == CSmtpClient::kOpenUnreachable) {
    const bool stopped = tk::StopRequested() && client.m_nLastError == kConnectTimeout;
    const char* step = client.m_nLastError == kConnectNoHost ? "name lookup" : smtp::kStepConnect;
    std::string reason = client.m_strConnectReason;
    if (client.m_strSmtpHost.empty()) reason = "no SMTP server is set";
    return SmtpReport(client, stopped ? FailureKind::kStopRequested : FailureKind::kUnreachable, step, reason);
  }
  FailureKind kind = client.m_nOpenFailure == CSmtpClient::kOpenRefused ? FailureKind::kLoginRefused
                                                                        : FailureKind::kUnreachable;
  if (client.m_nLastWait == ReplyResult::kStopped) kind = FailureKind::kStopRequested;
  return SmtpReport(client, kind, client.m_pszStep, WaitReason(client));
}

const char* ComposeReason(ComposeError error) {
  switch (error) {
    case ComposeError::kHeaderLineTooLong:
      return "a header line would be longer than 998 bytes";
    case ComposeError::kEntryTooLong:
      return "an address entry is longer than an address may be";
    case ComposeError::kNone:
      break;
  }
  return "";
}

// Why SendMail gave 0, with the message named.
FailureReport SendFailure(const CSmtpClient& client, const MessageRecord& record) {
  FailureReport report;
  if (client.m_nSendFailure == CSmtpClient::kSendCompose) {
    report = SmtpReport(client, FailureKind::kMessageRefused, smtp::kStepCompose,
                        ComposeReason(client.m_nComposeError));
  } else if (client.m_nLastWait == ReplyResult::kReplied && client.m_nSendFailure != CSmtpClient::kSendIncomplete) {
    // Refused with a reply. Refused at a recipient (for now, or every one for good, or DATA
    // refused after one): that recipient's reply says why.
    const bool byRecipient = !client.m_refused.empty() && (client.m_nSendFailure == CSmtpClient::kSendDataRefused ||
                                                          client.m_nSendFailure == CSmtpClient::kSendDeferred ||
                                                          client.m_nSendFailure == CSmtpClient::kSendAllRefused);
    const CSmtpClient::RefusedRecipient* recipient = byRecipient ? &client.m_refused.back() : nullptr;
    report = byRecipient ? SmtpReport(client, FailureKind::kMessageRefused,
                                      std::string(smtp::kStepRcptTo) + " <" + recipient->address + ">",
                                      recipient->reply)
                         : SmtpReport(client, FailureKind::kMessageRefused, client.m_pszStep, client.m_strLastReply);
    if (client.m_nSendFailure == CSmtpClient::kSendAllRefused)
      report.fate = "every recipient refused it; moved to " + tk::SjisToDisplayUtf8(res::kFolderUndeliverable);
  } else {
    const bool stopped = client.m_nLastWait == ReplyResult::kStopped;
    std::string reason = WaitReason(client);
    if (client.m_nSendFailure == CSmtpClient::kSendIncomplete)
      reason = "the server took no more of the message for " + std::to_string(client.m_nCommandTimeout) + " s";
    report = SmtpReport(client, stopped ? FailureKind::kStopRequested : FailureKind::kLost, client.m_pszStep, reason);
  }
  report.messageId = Field(record.messageId, sizeof record.messageId);
  report.subject = Field(record.subject, sizeof record.subject);
  return report;
}

// Tells the user, in the inbox, which recipients of `message` the server refused for good
// and what it said; `all`: every one (the message left the outbox for the undeliverable
// folder). False when the store could not take the notice.
bool FileRefusalNotice(const MessageRecord& message, const std::vector<CSmtpClient::RefusedRecipient>& refused,
                       bool all, const std::string& user) {
  static int s_notices = 0;
  auto notice = std::make_unique<MessageRecord>();
  const std::time_t now = std::time(nullptr);
  const std::string id = "<vordex-notice-" + std::to_string(now) + "-" + std::to_string(::getpid()) + "-" +
                         std::to_string(++s_notices) + "@localhost>";
  std::string body = std::string(all ? res::kNoticeAllRefused : res::kNoticePartial) + "\r\n\r\n" +
                     res::kNoticeSubjectLabel + Field(message.subject, sizeof message.subject) + "\r\n" +
                     "Message-Id: " + Field(message.messageId, sizeof message.messageId) + "\r\n\r\n" +
                     res::kNoticeRecipientsLabel + "\r\n";
  for (const auto& recipient : refused) body += "  <" + recipient.address + ">  " + recipient.reply + "\r\n";
  StoreCopyText(notice->folder, res::kFolderInbox, sizeof notice->folder - 1);
  StoreCopyText(notice->subject, res::kNoticeSubject, sizeof notice->subject - 1);
  StoreCopyText(notice->from, res::kNoticeFrom, sizeof notice->from - 1);
  StoreCopyText(notice->to, user.c_str(), sizeof notice->to - 1);
  StoreCopyText(notice->messageId, id.c_str(), sizeof notice->messageId - 1);
  StoreCopyText(notice->body, body.c_str(), sizeof notice->body - 1);
  notice->date = text::LocalStoreTm(now);
  return MessageAdd(notice.get()) != 0;
}

}  // namespace

void CHalvernView::OnSmtpStart() {
  m_strUserName = m_strName;
  m_strState = res::kStateSmtpWait;
  m_strRecvText.clear();
  ShowFields();

  int started = 0;
  const bool opened = OpenRunUser();
  FailureNext next = FailureNext::kEndPhase;
  if (opened) {
    auto account = std::make_unique<MailAccount>();
    if (UserAccountGet(0, account.get()) && account->mailAddress[0] != '\0') {
      const std::string sender = Field(account->mailAddress, sizeof account->mailAddress);
      ServerSettings settings{};
      const bool read = SettingsBegin() && SettingsReadServers(&settings);
      SettingsEnd();
      if (!read) {
        next = ReportFailure(StoreFailureReport("reading the server settings"));
      } else {
        if (!m_pSmtp) m_pSmtp = std::make_unique<CSmtpClient>();
        if (!SetUpTls(*m_pSmtp)) {
          next = FailureNext::kEndRun;  // what the policy does with the store failure reported
        } else if ((started = m_pSmtp->Start(this, settings, sender.c_str()))) {
          m_pSmtp->Disconnect();  // the test session; every message gets one of its own
        } else {
          next = ReportFailure(OpenFailure(*m_pSmtp));  // an address to send from, but no usable server
        }
      }
    }
    UserClose();
  }

  if (!started) {
    m_pSmtp.reset();
    if (next == FailureNext::kEndRun) {
      StartExitTimer();
    } else {
      PostMessage(tk::WM_COMMAND, ID_POP3_START, 0);
    }
    return;
  }
  FolderQueryOpen(m_strName.c_str(), res::kFolderOutbox, nullptr, 0);
  m_strState = res::kStateMailSend;
  PostMessage(tk::WM_COMMAND, ID_SMTP_SEND, 0);
}

void CHalvernView::OnSmtpSend() {
  auto record = std::make_unique_for_overwrite<MessageRecord>();  // FolderQueryRead fills it all
  if (!m_pSmtp || !FolderQueryRead(record.get(), 0)) return EndOutgoingPhase(FailureNext::kEndPhase);

  ++m_nSentTaken;
  m_strState += ".";
  m_strRecvText = Field(record->body, sizeof record->body);
  ShowFields();

  FailureNext next = FailureNext::kNextMessage;
  if (m_pSmtp->Reopen()) {
    // A board's mail shows its author in From; the envelope keeps the board's address.
    const std::string author = m_bBoard ? Field(record->from, sizeof record->from) : std::string();
    const int sent = m_pSmtp->SendMail(record.get(), m_bBoard ? author.c_str() : nullptr);
    if (!sent) next = ReportFailure(SendFailure(*m_pSmtp, *record));
    const bool allRefused = !sent && m_pSmtp->m_nSendFailure == CSmtpClient::kSendAllRefused;
    const std::vector<CSmtpClient::RefusedRecipient> refused = m_pSmtp->m_refused;
    const std::string user = m_pSmtp->m_strSender;
    m_pSmtp->Disconnect();
    // Accepted: filed as sent. If the store cannot record that, every further message
    // would be sent again by the next run too, so the policy ends the run. A message that
    // every recipient refused for good is not tried for ever: it goes to the undeliverable
    // folder. Either way the user is told of the recipients refused for good.
    if (sent && !MessageMove(-1, res::kFolderSent)) {
      next = ReportFailure(StoreFailureReport("filing a sent message"));
    } else if (allRefused && !MessageMove(-1, res::kFolderUndeliverable)) {
      next = ReportFailure(StoreFailureReport("moving a message no recipient took"));
    } else if ((sent || allRefused) && !refused.empty()) {
      if (!FileRefusalNotice(*record, refused, allRefused, user))
        next = ReportFailure(StoreFailureReport("filing the notice of refused recipients"));
      TraceText(res::kTraceRecipientsRefused, Field(record->messageId, sizeof record->messageId).c_str());
    }
  } else {
    next = ReportFailure(OpenFailure(*m_pSmtp));  // the message stays in the outbox
  }

  if (StoreStopRequested()) next = FailureNext::kEndRun;
  if (next != FailureNext::kNextMessage) return EndOutgoingPhase(next);
  FolderQueryNext();
  PostMessage(tk::WM_COMMAND, ID_SMTP_SEND, 0);
}

void CHalvernView::EndOutgoingPhase(FailureNext next) {
  FolderQueryClose();
  m_strState = res::kStateSmtpEnd;
  ShowFields();
  m_pSmtp.reset();
  // The incoming phase follows, unless the run ends here.
  if (next == FailureNext::kEndRun) {
    StartExitTimer();
  } else {
    PostMessage(tk::WM_COMMAND, ID_POP3_START, 0);
  }
}
