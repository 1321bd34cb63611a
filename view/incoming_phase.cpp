// The incoming phase of a run: log in to the POP3 mailbox, check whether it changed since
// the last complete walk, walk its messages (new ones into the inbox, expired server copies
// of stored ones deleted), log out. Every failure goes to the failure policy; a failure of
// the walk ends it early, the mailbox is then not marked as seen, so the next run walks
// it again and nothing is skipped or lost.
#include <strings.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "mime/message_text.h"
#include "net/host_text.h"
#include "pop3/pop3_client.h"
#include "pop3/pop3_protocol.h"
#include "res/vordex_texts.h"
#include "store/store.h"
#include "text/decimal.h"
#include "text/store_tm.h"
#include "toolkit/stop_request.h"
#include "view/halvern_view.h"

static_assert(CPop3Client::kStatusCommand == ID_POP_MESSAGE_SEND);
static_assert(CPop3Client::kTextCommand == ID_POP_TEXT_SEND);

namespace {

constexpr int kHeaderCapacity = 32767;  // the record's header field
constexpr int kBodyCapacity = 32767;    // the record's body field
constexpr int kDefaultBoardKeep = 30;   // days, for a board without "Mail\Keep"
constexpr int kSourceLimitDefault = 25 * 1024 * 1024;  // bytes, without "Mail\SourceLimit"
constexpr uint64_t kSpoolBodyMin = 65536;  // body bytes spooled at least, for the reader's text

// Decimal value of a per-user setting: blanks, a sign, digits; 0 without digits; the
// given default when the value is unset.
int ValueOr(const char* runName, const char* key, int unset) {
  const char* text = UserValueGet(runName, key);
  if (!text) return unset;
  return text::ClampedDecimal(text);
}

// Stored copies waiting in the delete folder whose server copies were marked with DELE in
// this session. They go only once the server has acknowledged QUIT: a session that ends
// without it keeps every server copy, and the stored copy must then stay with it, or the
// next walk would take the message for a new one. One run per process: one list.
std::vector<std::string> g_deleteAfterQuit;

// Deletes the stored copies of g_deleteAfterQuit from the delete folder of `runName`.
void DeleteStoredCopies(const char* runName) {
  for (const std::string& messageId : g_deleteAfterQuit) {
    FolderQueryOpen(runName, res::kFolderDeletePending, messageId.c_str(), 0);
    char folder[256] = {};
    StoreTm stored{};
    if (FolderQueryFind(folder, 0, &stored)) MessageDelete(-1);
    FolderQueryClose();
  }
  g_deleteAfterQuit.clear();
}

// Ends the folder query of one message on every path.
struct FolderQueryGuard {
  ~FolderQueryGuard() { FolderQueryClose(); }
};

// The server settings, read from the store: the POP3 host for an account without one.
bool ReadServerSettings(ServerSettings* settings) {
  if (!SettingsBegin()) return false;
  const bool read = SettingsReadServers(settings) != 0;
  SettingsEnd();
  return read;
}

// The key the message is stored and found under: its Message-Id, or for a message
// without one a digest of its header; cut to the record's field, as it is stored.
void SetMessageKey(CPop3Client& pop3, MessageRecord& record) {
  const char* messageId = pop3.GetHeader("Message-Id: ", nullptr);
  if (messageId[std::strspn(messageId, " \t")] == '\0') {
    char derived[kDerivedIdSize];
    DerivedMessageId(pop3.m_strHeader.data(), pop3.m_strHeader.size(), derived);
    StoreCopyText(record.messageId, derived, sizeof record.messageId - 1);
  } else {
    StoreCopyText(record.messageId, messageId, sizeof record.messageId - 1);
  }
}

// --- Failure reports for the failure policy ---

// The reason the client's last reply wait gives.
std::string Pop3WaitReason(const CPop3Client& pop3) {
  return ReplyReason(pop3.m_nLastWait, pop3.m_strLastReply, pop3.m_nLoginTimeout);
}

FailureReport Pop3Report(const std::string& server, FailureKind kind, const std::string& step,
                         const std::string& reason) {
  FailureReport report;
  report.site = FailureSite::kPop3;
  report.kind = kind;
  report.where = ServerText(server, pop3::kDefaultPort);
  report.step = step;
  report.reason = reason;
  return report;
}

// Why Login gave 0. The reason is the server's reply or the system's, never what was sent;
// a server that echoes the password has it blotted out all the same.
FailureReport LoginFailure(const CPop3Client& pop3, const std::string& server, const char* password) {
  FailureReport report;
  switch (pop3.m_nLoginFailure) {
    case CPop3Client::kLoginNoHost:
      report = Pop3Report(server, FailureKind::kUnreachable, "connect", "no POP3 server is set");
      break;
    case CPop3Client::kLoginBadAccount:
      report = Pop3Report(server, FailureKind::kLoginRefused, "log-in",
                          "the account's user name or password holds a line break");
      break;
    case CPop3Client::kLoginUnreachable:
      report = Pop3Report(server, tk::StopRequested() ? FailureKind::kStopRequested : FailureKind::kUnreachable,
                          pop3.m_nLastError == kConnectNoHost ? "name lookup" : "connect", pop3.m_strConnectReason);
      break;
    default: {
      FailureKind kind = pop3.m_nLastWait == ReplyResult::kReplied ? FailureKind::kLoginRefused
                                                                   : FailureKind::kUnreachable;
      if (pop3.m_nLastWait == ReplyResult::kStopped) kind = FailureKind::kStopRequested;
      report = Pop3Report(server, kind, "log-in", Pop3WaitReason(pop3));
      break;
    }
  }
  const size_t secretLength = password != nullptr ? strnlen(password, sizeof(MailAccount::popPassword)) : 0;
  if (secretLength > 0) {
    const std::string secret(password, secretLength);
    for (size_t at; (at = report.reason.find(secret)) != std::string::npos;) report.reason.replace(at, secretLength, "***");
  }
  return report;
}

// Why Top or Retr of message n gave no message.
FailureReport MessageFailure(const CPop3Client& pop3, const char* command, int n) {
  const std::string step = std::string(command) + " " + std::to_string(n);
  const std::string server = pop3.m_strHost;
  switch (pop3.m_nMessageFailure) {
    case CPop3Client::kMessageRefused:
      return Pop3Report(server, FailureKind::kMessageRefused, step, pop3.m_strLastReply);
    case CPop3Client::kMessageNoSpool:
      return Pop3Report(server, FailureKind::kMessageRefused, step, "it could not be written to a temporary file");
    case CPop3Client::kMessageStopped:
      return Pop3Report(server, FailureKind::kStopRequested, step, "");
    case CPop3Client::kMessageTimedOut:
      return Pop3Report(server, FailureKind::kLost, step,
                        "the response did not end within " + std::to_string(pop3.m_nCommandTimeout) + " s");
    case CPop3Client::kMessageTooLarge:
      return Pop3Report(server, FailureKind::kLost, step, "the response grew far beyond the mailbox's size");
    case CPop3Client::kMessageLost:
      return Pop3Report(server, FailureKind::kLost, step, "the server closed the connection");
    default:
      return Pop3Report(server, FailureKind::kLost, step, Pop3WaitReason(pop3));
  }
}

// Fetches a message the store does not have and adds it to the inbox, with its header
// digest and, when it came whole within the user's limit, its source. The body is what
// the message says to a reader (mime/), cut to the record's room. On a failure the message
// is not stored at all (the next run fetches it again rather than keep a truncated copy
// for good), and the failure policy says what follows.
FailureNext FetchNewMessage(CHalvernView& view, MessageRecord& record, const char* digest, bool other) {
  CPop3Client& pop3 = *view.m_pPop3;
  view.m_strState = res::kStateDataRead;
  view.m_strRecvText = record.header;
  view.ShowFields();
  StoreCopyText(record.subject, pop3.GetHeader("Subject: ", nullptr), sizeof record.subject - 1);
  StoreCopyText(record.from, pop3.GetHeader("From: ", nullptr), sizeof record.from - 1);
  pop3.ParseDate(&record.date);

  const long long sourceLimit = ValueOr(view.m_strName.c_str(), res::kKeySourceLimit, kSourceLimitDefault);
  const uint64_t spoolLimit = std::max<uint64_t>(kSpoolBodyMin, static_cast<uint64_t>(std::max(0LL, sourceLimit)));
  pop3.m_nSpoolBodyLimit = spoolLimit;
  pop3.m_nBodyTextLimit = 0;  // the body comes from the spooled message, not the reader's lines
  if (!pop3.Retr(view.m_nMsgNo)) {
    FailureReport report = MessageFailure(pop3, "RETR", view.m_nMsgNo);
    report.messageId.assign(record.messageId, strnlen(record.messageId, sizeof record.messageId));
    report.subject.assign(record.subject, strnlen(record.subject, sizeof record.subject));
    return view.ReportFailure(report);
  }
  const std::string message = pop3.m_spool.Contents();  // as the sender wrote it, unstuffed
  view.m_strRecvText = mime::ComposeBody(mime::MessageReaderText(message), kBodyCapacity);
  StoreCopyText(record.body, view.m_strRecvText.c_str(), kBodyCapacity);
  view.ShowFields();

  StoreCopyText(record.folder, res::kFolderInbox, sizeof record.folder - 1);
  // A spool that reached its limit may lack the message's end: such a source is not kept.
  const bool keep = sourceLimit > 0 && static_cast<long long>(message.size()) <= sourceLimit &&
                    message.size() < spoolLimit;
  if (!MessageAddReceived(&record, digest, keep ? message.data() : nullptr, message.size()))
    return view.ReportFailure(StoreFailureReport("filing a received message"));
  view.TraceNumber(other ? res::kTraceOtherMessage : res::kTraceMessageSet, view.m_nMsgNo);
  return FailureNext::kNextMessage;
}

// A stored message whose keep period is over: its server copy is marked for deletion, and
// a stored copy in the delete folder goes once the server has carried that out.
void ApplyKeepPeriod(CHalvernView& view, const char* folder, const StoreTm& stored,
                     const MessageRecord& record) {
  const char* name = view.m_strName.c_str();
  const int boardDefault = view.m_bBoard ? kDefaultBoardKeep : 0;
  const int keep = ValueOr(name, res::kKeyKeep, boardDefault);
  const StoreTm now = text::LocalStoreTm(std::time(nullptr));
  if (keep <= 0 || StoreDayNumber(&stored) + static_cast<long long>(keep) >= StoreDayNumber(&now)) return;
  if (!view.m_pPop3->Dele(view.m_nMsgNo)) {
    view.TraceNumber(res::kTraceDeleteError, view.m_nMsgNo);
    // Refused: the server copy waits for the next run. A server gone is told by the next step.
    const CPop3Client& pop3 = *view.m_pPop3;
    if (pop3.m_nLastWait == ReplyResult::kReplied)
      view.ReportFailure(Pop3Report(pop3.m_strHost, FailureKind::kCommandRefused,
                                    "DELE " + std::to_string(view.m_nMsgNo), pop3.m_strLastReply));
  } else if (std::strcmp(folder, res::kFolderDeletePending) == 0) {
    g_deleteAfterQuit.emplace_back(record.messageId);
    view.TraceNumber(res::kTraceDeleteBoth, view.m_nMsgNo);
  } else {
    view.TraceNumber(res::kTraceDelete, view.m_nMsgNo);
  }
}

}  // namespace

void CHalvernView::OnPop3Start() {
  m_strUserName = m_strName;
  m_strState = res::kStatePopWait;
  ShowFields();
  if (m_strName.empty()) {
    StartExitTimer();
    return;
  }

  if (!OpenRunUser()) {
    StartExitTimer();
    return;
  }

  g_deleteAfterQuit.clear();
  int loggedIn = 0;
  std::unique_ptr<MailAccount> account(new (std::nothrow) MailAccount());
  ServerSettings settings{};
  if (account && UserAccountGet(0, account.get()) && account->popUser[0]) {
    if (!ReadServerSettings(&settings)) {
      ReportFailure(StoreFailureReport("reading the server settings"));
    } else {
      if (!m_pPop3) m_pPop3 = std::make_unique<CPop3Client>();
      // A TLS set-up or TLS failure is reported by tls_setup.cpp; any other by LoginFailure.
      const bool tlsReady = SetUpTls(*m_pPop3);
      if (tlsReady)
        loggedIn = m_pPop3->Login(this, settings, account->popServer, account->popUser, account->popPassword);
      if (tlsReady && !loggedIn && !ReportTlsFailure(*m_pPop3)) {
        const std::string server = account->popServer[0] ? account->popServer : settings.popHost;
        ReportFailure(LoginFailure(*m_pPop3, server, account->popPassword));
      }
    }
  }
  if (account) explicit_bzero(account->popPassword, sizeof account->popPassword);
  UserClose();

  if (loggedIn) {
    // A stop requested while logging in: log out at once, the mailbox untouched.
    PostMessage(tk::WM_COMMAND, StoreStopRequested() ? ID_POP3_END : ID_POP3_COUNT, 0);
  } else {
    StartExitTimer();
  }
}

void CHalvernView::OnPop3Count() {
  if (!m_pPop3) return;
  int size = -1;
  const int count = m_pPop3->Stat(&size);
  m_nMsgLeft = count;
  TraceNumber(res::kTracePopCount, count);

  const char* name = m_strName.c_str();
  const int lastCount = ValueOr(name, res::kKeyLastCount, -1);
  const int lastSize = ValueOr(name, res::kKeyLastSize, -1);
  // A reply without a size (-1) never counts as unchanged: the mailbox is walked.
  const bool unchanged = size >= 0 && lastCount == count && lastSize == size;
  if (count <= 0 || unchanged) {
    UserValueSetInt(name, res::kKeyLastCount, count);
    UserValueSetInt(name, res::kKeyLastSize, size);
    PostMessage(tk::WM_COMMAND, ID_POP3_END, 0);
    return;
  }
  // Marked unseen until the walk completes (OnPop3Receive writes the real values then),
  // so a walk that breaks off is done again by the next run.
  UserValueSetInt(name, res::kKeyLastCount, -1);
  UserValueSetInt(name, res::kKeyLastSize, -1);
  m_nMsgNo = 1;
  // A stop requested meanwhile: no walk begins; the next run does it.
  PostMessage(tk::WM_COMMAND, StoreStopRequested() ? ID_POP3_END : ID_POP3_RECEIVE, 0);
}

void CHalvernView::OnPop3Receive() {
  if (!m_pPop3) return;  // given after the phase ended: nothing to walk
  if (m_nMsgLeft <= 0) {
    // The walk is complete: the mailbox as the count check saw it has been seen.
    UserValueSetInt(m_strName.c_str(), res::kKeyLastCount, m_pPop3->m_nStatCount);
    UserValueSetInt(m_strName.c_str(), res::kKeyLastSize, m_pPop3->m_nStatSize);
    PostMessage(tk::WM_COMMAND, ID_POP3_END, 0);
    return;
  }
  auto endWalk = [this] { PostMessage(tk::WM_COMMAND, ID_POP3_END, 0); };

  std::unique_ptr<MessageRecord> record(new (std::nothrow) MessageRecord());
  if (!record) return endWalk();
  m_strState = res::kStateHeaderRead;
  m_strRecvText.clear();
  ShowFields();
  TraceNumber(res::kTracePopRead, m_nMsgNo);
  // Every failure of a message ends the walk (the policy's word for POP3): the mailbox
  // then stays unseen, so the next run walks it again.
  if (!m_pPop3->Top(m_nMsgNo, record->header, kHeaderCapacity)) {
    ReportFailure(MessageFailure(*m_pPop3, "TOP", m_nMsgNo));
    return endWalk();
  }
  SetMessageKey(*m_pPop3, *record);

  FolderQueryGuard query;
  char folder[256] = {};
  StoreTm stored{};
  FolderQueryOpen(m_strName.c_str(), nullptr, record->messageId, 0);
  int found = FolderQueryFind(folder, 0, &stored);
  // A stored message with this Message-Id but another header is another message: it is
  // looked up, and stored, under a key of its own.
  char digest[kHeaderDigestSize];
  HeaderDigest(m_pPop3->m_strHeader.data(), m_pPop3->m_strHeader.size(), digest);
  char storedDigest[kHeaderDigestSize] = {};
  bool other = false;
  if (found && FolderQueryDigest(storedDigest, sizeof storedDigest) && storedDigest[0] &&
      std::strcmp(storedDigest, digest) != 0) {
    char key[kDerivedIdSize];
    OtherMessageId(record->messageId, digest, key);
    StoreCopyText(record->messageId, key, sizeof record->messageId - 1);
    FolderQueryOpen(m_strName.c_str(), nullptr, record->messageId, 0);
    found = FolderQueryFind(folder, 0, &stored);
    other = !found;
  }
  if (!found) {
    if (FetchNewMessage(*this, *record, digest, other) != FailureNext::kNextMessage) return endWalk();
  } else {
    ApplyKeepPeriod(*this, folder, stored, *record);
  }

  --m_nMsgLeft;
  ++m_nMsgNo;
  if (StoreStopRequested()) return endWalk();
  PostMessage(tk::WM_COMMAND, ID_POP3_RECEIVE, 0);
}

void CHalvernView::OnPop3End() {
  if (m_pPop3) {
    const bool quit = m_pPop3->Logout() != 0;
    m_pPop3.reset();
    if (quit) DeleteStoredCopies(m_strName.c_str());
    g_deleteAfterQuit.clear();
  }
  StartExitTimer();
}

void CHalvernView::OnPopMessageSend() {
  if (!m_pPop3) return;
  m_strState = m_pPop3->m_strStatus;
  ShowFields();
}

void CHalvernView::OnPopTextSend() {
  if (!m_pPop3) return;
  m_strRecvText = m_pPop3->m_strText;
  ShowFields();
}
