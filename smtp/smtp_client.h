// The SMTP side of a run: one session per message (greeting, EHLO or HELO, MAIL FROM; then RCPT
// TO, DATA, the message, the end of data; QUIT and close), over one CMailSocket
// connection. The client touches no store: it is given the server settings and a record,
// and tells what the server did; the caller files what was sent.
//
// Results: 1/0 for success/failure, counts as such. After a 0, m_nOpenFailure or
// m_nSendFailure says why, m_pszStep names the step that failed, m_strLastReply holds the
// server's reply line and m_nLastWait how the wait for it ended (the connect's own reason
// is m_strConnectReason). A failed OpenSession leaves the connection closed; a failed
// SendMail leaves the session for Disconnect. Status texts go to the owner window, when
// there is one.
#pragma once

#include <string>
#include <vector>

#include "net/mail_socket.h"
#include "net/tls_mode.h"
#include "smtp/address.h"
#include "res/vordex_ids.h"
#include "smtp/mail_compose.h"
#include "store/records.h"
#include "toolkit/toolkit.h"

class CSmtpClient : public CMailSocket {
 public:
  // The command the owner window gets (WM_COMMAND, lParam 0) for a new status text: the
  // view's ID_POP_MESSAGE_SEND, which both clients use.
  static constexpr tk::UINT kStatusCommand = ID_POP_MESSAGE_SEND;

  CSmtpClient();
  ~CSmtpClient();  // closes any connection, without QUIT

  // Copies the text into m_strStatus and sends kStatusCommand to the owner; without an
  // owner nothing happens.
  void NotifyStatus(const char* text);

  // Keeps the settings (their SMTP host) and the sender for Reopen, and opens a session to
  // the host. 1: open. 0: the session could not be opened.
  int Start(tk::CWnd* owner, const ServerSettings& settings, const char* sender);
  // Connects to `host` (port 25, or 465 with implicit TLS, unless it carries ":port"),
  // waits for the 220 greeting, says EHLO with the host's name (without any port), HELO
  // when the server refuses EHLO, and gives MAIL FROM with the sender's address (and
  // BODY=8BITMIME when the server listed 8BITMIME). With TLS (m_nTlsMode) it takes
  // STARTTLS when the mode asks for it (then EHLO again, whose keywords alone count); with
  // a submission log-in (m_strAuthUser) it authenticates, over TLS only, and never falls
  // back to HELO. 1: open (m_bOpen set). 0: not; the connection is closed, and
  // m_strSessionFailure tells a TLS or log-in failure.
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
  // the header block and body, the end of data. `from` is the header From text (null: the
  // sender). 1: the server accepted the message with its final 250 (the caller files it).
  // 0: otherwise (m_nSendFailure says why). A record that cannot be composed soundly is
  // refused before any command is sent.
  int SendMail(const MessageRecord* record, const char* from);
  // RCPT TO for each recipient of the composed mail. A recipient refused for good (5xx) is
  // kept in m_refused and passed over; one refused for now (4xx) is kept and ends the loop,
  // as does a lost server. Returns the number of RCPT TO commands sent.
  int SendRecipients(const ComposedMail& mail);

  // True when the last SendMail broke off because the server went away or stopped
  // answering (no reply line, the connection ended, the hand-over stalled), rather than
  // refusing the message with a reply.
  bool ServerLost() const { return m_bServerLost != 0; }

  // Waits for the last line of a reply (reply: kReplyLineMax + 1 bytes). 1 when it begins
  // with `expectedCode`; 0 for another code, or when no reply line came (reply then holds
  // smtp::kNoReply). m_nLastWait says how the wait ended.
  int WaitSmtpReply(const char* expectedCode, char* reply, int timeoutSeconds);

  // Why the last OpenSession gave 0.
  enum OpenFailure {
    kOpenOk = 0,
    kOpenUnreachable,  // Connect failed (m_nLastError, m_strConnectReason)
    kOpenRefused,      // a reply with another code (greeting, HELO, MAIL FROM)
    kOpenNoReply,      // no reply line (m_nLastWait: time-out, lost or stopped)
  };
  // Why the last SendMail gave 0.
  enum SendFailure {
    kSendOk = 0,
    kSendNotOpen,       // no open session
    kSendCompose,       // the record could not be composed (m_nComposeError says why)
    kSendLost,          // the server went away or fell silent during the recipients
    kSendDeferred,      // a recipient refused for now (4xx): RSET, no DATA; the message waits
    kSendAllRefused,    // every recipient refused for good (5xx): RSET, no DATA
    kSendDataRefused,   // DATA not answered 354
    kSendIncomplete,    // the message could not be handed over whole
    kSendRejected,      // the end of data not answered 250
  };

  // TLS and the submission log-in for every session (set before Start); the password is
  // wiped when the client goes.
  TlsMode m_nTlsMode = TlsMode::kOff;
  tk::CString m_strCaFile;
  tk::CString m_strAuthUser;      // empty: no log-in
  tk::CString m_strAuthPassword;  // never shown, traced or kept after the client
  // Why the last OpenSession failed in securing or authenticating the session (empty for
  // any other failure); with m_bAuthRefused the server refused the log-in (535 and the
  // like) and the text is its reply.
  std::string m_strSessionFailure;
  bool m_bAuthRefused = false;
  // The EHLO keywords of the session (upper case, with their parameters), the last ones
  // only: those after STARTTLS replace those before.
  std::vector<std::string> m_extensions;
  tk::CString m_strAuthResult;  // the server's reply to the last successful log-in

  ServerSettings m_settings{};
  int m_bOpen = 0;
  tk::CString m_strSender;
  tk::CString m_strSmtpHost;
  tk::CWnd* m_pOwner = nullptr;  // not owned
  tk::CString m_strStatus;

  // What the last OpenSession and SendMail ended with, for the caller's failure words.
  int m_nOpenFailure = kOpenOk;
  int m_nSendFailure = kSendOk;
  ComposeError m_nComposeError = ComposeError::kNone;
  const char* m_pszStep = "";   // the step that failed (smtp::kStep...), "" when none
  tk::CString m_strLastReply;   // the last reply line (or the wait's time-out text)
  ReplyResult m_nLastWait = ReplyResult::kReplied;  // how the last reply wait ended
  // The recipients the last SendMail's server refused, with its reply to each. After a
  // SendMail that gave 1, those refused for good (the message went to the others).
  struct RefusedRecipient {
    std::string address;
    std::string reply;
  };
  std::vector<RefusedRecipient> m_refused;
  int m_bEightBitMime = 0;  // the server of the open session listed 8BITMIME

 private:
  // Queues one command line and waits for a reply beginning with `code`; on a 0,
  // m_pszStep = step (unless step is null).
  int Command(const char* line, const char* code, int timeoutSeconds, const char* step);
  // Hands `data` to the socket whole: keeps flushing while pumping messages, as long as
  // bytes leave within the command time-out. 1: all queued.
  int QueueAll(const char* data, size_t length);

  // EHLO, or HELO when the server refuses EHLO and neither TLS nor a log-in is wanted;
  // sets m_extensions and m_bEightBitMime. 1: greeted.
  int Greet(const std::string& name);
  // The TLS and log-in steps of OpenSession after the first EHLO (smtp_tls.cpp). 0:
  // failed, with m_strSessionFailure set unless the failure is the connection's own.
  int SecureAndAuthenticate(const std::string& heloName);
  int Authenticate();
  int FailSession(const std::string& reason);
  bool HasExtension(const char* keyword, const char* parameter = nullptr) const;

  // Records whether a failed step of SendMail lost the server (see ServerLost).
  void NoteStepFailed();

  int m_bHandoverBroken = 0;  // a message was left half handed over on this connection
  int m_bServerLost = 0;
};
