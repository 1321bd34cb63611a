// One asynchronous outgoing TCP connection with its receive buffer and send queue, the
// table of 10 connection slots, the hidden notification window, and (mail_socket_read.cpp)
// line reading and reply waiting. Every wait polls and runs the nested pump PumpWait.
//
// Results: 1/0 for success/failure, counts as counts. Connect keeps why it failed in
// m_nLastError (ConnectError). All socket I/O happens in FlushSend, ReceivePending and
// Close, so a TLS layer can sit there alone.
#pragma once

#include <netinet/in.h>

#include "toolkit/toolkit.h"

inline constexpr tk::UINT WM_SOCKET_EVENT = tk::WM_USER + 0x100;  // 0x500 + slot
inline constexpr int kSocketSlots = 10;
inline constexpr int kSocketBufferSize = 32767;
inline constexpr int kReplyLineMax = 4096;  // reply buffers hold kReplyLineMax + 1 bytes

// Why the last Connect failed.
enum ConnectError {
  kConnectOk = 0,
  kConnectNoSlot = 1,
  kConnectStartup = 2,
  kConnectSocket = 3,
  kConnectBind = 4,
  kConnectAsyncSelect = 5,
  kConnectNoHost = 6,
  kConnectRefused = 7,
  kConnectTimeout = 8,
};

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
  // followed by ":port", which then replaces `port`.
  int Connect(const char* host, int port);
  void Close();
  int QueueSend(const char* data, int length);
  int FlushSend();
  int ReceivePending();
  void OnSocketEvent(tk::HWND window, tk::WPARAM socket, int event, int error);
  void PumpWait(unsigned int milliseconds);

  // Reading (mail_socket_read.cpp).
  int ReadChunk(char* dest, int size);
  int ReadLine(char* dest, int maxChars, int timeoutSeconds);
  int WaitPop3Reply(char* reply, int timeoutSeconds);
  int WaitSmtpReply(const char* expectedCode, char* reply, int timeoutSeconds);

  bool IsConnected() const { return m_hSocket > 0; }

  // Process-wide time-outs (seconds) that the clients' constructors put into
  // m_nLoginTimeout and m_nCommandTimeout: 120 and 30 unless the command line (or a test)
  // sets others. The connection poll waits m_nLoginTimeout; the SMTP client's "fixed 120 s"
  // replies use m_nLoginTimeout too.
  static void SetDefaultTimeouts(int loginSeconds, int commandSeconds);
  static int DefaultLoginTimeout();
  static int DefaultCommandTimeout();
  static CMailSocket* SlotOwner(int slot);

  int m_hSocket = 0;  // 0 or -1: no connection
  int m_nSlot = -1;
  sockaddr_in m_localAddr{};
  sockaddr_in m_remoteAddr{};
  CSocketNotifyWnd* m_pNotifyWnd = nullptr;
  char* m_pRecvBuf = nullptr;
  char* m_pSendBuf = nullptr;
  int m_nRecvLen = 0;
  int m_nSendLen = 0;
  int m_nLastError = 0;
  tk::CString m_strHost;
  int m_nLoginTimeout = 0;
  int m_nCommandTimeout = 0;
};
