// CPop3Client: the session (log-in, STAT, TOP, RETR, DELE, QUIT) over CMailSocket.
// Multi-line responses go byte by byte through m_reader, straight from the receive
// buffer; what follows a response's end marker stays there for the next reply wait.
#include "pop3/pop3_client.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "pop3/pop3_protocol.h"
#include "res/vordex_texts.h"
#include "text/decimal.h"

namespace {

bool HasLineBreak(const char* text) { return text && std::strpbrk(text, "\r\n") != nullptr; }

std::string FormatCommand(const char* format, const char* argument) {
  std::string line(format);
  line.replace(line.find("%s"), 2, argument);
  return line;
}

std::string FormatCommand(const char* format, int argument) {
  char line[64];
  std::snprintf(line, sizeof line, format, argument);
  return line;
}

// Wipes a command line that held a secret before its memory is given back.
void Wipe(std::string& text) {
  volatile char* p = text.data();
  for (size_t i = 0; i < text.size(); ++i) p[i] = 0;
  text.clear();
}

}  // namespace

StatReply ParseStatReply(const char* reply) {
  StatReply stat;
  // "+OK count size": tokens separated by blanks and line ends.
  char text[kReplyLineMax + 1];
  std::snprintf(text, sizeof text, "%s", reply);
  char* save = nullptr;
  char* ok = strtok_r(text, " \r\n", &save);
  char* count = ok ? strtok_r(nullptr, " \r\n", &save) : nullptr;
  int number = 0;
  if (!count || !text::IntDecimal(count, &number)) return stat;  // no count, or none that is real
  stat.count = std::max(0, number);
  char* total = strtok_r(nullptr, " \r\n", &save);
  if (total && text::IntDecimal(total, &number) && number >= 0) stat.size = number;
  return stat;
}

CPop3Client::CPop3Client() {
  m_nLoginTimeout = DefaultLoginTimeout();
  m_nCommandTimeout = DefaultCommandTimeout();
}

CPop3Client::~CPop3Client() = default;

void CPop3Client::NotifyStatus(const char* text) {
  if (!m_pOwner) return;
  m_strStatus = text;
  m_pOwner->SendMessage(tk::WM_COMMAND, kStatusCommand, 0);
}

void CPop3Client::NotifyReceived(const char* text) {
  if (!m_pOwner) return;
  m_strText = text;
  m_pOwner->PostMessage(tk::WM_COMMAND, kTextCommand, 0);
}

int CPop3Client::WaitPop3Reply(char* reply, int timeoutSeconds) {
  m_nLastWait = WaitReply(pop3::IsStatusLine, reply, timeoutSeconds);
  if (m_nLastWait != ReplyResult::kReplied) {
    std::snprintf(reply, kReplyLineMax + 1, "%s", pop3::kNoReply);
    return 0;
  }
  return pop3::IsPositive(reply) ? 1 : 0;
}

int CPop3Client::Command(const char* line, int timeoutSeconds, char* reply) {
  if (!IsConnected()) {
    std::snprintf(reply, kReplyLineMax + 1, "%s", pop3::kNotConnected);
    m_nLastWait = ReplyResult::kLost;
    return 0;
  }
  QueueSend(line, static_cast<int>(std::strlen(line)));
  const int ok = WaitPop3Reply(reply, timeoutSeconds);
  if (m_nLastWait == ReplyResult::kNoReply || m_nLastWait == ReplyResult::kStopped) m_bOutOfStep = true;
  return ok;
}

int CPop3Client::Login(tk::CWnd* owner, const ServerSettings& settings, const char* server,
                       const char* user, const char* password) {
  m_pOwner = owner;
  m_bLogin = 0;
  m_bOutOfStep = false;
  m_nLoginFailure = kLoginOk;
  m_settings = settings;
  if (HasLineBreak(user) || HasLineBreak(password)) {
    // A line break would end the command early and smuggle in a command of its own.
    m_nLoginFailure = kLoginBadAccount;
    NotifyStatus(res::kStatusBadAccount);
    return 0;
  }
  const char* host = (server && *server) ? server : m_settings.popHost;
  if (!*host) {
    m_nLoginFailure = kLoginNoHost;
    return 0;
  }
  NotifyStatus(res::kStatusConnecting);
  const bool implicitTls = m_nTlsMode == TlsMode::kImplicit;
  if (!Connect(host, implicitTls ? kPop3ImplicitTlsPort : pop3::kDefaultPort)) {
    m_nLoginFailure = kLoginUnreachable;
    return 0;
  }
  char reply[kReplyLineMax + 1] = {};
  std::string userLine = FormatCommand(pop3::kCmdUser, user ? user : "");
  std::string passLine = FormatCommand(pop3::kCmdPass, password ? password : "");
  m_nLoginFailure = kLoginRefused;
  if ((!implicitTls || StartTlsForLogin()) && WaitPop3Reply(reply, m_nLoginTimeout) &&
      NegotiateAfterGreeting(reply)) {
    NotifyStatus(res::kStatusConnected);
    if (Command(userLine.c_str(), m_nLoginTimeout, reply)) {
      NotifyStatus(res::kStatusUserOk);
      if (Command(passLine.c_str(), m_nLoginTimeout, reply)) {
        NotifyStatus(res::kStatusLoggedIn);
        NotifyReceived(reply);
        m_bLogin = 1;
        m_nLoginFailure = kLoginOk;
      }
    }
  }
  if (!m_bLogin) m_strLastReply = reply;
  Wipe(passLine);
  if (!m_bLogin) Close();
  // The PASS line has left (or never will): clear it from the send buffer too.
  if (m_pSendBuf && m_nSendLen == 0) explicit_bzero(m_pSendBuf, kSocketBufferSize);
  return m_bLogin;
}

int CPop3Client::Logout() {
  int quit = 0;
  if (m_bLogin) {
    if (IsConnected() && m_bOutOfStep) {
      // A reply to QUIT could not be told from the rest of what the server is still
      // sending, and it is not worth a wait: QUIT goes, and the DELEs count as not done.
      QueueSend(pop3::kCmdQuit, -1);
    } else if (IsConnected()) {
      char reply[kReplyLineMax + 1];
      quit = Command(pop3::kCmdQuit, m_nCommandTimeout, reply);
    }
    Close();
    NotifyStatus(res::kStatusDisconnected);
  }
  m_bLogin = 0;
  m_bOutOfStep = false;
  m_pOwner = nullptr;
  return quit;
}

int CPop3Client::Stat(int* size) {
  m_nStatCount = 0;
  m_nStatSize = -1;
  if (!m_bLogin) return 0;
  NotifyStatus(res::kStatusStatBusy);
  char reply[kReplyLineMax + 1];
  if (!Command(pop3::kCmdStat, m_nCommandTimeout, reply)) {
    m_strLastReply = reply;
    return 0;
  }
  NotifyReceived(reply);
  const StatReply stat = ParseStatReply(reply);
  if (stat.count < 0) {
    m_strLastReply = reply;
    return 0;
  }
  m_nStatCount = stat.count;
  if (stat.size < 0) return m_nStatCount;  // no size: the caller cannot tell the mailbox unchanged
  m_nStatSize = stat.size;
  if (size) *size = m_nStatSize;
  NotifyStatus(res::kStatusStatDone);
  return m_nStatCount;
}

int CPop3Client::Dele(int n) {
  if (!m_bLogin) return 0;
  NotifyStatus(res::kStatusDele);
  char reply[kReplyLineMax + 1];
  if (Command(FormatCommand(pop3::kCmdDele, n).c_str(), m_nCommandTimeout, reply)) return 1;
  m_strLastReply = reply;
  return 0;
}

int CPop3Client::Top(int n, char* buffer, int capacity) {
  NotifyStatus(res::kStatusTop);
  m_nMessageFailure = kMessageOk;
  if (!m_bLogin || capacity < 1) {
    m_nMessageFailure = kMessageLost;
    return 0;
  }
  if (!StartResponse(FormatCommand(pop3::kCmdTop, n).c_str())) return 0;
  CPop3MessageReader::Limits limits = ResponseLimits();
  limits.header = static_cast<size_t>(capacity);
  limits.bodyText = 0;  // TOP n 0 sends no body
  m_reader.Begin(limits, nullptr);
  if (!ReadResponse()) return 0;  // a header cut off is not trusted
  const std::string& header = m_reader.Header();
  std::memcpy(buffer, header.data(), header.size());
  buffer[header.size()] = '\0';
  m_strHeader = header;
  return 1;
}

int CPop3Client::Retr(int n) {
  NotifyStatus(res::kStatusRetr);
  m_bRetrEnd = 0;
  m_nMessageFailure = kMessageOk;
  if (!m_bLogin) {
    m_nMessageFailure = kMessageLost;
    return 0;
  }
  std::FILE* spool = m_spool.Begin();
  if (!spool) {
    m_nMessageFailure = kMessageNoSpool;
    m_nSpoolError = m_spool.LastError();
    return 0;
  }
  if (!StartResponse(FormatCommand(pop3::kCmdRetr, n).c_str())) return 0;
  CPop3MessageReader::Limits limits = ResponseLimits();
  limits.spoolBody = m_nSpoolBodyLimit;
  limits.bodyText = m_nBodyTextLimit;
  m_reader.Begin(limits, spool);
  if (!ReadResponse()) return 0;
  m_bRetrEnd = 1;
  if (m_reader.SpoolFailed()) {
    m_nMessageFailure = kMessageNoSpool;
    m_nSpoolError = m_reader.SpoolError();
    return 0;
  }
  return 1;
}

int CPop3Client::StartResponse(const char* line) {
  char reply[kReplyLineMax + 1];
  if (Command(line, m_nCommandTimeout, reply)) return 1;
  m_strLastReply = reply;
  switch (m_nLastWait) {
    case ReplyResult::kReplied: m_nMessageFailure = kMessageRefused; break;
    case ReplyResult::kNoReply: m_nMessageFailure = kMessageNoReply; break;
    case ReplyResult::kLost: m_nMessageFailure = kMessageLost; break;
    case ReplyResult::kStopped: m_nMessageFailure = kMessageStopped; break;
  }
  return 0;
}

CPop3MessageReader::Limits CPop3Client::ResponseLimits() const {
  CPop3MessageReader::Limits limits;
  // No message is larger than the mailbox it lies in: far more than that (room left for
  // dot-stuffing and servers that count LF line ends) is a response that never ends.
  if (m_nStatSize > 0) limits.response = 2ULL * static_cast<uint64_t>(m_nStatSize) + 65536;
  return limits;
}

void CPop3Client::FeedReader() {
  ReceivePending();
  if (m_nRecvLen <= 0) return;
  const size_t taken = m_reader.Feed(m_pRecvBuf, static_cast<size_t>(m_nRecvLen));
  std::memmove(m_pRecvBuf, m_pRecvBuf + taken, static_cast<size_t>(m_nRecvLen) - taken);
  m_nRecvLen -= static_cast<int>(taken);
  m_pRecvBuf[m_nRecvLen] = '\0';
}

int CPop3Client::ReadResponse() {
  const uint64_t begun = tk::GetTickCount64();
  const uint64_t allowed = static_cast<uint64_t>(std::max(m_nCommandTimeout, 0)) * 1000;
  for (;;) {
    FeedReader();
    if (m_reader.GetStatus() != CPop3MessageReader::Status::kReading) break;
    // One deadline for the whole response, which grows only with what has come: a server
    // that drips its data cannot hold the run.
    const uint64_t deadline = begun + allowed + m_reader.Taken() * 1000 / kMinResponseRate;
    if (InputEnded()) {
      m_nMessageFailure = kMessageLost;
    } else if (tk::QuitPosted() || tk::GetTickCount64() >= WaitDeadline(begun, deadline)) {
      m_nMessageFailure = tk::GetTickCount64() < deadline ? kMessageStopped : kMessageTimedOut;
    } else {
      PumpWait(1);
      continue;
    }
    m_reader.CutOff();
    m_bOutOfStep = true;
    return 0;
  }
  if (m_reader.GetStatus() == CPop3MessageReader::Status::kTooLarge) {
    m_nMessageFailure = kMessageTooLarge;
    m_bOutOfStep = true;
    return 0;
  }
  return 1;
}
