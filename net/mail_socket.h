// One asynchronous outgoing TCP connection with its receive buffer and send queue, the
// table of 10 connection slots, the hidden notification window, line reading and the
// reply wait. Every wait polls and runs the nested pump PumpWait. One file per concern:
// socket_slots.cpp (the table, the window, dispatch), socket_connect.cpp (resolving and
// connecting), socket_io.cpp (the send queue and receiving), socket_close.cpp (Close and
// stop requests), socket_pump.cpp (PumpWait), mail_socket_read.cpp (lines and replies).
//
// Results: 1/0 for success/failure, counts as counts. Connect keeps why it failed in
// m_nLastError (ConnectError). A reply wait says how it ended as a ReplyResult. All socket
// I/O happens in FlushSend, ReceivePending and Close; with TLS on (StartTls,
// mail_socket_tls.cpp) they move ciphertext and the buffers hold plaintext, so the readers
// and the clients see the same lines either way. net knows no protocol: each protocol
// hands WaitReply its own end-of-reply rule.
#pragma once

#include <sys/socket.h>

#include <memory>
#include <string>

#include "net/tls_session.h"
#include "toolkit/toolkit.h"

inline constexpr tk::UINT WM_SOCKET_EVENT = tk::WM_USER + 0x100;  // 0x500 + slot
inline constexpr int kSocketSlots = 10;
inline constexpr int kSocketBufferSize = 32767;
inline constexpr int kReplyLineMax = 4096;  // reply buffers hold kReplyLineMax + 1 bytes

// Why the last Connect failed (the values are those the table has always had).
enum ConnectError {
  kConnectOk = 0,
  kConnectNoSlot = 1,
  kConnectSocket = 3,
  kConnectBind = 4,
  kConnectAsyncSelect = 5,
  kConnectNoHost = 6,
  kConnectRefused = 7,
  kConnectTimeout = 8,
};

// How a reply wait ended.
enum class ReplyResult {
  kReplied,  // the line that ends the reply is in the reply buffer
  kNoReply,  // the time-out passed (or an empty line came) with the connection still up
  kLost,     // the connection ended, or there is none, before a reply line came
  kStopped,  // a stop request or a posted quit cut the wait short
};

// A protocol's end-of-reply rule: true when `line` (NUL-terminated, without its line end,
// `length` characters, at least 1) is the line that ends a reply. Lines it declines
// (banners, continuation lines) are dropped by the wait.
using EndOfReply = bool (*)(const char* line, int length);

class CSocketNotifyWnd : public tk::CWnd {
 public:
  ~CSocketNotifyWnd() override;
  bool CreateHidden();
  tk::LRESULT OnSocketMsg0(tk::WPARAM, tk::LPARAM);
  tk::LRESULT OnSocketMsg1(tk::WPARAM, tk::LPARAM);
  tk::LRESULT OnSocketMsg2(tk::WPARAM, tk::LPARAM);
  tk::LRESULT OnSocketMsg3(tk::WPARAM, tk::LPARAM);
  tk::LRESULT OnSocketMsg4(tk::WPARAM, tk::LPARAM);
  tk::LRESULT OnSocketMsg5(tk::WPARAM, tk::LPARAM);
  tk::LRESULT OnSocketMsg6(tk::WPARAM, tk::LPARAM);
  tk::LRESULT OnSocketMsg7(tk::WPARAM, tk::LPARAM);
  tk::LRESULT OnSocketMsg8(tk::WPARAM, tk::LPARAM);
  tk::LRESULT OnSocketMsg9(tk::WPARAM, tk::LPARAM);
  static tk::LRESULT DispatchSocketMsg(tk::WPARAM wParam, tk::LPARAM lParam, int slot);

 protected:
  const tk::MessageMap* GetMessageMap() const override;
};

class CMailSocket {
 public:
  CMailSocket();
  ~CMailSocket();
  CMailSocket(const CMailSocket&) = delete;
  CMailSocket& operator=(const CMailSocket&) = delete;

  // host: a name, a dotted IPv4 address or a bracketed IPv6 address, each optionally
  // followed by ":port", which then replaces `port`. A literal is never looked up; a name's
  // addresses are tried in turn, each for up to m_nLoginTimeout seconds. A refusal ends an
  // attempt at once (7); only a peer silent for the whole time-out gives 8. Closes (with
  // its drain) a connection still open, and empties both buffers.
  int Connect(const char* host, int port);
  // Sends what is queued, for at most m_nCommandTimeout seconds (less when the peer can
  // take nothing more or a quit is posted), drops the rest, closes the socket and the
  // notification window. Safe when unconnected and when re-entered from a close event
  // dispatched inside its own drain; the received data stays readable.
  void Close();
  // Queues data (length < 0: up to its NUL) and flushes; never waits. Returns the bytes
  // accepted, fewer than given when the queue is full and the socket takes nothing now.
  int QueueSend(const char* data, int length);
  // One non-blocking send of the queue; the bytes sent, 0 when none.
  int FlushSend();
  // One non-blocking receive into the buffer; the bytes added, 0 when none (nothing came,
  // 32,255 or more bytes are held, the peer has closed, or an error).
  int ReceivePending();
  void OnSocketEvent(tk::HWND window, tk::WPARAM socket, int event, int error);
  // The nested pump: dispatches the next message of the thread if there is one, else
  // waits until something is ready or `milliseconds` have passed. Returns after one
  // message; returns at once, leaving it for the main loop, when a quit has been posted.
  void PumpWait(unsigned int milliseconds);

  // Reading (mail_socket_read.cpp). ReadChunk never waits. ReadLine drops leading CRs,
  // waits for a LF up to timeoutSeconds (less once nothing more can arrive or a quit is
  // posted), and stores up to maxChars characters, a LF when one ended the line, and a NUL;
  // it returns the characters without the line end.
  int ReadChunk(char* dest, int size);
  int ReadLine(char* dest, int maxChars, int timeoutSeconds);
  // Reads lines until `isReplyEnd` accepts one, all under one deadline of timeoutSeconds
  // from now. `reply` (kReplyLineMax + 1 bytes) receives that line without its line end
  // (kReplied), or is left empty. A line longer than kReplyLineMax is cut there and its
  // rest dropped. Once the stream has ended only the complete lines still held count; an
  // empty line ends the wait as kNoReply.
  ReplyResult WaitReply(EndOfReply isReplyEnd, char* reply, int timeoutSeconds);

  // TLS (mail_socket_tls.cpp). StartTls runs the handshake on the open connection, for the
  // host given to Connect (without its port), under m_nLoginTimeout and the stop request;
  // caFile (null or empty: the system store) replaces the trusted certificates. From then
  // on every byte is encrypted and decrypted on its way through the buffers. 1: on. 0:
  // failed; m_strTlsError says why and the connection is closed. Bytes already held in the
  // receive buffer are the caller's to judge before (they came before the handshake).
  int StartTls(const char* caFile);
  bool TlsOn() const { return m_pTls != nullptr && m_pTls->Established(); }
  // What the handshake settled (empty fields while TLS is off).
  net::TlsPeerInfo TlsPeer() const;
  // Why TLS failed, in words: the handshake, the CA file, or the session later (a stream
  // cut without close_notify). Empty while nothing failed.
  std::string m_strTlsError;

  bool IsConnected() const { return m_hSocket > 0; }
  // True when no more bytes can arrive: no socket, or the peer has ended the stream (what
  // is held in the receive buffer stays readable).
  bool InputEnded() const { return !IsConnected() || m_bPeerClosed; }

  // Process-wide time-outs (seconds) that the clients' constructors put into
  // m_nLoginTimeout and m_nCommandTimeout: 120 and 30 unless the command line (or a test)
  // sets others. The connection poll waits m_nLoginTimeout; the SMTP client's "fixed 120 s"
  // replies use m_nLoginTimeout too.
  static void SetDefaultTimeouts(int loginSeconds, int commandSeconds);
  static int DefaultLoginTimeout();
  static int DefaultCommandTimeout();
  static CMailSocket* SlotOwner(int slot);

  // A stop request (tk::RequestStop): from then on no wait of any connection lasts more
  // than kStopGraceMs past the later of the request and the moment the wait began or last
  // saw data. A responsive server still finishes the step at hand; a silent one cannot
  // hold the run for its whole time-out.
  static constexpr uint64_t kStopGraceMs = 2000;
  // `deadline` lowered as a stop request demands, for a wait that began (or last saw data)
  // at `begun`.
  static uint64_t CapDeadline(uint64_t begun, uint64_t deadline);
  // CapDeadline for this connection's waits, unless it holds through a stop: a wait whose
  // cutting would do harm (the reply to a message the server already has whole) keeps its
  // whole time-out.
  uint64_t WaitDeadline(uint64_t begun, uint64_t deadline) const {
    return m_bHoldThroughStop ? deadline : CapDeadline(begun, deadline);
  }
  bool m_bHoldThroughStop = false;

  int m_hSocket = 0;  // 0 or -1: no connection
  int m_nSlot = -1;
  CSocketNotifyWnd* m_pNotifyWnd = nullptr;  // owned; deleted by Close
  char* m_pRecvBuf = nullptr;  // kSocketBufferSize bytes, data then a NUL
  char* m_pSendBuf = nullptr;  // kSocketBufferSize bytes of queue
  int m_nRecvLen = 0;
  int m_nSendLen = 0;
  int m_nLastError = 0;
  // Why the last Connect failed, in the system's words (strerror, gai_strerror) or ours;
  // empty after a connect that worked.
  std::string m_strConnectReason;
  tk::CString m_strHost;
  int m_nLoginTimeout = 0;
  int m_nCommandTimeout = 0;

 private:
  // One attempt at one resolved address; 1 connected, else 0 with m_nLastError set and
  // nothing left open.
  int ConnectAddress(const sockaddr* address, socklen_t length, int timeoutSeconds);
  void CloseSocketAndWindow();
  // True for a line that ReadLine returned without its LF because the stream ended there.
  bool UnterminatedTail(const char* line, int length) const;
  // ReadLine with an absolute deadline (tick count) for a wait that began at `begun`.
  int ReadLineUntil(char* dest, int maxChars, uint64_t begun, uint64_t deadline);
  // The lines of one reply under one deadline, so that lines which are no reply (banners,
  // continuation lines) cannot hold the wait past its time-out.
  class ReplyWait {
   public:
    explicit ReplyWait(int timeoutSeconds)
        : m_nBegun(tk::GetTickCount64()),
          m_nDeadline(m_nBegun + static_cast<uint64_t>(timeoutSeconds > 0 ? timeoutSeconds : 0) * 1000) {}
    // The next line (NUL-terminated, without its LF) and its length; 0 once the wait is
    // over (the deadline passed, or no complete line can come any more), with End() saying
    // how it ended.
    int Next(CMailSocket& socket, char* line);
    ReplyResult End() const { return m_end; }

   private:
    // How a wait that got no line ended.
    ReplyResult Ended(const CMailSocket& socket) const;

    uint64_t m_nBegun;
    uint64_t m_nDeadline;
    bool m_bStarted = false;
    ReplyResult m_end = ReplyResult::kNoReply;
  };
  int DrainTimeoutSeconds() const;

  // The TLS side of sending and receiving (mail_socket_tls.cpp).
  int QueueSendTls(const char* data, int length);
  int ReceiveTls();
  // Moves the ciphertext the session produced into the send queue, as far as it fits.
  void MoveTlsOutput();
  // Bytes still to leave: the queue and the ciphertext the queue could not take yet.
  size_t PendingOutput() const;
  // A close event that came while decrypted bytes were still held inside the session: the
  // socket is closed once they are read (EndTlsInput).
  bool DeferCloseForTls();
  void EndTlsInput();
  // Posts a read event to every connection whose session holds bytes that poll cannot see,
  // while its receive buffer has room for them.
  static void PostTlsReadEvents();

  std::unique_ptr<net::CTlsSession> m_pTls;  // from StartTls until the next Connect
  // The last verified session, kept by Close for the next StartTls to the same host with
  // the same CA file: each message's SMTP session then resumes instead of a full
  // handshake. m_strTlsResumeFor says for what.
  std::unique_ptr<SSL_SESSION, net::TlsSessionFree> m_pTlsResume;
  std::string m_strTlsResumeFor;
  bool m_bTlsInputEnded = false;   // the socket's stream has ended under the session
  bool m_bCloseAfterTlsInput = false;
  bool m_bTlsReadPosted = false;

  std::unique_ptr<char[]> m_recvStorage;
  std::unique_ptr<char[]> m_sendStorage;
  bool m_bClosing = false;     // Close is draining; a nested Close leaves it to finish
  bool m_bPeerClosed = false;  // recv() saw the end of the stream or a reset
  bool m_bSendFailed = false;  // send() failed for good; the queue can never leave
};
