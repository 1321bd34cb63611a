// The POP3 side of a run: log-in (USER/PASS), STAT, TOP n 0, RETR in chunks, DELE, QUIT,
// over one CMailSocket connection, and the header fields of the message that the last TOP
// read (GetHeader, ParseDate). Progress goes to the owner window as status texts.
//
// Results: 1/0 for success/failure, counts and lengths as such. A failed reply wait leaves
// the connection open (except in Login, which closes it); the reply text is not shown.
// Commands given while not logged in fail at once, without waiting for a time-out.
// Multi-line responses (TOP, RETR) are always read through their end marker, wherever the
// chunks cut it, and end at once when the server has closed the connection; bytes after
// the marker are dropped (a server sends nothing unasked).
#pragma once

#include <memory>

#include "net/mail_socket.h"
#include "pop3/header_fields.h"
#include "pop3/message_spool.h"
#include "store/records.h"
#include "toolkit/toolkit.h"

class CPop3Client : public CMailSocket {
 public:
  CPop3Client();
  ~CPop3Client();  // closes any connection without QUIT

  // Commands sent to the owner window (the view's ID_POP_MESSAGE_SEND, ID_POP_TEXT_SEND).
  static constexpr tk::UINT kStatusCommand = 32776;
  static constexpr tk::UINT kTextCommand = 32777;

  // Status text to the owner (sent: shown before the call returns) and received text
  // (posted: shown at the next pump). Without an owner nothing happens.
  void NotifyStatus(const char* text);
  void NotifyReceived(const char* text);

  // Connects to `server` (null or empty: the store's popHost; "host:port" allowed) and
  // logs in. A user name or password holding CR or LF is refused before connecting.
  // 1: logged in. 0: not; the connection is closed, m_nLoginFailure says why.
  int Login(tk::CWnd* owner, const char* server, const char* user, const char* password);
  // QUIT (which makes the server carry out the DELEs) when logged in and connected, then
  // close. The owner is dropped: no later notification reaches it. 1: the server
  // acknowledged QUIT, so the DELEs of the session were carried out.
  int Logout();

  // Message count, 0 on any failure. *size receives the mailbox size when the reply gives
  // one; a reply without a size leaves *size as it was (m_nStatSize is then -1).
  int Stat(int* size);
  // Reads the header of message n (TOP n 0) into buffer (capacity + 1 bytes) up to and
  // including its blank line, or the whole header when there is none, and reads the rest
  // of the TOP response through its end marker; NUL bytes in it are dropped. 1: header
  // read (m_strHeader holds it).
  int Top(int n, char* buffer, int capacity);
  // 1 when the server accepted DELE n.
  int Dele(int n);
  // One chunk of message n (n < 0: the next chunk of the current retrieval), at most
  // capacity - 1 bytes (and 65,535) and a NUL, as the server sent it (CR LF kept,
  // dot-stuffed). The end marker is never delivered, wherever the chunks cut it;
  // m_bRetrEnd is set with the last chunk. 0: nothing more (the end was reached, the
  // message is empty, RETR was refused, or the data stopped: m_bRetrEnd then stays 0).
  // A response far longer than the mailbox STAT gave counts as stopped.
  int Retr(int n, char* buffer, int capacity);
  static constexpr int kRetrChunkMax = 65535;
  int RetrNext(char* buffer, int capacity) { return Retr(-1, buffer, capacity); }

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
    kLoginNoSettings,   // the store's server settings could not be read
    kLoginNoHost,       // no server given and none in the settings
    kLoginBadAccount,   // CR or LF in the user name or password
    kLoginUnreachable,  // Connect failed (m_nLastError says why)
    kLoginRefused,      // greeting, USER or PASS not answered +OK
  };

  tk::CString m_strHeader;  // header text of the last successful Top
  char m_szCarry[12] = {};  // last bytes delivered (at most 3), for a split end marker
  int m_bRetrEnd = 0;       // nonzero once the current retrieval's end marker was seen
  ServerSettings m_settings{};
  int m_bLogin = 0;
  tk::CWnd* m_pOwner = nullptr;  // not owned
  tk::CString m_strStatus;       // last status text
  tk::CString m_strText;         // last received text

  // Beyond the original members.
  int m_nLoginFailure = kLoginOk;
  int m_nStatCount = 0;   // count of the last successful Stat
  int m_nStatSize = -1;   // size of the last successful Stat; -1: the reply gave none
  CMessageSpool m_spool;  // where the caller gathers a retrieved message

  // Waits for a status line (reply: kReplyLineMax + 1 bytes): 1 for "+OK", 0 for "-ERR" or
  // when none came (reply then holds pop3::kNoReply). m_nLastWait says how the wait ended.
  int WaitPop3Reply(char* reply, int timeoutSeconds);
  ReplyResult m_nLastWait = ReplyResult::kReplied;

 private:
  // Queues one command line and waits for its status line (reply: kReplyLineMax + 1).
  int Command(const char* line, int timeoutSeconds, char* reply);
  // Nothing will arrive any more: the peer closed and every held byte was taken.
  bool ConnectionGone() const { return !IsConnected() && m_nRecvLen == 0; }

  int m_bRetrActive = 0;  // a RETR was accepted and its end is not yet reached
  // Bytes of the current retrieval read but not yet delivered: the look-ahead that tells
  // whether the last bytes of a chunk begin the end marker.
  std::unique_ptr<char[]> m_pRetrWork;
  int m_nRetrHeld = 0;
  long long m_nRetrTotal = 0;  // bytes of the current retrieval delivered so far
};
