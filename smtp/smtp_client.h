// The SMTP side of a run: one session per message (greeting, HELO, MAIL FROM; then RCPT
// TO, DATA, the message, the end of data; QUIT and close), over one CMailSocket
// connection. SendMail hands one outbox message to the server and files it in the sent
// folder once the server has accepted it.
//
// Results: 1/0 for success/failure, counts as such. A failed OpenSession leaves the
// connection closed; a failed SendMail leaves the session for Disconnect and the message
// where it was (in the outbox). Status texts go to the owner window, when there is one.
#pragma once

#include "net/mail_socket.h"
#include "smtp/address.h"
#include "smtp/mail_compose.h"
#include "store/records.h"
#include "toolkit/toolkit.h"

class CSmtpClient : public CMailSocket {
 public:
  // The command the owner window gets (WM_COMMAND, lParam 0) for a new status text: the
  // view's ID_POP_MESSAGE_SEND, which both clients use.
  static constexpr tk::UINT kStatusCommand = 32776;

  CSmtpClient();
  ~CSmtpClient();  // closes any connection, without QUIT

  // Copies the text into m_strStatus and sends kStatusCommand to the owner; without an
  // owner nothing happens.
  void NotifyStatus(const char* text);

  // Reads the server settings, keeps the SMTP host and the sender for Reopen, and opens a
  // session to the host. 1: open. 0: no settings, or the session could not be opened.
  int Start(tk::CWnd* owner, const char* sender);
  // Connects to `host` (port 25 unless it carries ":port"), waits for the 220 greeting,
  // says HELO with the host's name (without any port) and gives MAIL FROM with the
  // sender's address. 1: open (m_bOpen set). 0: not; the connection is closed.
  int OpenSession(const char* host, const char* sender);
  // OpenSession with the host and sender that Start kept. The owner is not set again.
  int Reopen();
  // Ends an open session: QUIT (when the connection is still up and no message was left
  // half handed over), then close. Clears m_bOpen and the owner in every case.
  void Disconnect();

  // The mail address in an address text: the text in angle brackets when there is one,
  // else everything from the first character that is not a space or part of a
  // double-quoted name or a double-byte character. Null when there is none, or when the
  // text does not fit the 512-byte address buffer. The result lives in that static
  // buffer until the next call.
  static const char* ExtractAddress(const char* text);

  // Sends `record` on the open session: the RCPT TOs of its To, Cc and Bcc entries, DATA,
  // the header block and body, the end of data; on the final 250 moves the store's current
  // outbox message to the sent folder. `from` is the header From text (null: the sender).
  // 1: accepted by the server and moved. 0: otherwise (the message stays in the outbox;
  // m_nSendFailure says why). A record that cannot be composed soundly is refused before
  // any command is sent.
  int SendMail(const MessageRecord* record, const char* from);
  // RCPT TO for each recipient of the composed mail; a refusal is passed over. Returns the
  // number of RCPT TO commands sent.
  int SendRecipients(const ComposedMail& mail);

  // True when the last SendMail broke off because the server went away or stopped
  // answering (no reply line, the connection ended, the hand-over stalled), rather than
  // refusing the message with a reply.
  bool ServerLost() const { return m_bServerLost != 0; }

  // Waits for the last line of a reply (reply: kReplyLineMax + 1 bytes). 1 when it begins
  // with `expectedCode`; 0 for another code, or when no reply line came (reply then holds
  // smtp::kNoReply). m_nLastWait says how the wait ended.
  int WaitSmtpReply(const char* expectedCode, char* reply, int timeoutSeconds);

  // Why the last SendMail gave 0.
  enum SendFailure {
    kSendOk = 0,
    kSendNotOpen,       // no open session
    kSendCompose,       // the record could not be composed (m_nComposeError says why)
    kSendDataRefused,   // DATA not answered 354
    kSendIncomplete,    // the message could not be handed over whole
    kSendRejected,      // the end of data not answered 250
    kSendNotFiled,      // accepted, but the move to the sent folder failed
  };

  ServerSettings m_settings{};
  int m_bOpen = 0;
  tk::CString m_strSender;
  tk::CString m_strSmtpHost;
  tk::CWnd* m_pOwner = nullptr;  // not owned
  tk::CString m_strStatus;

  // Beyond the original members.
  int m_nSendFailure = kSendOk;
  ComposeError m_nComposeError = ComposeError::kNone;
  int m_nRecipientsAccepted = 0;  // RCPT TOs of the last SendMail answered 250
  tk::CString m_strLastReply;     // the last reply line (or the wait's time-out text)
  ReplyResult m_nLastWait = ReplyResult::kReplied;  // how the last reply wait ended

 private:
  // Queues one command line and waits for a reply beginning with `code`.
  int Command(const char* line, const char* code, int timeoutSeconds);
  // Hands `data` to the socket whole: keeps flushing while pumping messages, as long as
  // bytes leave within the command time-out. 1: all queued.
  int QueueAll(const char* data, size_t length);

  // Records whether a failed step of SendMail lost the server (see ServerLost).
  void NoteStepFailed();

  int m_bHandoverBroken = 0;  // a message was left half handed over on this connection
  int m_bServerLost = 0;
};
