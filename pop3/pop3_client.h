// The POP3 side of a run: log-in (USER/PASS), STAT, TOP n 0, RETR, DELE, QUIT, over one
// CMailSocket connection, and the header fields of the message that the last TOP read
// (GetHeader, ParseDate). Progress goes to the owner window as status texts. The client
// reads nothing from the store: the caller hands it the server settings.
//
// Results: 1/0 for success/failure, counts and lengths as such. A failed reply wait leaves
// the connection open (except in Login, which closes it). Commands given while not logged
// in fail at once, without waiting for a time-out. The multi-line responses of TOP and
// RETR go through one CPop3MessageReader (m_reader), read through their end marker under
// one deadline for the whole response; m_nMessageFailure says why one gave no message.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "net/mail_socket.h"
#include "net/tls_mode.h"
#include "pop3/header_fields.h"
#include "pop3/message_reader.h"
#include "pop3/message_spool.h"
#include "res/vordex_ids.h"
#include "store/records.h"
#include "toolkit/toolkit.h"

// The numbers of a STAT reply line ("+OK count size"). count: -1 when the line has none,
// or none within the int range (a negative count counts as 0). size: -1 when the line
// has none within 0..INT_MAX, which leaves the mailbox's size unknown.
struct StatReply {
  int count = -1;
  int size = -1;
};
StatReply ParseStatReply(const char* reply);

class CPop3Client : public CMailSocket {
 public:
  CPop3Client();
  ~CPop3Client();  // closes any connection without QUIT

  // Commands sent to the owner window (the view's ID_POP_MESSAGE_SEND, ID_POP_TEXT_SEND).
  static constexpr tk::UINT kStatusCommand = ID_POP_MESSAGE_SEND;
  static constexpr tk::UINT kTextCommand = ID_POP_TEXT_SEND;

  // Status text to the owner (sent: shown before the call returns) and received text
  // (posted: shown at the next pump). Without an owner nothing happens.
  void NotifyStatus(const char* text);
  void NotifyReceived(const char* text);

  // Connects to `server` (null or empty: the popHost of `settings`; "host:port" allowed)
  // and logs in: TLS first with m_nTlsMode implicit (port 995 unless given), else the
  // greeting, then (with TLS) CAPA, and STLS with m_nTlsMode starttls (a server without
  // STLS is a failure); USER and PASS go only over TLS unless the mode is off. A user name
  // or password holding CR or LF is refused before connecting.
  // 1: logged in. 0: not; the connection is closed, m_nLoginFailure says why.
  int Login(tk::CWnd* owner, const ServerSettings& settings, const char* server, const char* user,
            const char* password);
  // QUIT (which makes the server carry out the DELEs) when logged in and connected, then
  // close. The owner is dropped: no later notification reaches it. 1: the server
  // acknowledged QUIT, so the DELEs of the session were carried out.
  int Logout();

  // Message count, 0 on any failure (m_strLastReply then holds the reply line, or what
  // stands for none). *size receives the mailbox size when the reply gives one; a reply
  // without one leaves *size as it was (m_nStatSize is then -1). See ParseStatReply.
  int Stat(int* size);
  // Reads the header of message n (TOP n 0) into buffer (capacity + 1 bytes) up to and
  // including its blank line, or the whole header when there is none, reading the TOP
  // response through its end marker; NUL bytes in it are dropped. 1: header read
  // (m_strHeader holds it). 0: m_nMessageFailure says why; buffer and m_strHeader untouched.
  int Top(int n, char* buffer, int capacity);
  // 1 when the server accepted DELE n.
  int Dele(int n);
  // Reads message n (RETR n) through its end marker into m_reader (the body text in
  // Shift_JIS) and m_spool (the message, unstuffed). 1: the message is whole
  // (m_bRetrEnd set). 0: m_nMessageFailure says why.
  int Retr(int n);

  // Value of header field `name` ("Subject: ", with colon and blank) of the last TOP,
  // unfolded, encoded words decoded, in Shift_JIS. Written into `out` (room for
  // kHeaderValueMax bytes) or, when null, into a static buffer valid until the next call.
  // Empty (and nothing written) when the field is missing or empty.
  const char* GetHeader(const char* name, char* out);
  // The Date field into *tm (zeroed first in every case). Null when there is no Date value.
  StoreTm* ParseDate(StoreTm* tm);

  // Why the last Login failed.
  enum LoginFailure {
    kLoginOk = 0,
    kLoginNoHost,       // no server given and none in the settings
    kLoginBadAccount,   // CR or LF in the user name or password
    kLoginUnreachable,  // Connect failed (m_nLastError says why)
    kLoginRefused,      // greeting, USER or PASS not answered +OK
    kLoginTls,          // TLS could not be had: m_strTlsError says why
  };
  // Why the last Top or Retr gave no message.
  enum MessageFailure {
    kMessageOk = 0,
    kMessageRefused,     // the server answered -ERR
    kMessageNoSpool,     // the spool could not be made or written (no room for it)
    kMessageNoReply,     // no status line came in time
    kMessageLost,        // the connection ended before the response did
    kMessageTimedOut,    // the response did not end within its deadline
    kMessageStopped,     // a stop request or a quit cut the wait short
    kMessageTooLarge,    // the response grew far beyond the mailbox's size
  };
  // True when only that message failed and the session is still in step, so the walk
  // can go on with the next one.
  static bool MessageAloneFailed(int failure) {
    return failure == kMessageRefused || failure == kMessageNoSpool;
  }

  // The whole of a multi-line response must arrive within m_nCommandTimeout seconds plus
  // one second for each kMinResponseRate bytes received.
  static constexpr uint64_t kMinResponseRate = 16 * 1024;

  // TLS for the next Login, and the CA file that replaces the system store ("": none).
  TlsMode m_nTlsMode = TlsMode::kOff;
  tk::CString m_strCaFile;
  // What the last CAPA listed (empty when the server refused CAPA).
  std::vector<std::string> m_capabilities;

  tk::CString m_strHeader;  // header text of the last successful Top
  int m_bRetrEnd = 0;       // nonzero once the last Retr read its message whole
  ServerSettings m_settings{};
  int m_bLogin = 0;
  tk::CWnd* m_pOwner = nullptr;  // not owned
  tk::CString m_strStatus;       // last status text
  tk::CString m_strText;         // last received text

  // What this client keeps beyond the members above.
  int m_nLoginFailure = kLoginOk;
  int m_nMessageFailure = kMessageOk;
  tk::CString m_strLastReply;  // the server's reply line to the last failed command
  int m_nSpoolError = 0;       // errno when the spool could not be made or written
  int m_nStatCount = 0;   // count of the last successful Stat
  int m_nStatSize = -1;   // size of the last successful Stat; -1: the reply gave none
  CMessageSpool m_spool;  // where Retr puts the message
  uint64_t m_nSpoolBodyLimit = 65536;  // body bytes Retr copies into m_spool at most
  size_t m_nBodyTextLimit = 32768;     // Retr's converted body text (m_reader) collected up to this
  CPop3MessageReader m_reader;

  // Waits for a status line (reply: kReplyLineMax + 1 bytes): 1 for "+OK", 0 for "-ERR" or
  // when none came (reply then holds pop3::kNoReply). m_nLastWait says how the wait ended.
  int WaitPop3Reply(char* reply, int timeoutSeconds);
  ReplyResult m_nLastWait = ReplyResult::kReplied;

 private:
  friend class CPop3Pipeline;  // reads its window's responses through m_reader

  // The session is out of step: a response was cut off, or a reply did not come, while
  // the server may still be sending. Logout then sends QUIT without waiting for it.
  bool m_bOutOfStep = false;

  // Queues one command line and waits for its status line (reply: kReplyLineMax + 1).
  int Command(const char* line, int timeoutSeconds, char* reply);
  // The TLS steps of Login (pop3_tls.cpp): CAPA after the greeting and STLS when the
  // mode asks for it, and the handshake of implicit TLS. 0: failed, m_nLoginFailure and
  // m_strTlsError say why.
  int NegotiateAfterGreeting(char* reply);
  int StartTlsForLogin();
  int FailTls(const std::string& reason);
  // Sends a TOP or RETR line; 1 when the server accepted it, else 0 with
  // m_nMessageFailure set.
  int StartResponse(const char* line);
  // Feeds the response that follows to m_reader until it is over: whole, too large, or
  // cut off (connection ended, deadline passed, stop or quit). 1 when whole.
  int ReadResponse();
  // Hands the held bytes to m_reader and removes what it took from the receive buffer.
  void FeedReader();
  // The reader's limits for a response, its size bound drawn from the last STAT.
  CPop3MessageReader::Limits ResponseLimits() const;
};
