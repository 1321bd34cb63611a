// The outgoing phase of a run: OnSmtpStart tests the SMTP server and opens the outbox
// query; OnSmtpSend sends one outbox message per call, each over a session of its own,
// and posts itself until the outbox is done (then the incoming phase) or the store asks
// to stop (then the exit timer). A message leaves the outbox only once the server has
// accepted it and it was filed in the sent folder; one accepted but not filed (the store
// failed) ends the run, so that no more messages are sent that the store cannot record.
#include <cstring>
#include <memory>
#include <string>

#include "res/vordex_texts.h"
#include "smtp/smtp_client.h"
#include "store/store.h"
#include "view/halvern_view.h"

namespace {

// The run name is a board's when it begins with the board prefix; a name beginning
// with "\" that is not a board name opens nothing.
enum class RunKind { kUser, kBoard, kInvalid };

RunKind KindOfRunName(const tk::CString& name) {
  if (name.empty() || name[0] != '\\') return RunKind::kUser;
  const size_t prefix = std::strlen(res::kBoardPrefix);
  if (name.compare(0, prefix, res::kBoardPrefix) == 0) return RunKind::kBoard;
  return RunKind::kInvalid;
}

}  // namespace

void CHalvernView::OnSmtpStart() {
  m_strUserName = m_strName;
  m_strState = res::kStateSmtpWait;
  m_strRecvText.clear();
  ShowFields();

  int started = 0;
  bool opened = false;
  switch (m_strName.empty() ? RunKind::kInvalid : KindOfRunName(m_strName)) {
    case RunKind::kUser:
      opened = UserOpen(0, m_strName.c_str(), nullptr) != 0;
      break;
    case RunKind::kBoard: {
      m_bBoard = 1;
      const tk::CString board = m_strName.substr(std::strlen(res::kBoardPrefix));
      opened = UserOpen(0, board.c_str(), res::kBoardKind) != 0;
      break;
    }
    case RunKind::kInvalid:
      break;
  }
  if (opened) {
    auto account = std::make_unique<MailAccount>();
    if (UserAccountGet(0, account.get()) && account->mailAddress[0] != '\0') {
      const std::string sender(account->mailAddress,
                               strnlen(account->mailAddress, sizeof account->mailAddress));
      if (!m_pSmtp) m_pSmtp = std::make_unique<CSmtpClient>();
      started = SetUpTls(*m_pSmtp) && m_pSmtp->Start(this, sender.c_str());
      if (started) {
        m_pSmtp->Disconnect();  // the test session; every message gets one of its own
      } else if (Outcome() != RunOutcome::StoreFailed) {
        ReportTlsFailure(*m_pSmtp);
        NoteServerFailure();  // an address to send from, but no usable server
      }
    }
    UserClose();
  }

  if (!started) {
    m_pSmtp.reset();
    PostMessage(tk::WM_COMMAND, ID_POP3_START, 0);
    return;
  }
  FolderQueryOpen(m_strName.c_str(), res::kFolderOutbox, nullptr, 0);
  m_strState = res::kStateMailSend;
  PostMessage(tk::WM_COMMAND, ID_SMTP_SEND, 0);
}

void CHalvernView::OnSmtpSend() {
  auto record = std::make_unique<MessageRecord>();
  if (!m_pSmtp || !FolderQueryRead(record.get(), 0)) {
    FolderQueryClose();
    m_strState = res::kStateSmtpEnd;
    ShowFields();
    m_pSmtp.reset();
    PostMessage(tk::WM_COMMAND, ID_POP3_START, 0);
    return;
  }

  ++m_nSentTaken;
  m_strState += ".";
  m_strRecvText.assign(record->body, strnlen(record->body, sizeof record->body));
  ShowFields();

  bool unfiled = false;
  if (m_pSmtp->Reopen()) {
    // A board's mail shows its author in From; the envelope keeps the board's address.
    std::string author;
    if (m_bBoard) author.assign(record->from, strnlen(record->from, sizeof record->from));
    const int sent = m_pSmtp->SendMail(record.get(), m_bBoard ? author.c_str() : nullptr);
    // A server that went away in the middle of a message is a server failure; one that
    // refused the message with a reply is not (the message waits for the next run).
    if (!sent && m_pSmtp->ServerLost()) NoteServerFailure();
    unfiled = !sent && m_pSmtp->m_nSendFailure == CSmtpClient::kSendNotFiled;
    m_pSmtp->Disconnect();
  } else {
    ReportTlsFailure(*m_pSmtp);
    NoteServerFailure();  // the message stays in the outbox for the next run
  }

  // Accepted but not filed: the store cannot record what was sent, so every further
  // message would be sent again by the next run too. The run ends here.
  if (unfiled) NoteStoreFailure();
  if (unfiled || StoreStopRequested()) {
    FolderQueryClose();
    m_strState = res::kStateSmtpEnd;
    ShowFields();
    m_pSmtp.reset();
    StartExitTimer();
    return;
  }
  FolderQueryNext();
  PostMessage(tk::WM_COMMAND, ID_SMTP_SEND, 0);
}
