// CSmtpClient: SMTP sessions over CMailSocket, one per message, and the hand-over of one
// composed mail (see smtp_client.h). No store operation is called here.
#include "smtp/smtp_client.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "net/host_text.h"
#include "res/vordex_texts.h"
#include "smtp/smtp_protocol.h"

namespace {

// Whether the EHLO reply being read listed 8BITMIME. The reply wait takes a plain
// end-of-reply rule and drops the lines it declines, so the rule notes the keyword as the
// lines go by (one thread, one wait at a time).
bool g_bReplyListsEightBitMime = false;
// The keyword lines of the EHLO reply being read (upper case, "250-" dropped), the first
// line (the server's name) left out.
std::vector<std::string>* g_pEhloKeywords = nullptr;
int g_nEhloLines = 0;

bool IsEhloReplyEnd(const char* line, int length) {
  if (smtp::ListsEightBitMime(line, length)) g_bReplyListsEightBitMime = true;
  if (g_pEhloKeywords != nullptr && g_nEhloLines++ > 0 && length > 4 && smtp::ReplyHasCode(line, smtp::kReplyOk)) {
    std::string keyword(line + 4, static_cast<size_t>(length - 4));
    for (char& c : keyword) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    g_pEhloKeywords->push_back(std::move(keyword));
  }
  return smtp::IsReplyEnd(line, length);
}

// The address buffer behind ExtractAddress's result.
char g_addressBuffer[kAddressBufferSize];

// The host text without a ":port": "name:25" -> "name", "[::1]:25" -> "[::1]"; a bare
// IPv6 address has no port and stays. A text that does not parse stays as it is.
std::string HostWithoutPort(const std::string& host) {
  HostText parsed;
  if (!ParseHostText(host, smtp::kDefaultPort, &parsed)) return host;
  return parsed.bracketed ? "[" + parsed.host + "]" : parsed.host;
}

std::string Formatted(const char* format, const std::string& argument) {
  std::string line(format);
  line.replace(line.find("%s"), 2, argument);
  return line;
}

}  // namespace

CSmtpClient::CSmtpClient() {
  m_nLoginTimeout = DefaultLoginTimeout();
  m_nCommandTimeout = DefaultCommandTimeout();
}

CSmtpClient::~CSmtpClient() {
  explicit_bzero(m_strAuthPassword.data(), m_strAuthPassword.size());
}

void CSmtpClient::NotifyStatus(const char* text) {
  if (m_pOwner == nullptr) return;
  m_strStatus = text;
  m_pOwner->SendMessage(tk::WM_COMMAND, kStatusCommand, 0);
}

const char* CSmtpClient::ExtractAddress(const char* text) {
  return ExtractAddressInto(text, g_addressBuffer, sizeof g_addressBuffer);
}

int CSmtpClient::WaitSmtpReply(const char* expectedCode, char* reply, int timeoutSeconds) {
  m_nLastWait = WaitReply(smtp::IsReplyEnd, reply, timeoutSeconds);
  if (m_nLastWait != ReplyResult::kReplied) {
    std::snprintf(reply, kReplyLineMax + 1, "%s", smtp::kNoReply);
    return 0;
  }
  return smtp::ReplyHasCode(reply, expectedCode) ? 1 : 0;
}

int CSmtpClient::Start(tk::CWnd* owner, const ServerSettings& settings, const char* sender) {
  m_pOwner = owner;
  m_bOpen = 0;
  m_settings = settings;
  m_strSender = sender;
  m_strSmtpHost.assign(m_settings.smtpHost, strnlen(m_settings.smtpHost, sizeof m_settings.smtpHost));
  return OpenSession(m_strSmtpHost.c_str(), m_strSender.c_str());
}

int CSmtpClient::OpenSession(const char* host, const char* sender) {
  m_bOpen = 0;
  m_bHandoverBroken = 0;
  m_nOpenFailure = kOpenOk;
  m_strSessionFailure.clear();
  m_bAuthRefused = false;
  m_pszStep = "";
  m_strLastReply.clear();
  m_nLastWait = ReplyResult::kReplied;
  NotifyStatus(res::kStatusConnecting);
  // The host goes to Connect as configured; only the command lines are cleaned.
  const bool implicitTls = m_nTlsMode == TlsMode::kImplicit;
  if (!Connect(host, implicitTls ? kSmtpImplicitTlsPort : smtp::kDefaultPort)) {
    m_nOpenFailure = kOpenUnreachable;
    m_pszStep = smtp::kStepConnect;
    return 0;
  }

  char reply[kReplyLineMax + 1];
  int ok = 1;
  if (implicitTls && !StartTls(m_strCaFile.c_str())) ok = FailSession(m_strTlsError);
  if (ok) {
    ok = WaitSmtpReply(smtp::kReplyReady, reply, m_nLoginTimeout);
    m_strLastReply = reply;
    if (!ok) m_pszStep = smtp::kStepGreeting;
  }
  const std::string name = HeaderSafeText(HostWithoutPort(host));
  if (ok) ok = Greet(name);
  if (ok && (m_nTlsMode != TlsMode::kOff || !m_strAuthUser.empty())) ok = SecureAndAuthenticate(name);
  if (ok) {
    std::string safeSender = HeaderSafeText(sender);
    const char* address = ExtractAddress(safeSender.c_str());
    std::string path = address != nullptr ? std::string(address) : safeSender;
    const char* format = m_bEightBitMime ? smtp::kCmdMailFrom8Bit : smtp::kCmdMailFrom;
    ok = Command(Formatted(format, path).c_str(), smtp::kReplyOk, m_nLoginTimeout, smtp::kStepMailFrom);
  }
  if (ok) {
    NotifyStatus(res::kStatusConnected);
    m_bOpen = 1;
  } else {
    m_nOpenFailure = m_nLastWait == ReplyResult::kReplied ? kOpenRefused : kOpenNoReply;
    Close();
  }
  return m_bOpen;
}

int CSmtpClient::Greet(const std::string& name) {
  m_bEightBitMime = 0;
  const std::string ehlo = Formatted(smtp::kCmdEhlo, name);
  if (!QueueAll(ehlo.data(), ehlo.size())) {
    m_strLastReply.clear();
    m_nLastWait = ReplyResult::kLost;
    m_pszStep = smtp::kStepEhlo;
    return 0;
  }
  char reply[kReplyLineMax + 1];
  g_bReplyListsEightBitMime = false;
  m_extensions.clear();
  g_pEhloKeywords = &m_extensions;
  g_nEhloLines = 0;
  m_nLastWait = WaitReply(IsEhloReplyEnd, reply, m_nLoginTimeout);
  g_pEhloKeywords = nullptr;
  if (m_nLastWait != ReplyResult::kReplied) std::snprintf(reply, sizeof reply, "%s", smtp::kNoReply);
  m_strLastReply = reply;
  if (m_nLastWait == ReplyResult::kReplied && smtp::ReplyHasCode(reply, smtp::kReplyOk)) {
    m_bEightBitMime = g_bReplyListsEightBitMime ? 1 : 0;
    return 1;
  }
  // A server that does not speak EHLO refuses it (5xx): it gets HELO, unless TLS or a
  // log-in is wanted, which need EHLO.
  if (m_nLastWait == ReplyResult::kReplied && (m_nTlsMode != TlsMode::kOff || !m_strAuthUser.empty()))
    return FailSession(std::string(smtp::kTextEhloRefused) + reply);
  if (m_nLastWait != ReplyResult::kReplied || reply[0] != '5') {
    m_pszStep = smtp::kStepEhlo;
    return 0;
  }
  return Command(Formatted(smtp::kCmdHelo, name).c_str(), smtp::kReplyOk, m_nLoginTimeout, smtp::kStepHelo);
}

int CSmtpClient::Reopen() { return OpenSession(m_strSmtpHost.c_str(), m_strSender.c_str()); }

void CSmtpClient::Disconnect() {
  if (m_bOpen) {
    // A polite end: QUIT and its reply, unless the server is gone or a message was left
    // half handed over (QUIT would then be read as message text).
    if (IsConnected() && !m_bHandoverBroken) {
      // The farewell's outcome changes nothing: what failed before it stays recorded.
      const tk::CString reply = m_strLastReply;
      const ReplyResult wait = m_nLastWait;
      Command(smtp::kCmdQuit, smtp::kReplyClosing, m_nCommandTimeout, nullptr);
      m_strLastReply = reply;
      m_nLastWait = wait;
    }
    Close();
    NotifyStatus(res::kStatusDisconnected);
  }
  m_bOpen = 0;
  m_bHandoverBroken = 0;
  m_pOwner = nullptr;
}

int CSmtpClient::QueueAll(const char* data, size_t length) {
  const uint64_t stallLimit = static_cast<uint64_t>(std::max(m_nCommandTimeout, 0)) * 1000;
  uint64_t deadline = tk::GetTickCount64() + stallLimit;
  size_t done = 0;
  while (done < length || m_nSendLen > 0) {
    if (!IsConnected()) return 0;
    int progress = 0;
    if (done < length) {
      int chunk = static_cast<int>(std::min<size_t>(length - done, INT_MAX));
      progress = QueueSend(data + done, chunk);
      done += static_cast<size_t>(std::max(progress, 0));
    } else {
      progress = FlushSend();
    }
    if (progress > 0) {
      deadline = tk::GetTickCount64() + stallLimit;
      continue;
    }
    if (tk::GetTickCount64() >= WaitDeadline(deadline - stallLimit, deadline)) return 0;
    PumpWait(1);
  }
  return 1;
}

int CSmtpClient::Command(const char* line, const char* code, int timeoutSeconds, const char* step) {
  if (!QueueAll(line, std::char_traits<char>::length(line))) {
    m_strLastReply.clear();
    m_nLastWait = ReplyResult::kLost;
    if (step != nullptr) m_pszStep = step;
    return 0;
  }
  char reply[kReplyLineMax + 1];
  int ok = WaitSmtpReply(code, reply, timeoutSeconds);
  m_strLastReply = reply;
  if (!ok && step != nullptr) m_pszStep = step;
  return ok;
}

int CSmtpClient::SendRecipients(const ComposedMail& mail) {
  int sent = 0;
  for (const std::string& address : mail.recipients) {
    const int accepted = Command(Formatted(smtp::kCmdRcptTo, address).c_str(), smtp::kReplyOk,
                                 m_nLoginTimeout, smtp::kStepRcptTo);
    ++sent;
    if (m_nLastWait != ReplyResult::kReplied) break;  // no server to talk to any more
    if (accepted) continue;
    m_refused.push_back({address, m_strLastReply});
    // Refused for now: the whole message waits for the next run, so no more are asked.
    if (smtp::IsTemporary(m_strLastReply.c_str())) break;
  }
  return sent;
}

void CSmtpClient::NoteStepFailed() {
  m_bServerLost = m_nLastWait != ReplyResult::kReplied;
}

int CSmtpClient::SendMail(const MessageRecord* record, const char* from) {
  m_bServerLost = 0;
  m_nSendFailure = kSendOk;
  m_nComposeError = ComposeError::kNone;
  m_pszStep = "";
  m_refused.clear();
  if (!m_bOpen || !IsConnected()) {
    m_nSendFailure = kSendNotOpen;
    m_bServerLost = m_bOpen;
    m_nLastWait = ReplyResult::kLost;
    m_pszStep = smtp::kStepRcptTo;
    return 0;
  }
  ComposedMail mail;
  ComposeOptions options;
  options.eightBitMime = m_bEightBitMime != 0;
  m_nComposeError = ComposeMail(*record, from, m_strSender.c_str(), options, &mail);
  if (m_nComposeError != ComposeError::kNone) {
    m_nSendFailure = kSendCompose;
    m_pszStep = smtp::kStepCompose;
    return 0;
  }
  const int asked = SendRecipients(mail);
  if (m_nLastWait != ReplyResult::kReplied) {
    // The server went away (or stopped answering) during the recipients.
    m_nSendFailure = kSendLost;
    m_bServerLost = 1;
    return 0;
  }
  const bool deferred = !m_refused.empty() && smtp::IsTemporary(m_refused.back().reply.c_str());
  if (deferred || (!m_refused.empty() && static_cast<size_t>(asked) == m_refused.size())) {
    // A recipient refused for now, or every one for good: no DATA; RSET ends the
    // transaction so the session ends cleanly.
    Command(smtp::kCmdRset, smtp::kReplyOk, m_nCommandTimeout, nullptr);
    m_nSendFailure = deferred ? kSendDeferred : kSendAllRefused;
    m_pszStep = smtp::kStepRcptTo;
    m_strLastReply = m_refused.back().reply;
    m_nLastWait = ReplyResult::kReplied;
    return 0;
  }
  if (!Command(smtp::kCmdData, smtp::kReplyStartInput, m_nLoginTimeout, smtp::kStepData)) {
    m_nSendFailure = kSendDataRefused;
    NoteStepFailed();
    return 0;
  }
  if (!QueueAll(mail.data.data(), mail.data.size())) {
    m_bHandoverBroken = 1;
    m_nSendFailure = kSendIncomplete;
    m_bServerLost = 1;
    m_nLastWait = ReplyResult::kLost;
    m_pszStep = smtp::kStepMessage;
    return 0;
  }
  char reply[kReplyLineMax + 1];
  // The server holds the whole message now: cutting this wait short on a stop request
  // would have it delivered and sent again by the next run.
  m_bHoldThroughStop = true;
  int accepted = WaitSmtpReply(smtp::kReplyOk, reply, m_nLoginTimeout);
  m_bHoldThroughStop = false;
  m_strLastReply = reply;
  if (!accepted) {
    m_nSendFailure = kSendRejected;
    m_pszStep = smtp::kStepEndOfData;
    NoteStepFailed();
    return 0;
  }
  m_pszStep = "";  // a recipient refused on the way is no failure of the message
  return 1;
}
