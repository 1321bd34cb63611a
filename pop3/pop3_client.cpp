// CPop3Client: the session (log-in, STAT, TOP, RETR, DELE, QUIT) over CMailSocket.
// Multi-line responses are read with ReadChunk and scanned for the end marker across
// chunk boundaries; nothing of a response is left behind for the next reply wait.
#include "pop3/pop3_client.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "pop3/pop3_protocol.h"
#include "res/vordex_texts.h"
#include "store/store.h"

namespace {

// Looks for the end marker in the stream formed by the k bytes of `carry` followed by
// data[0, len). Only markers that begin at stream index `from` or later are considered
// (from may be negative, down to -k: a marker that begins in the carry). Returns the data
// index of the marker's first byte (its LF; negative when that LF lies in the carry), or
// INT_MIN when there is none.
int FindEndMarker(const char* carry, int k, const char* data, int len, int from) {
  auto at = [&](int i) { return i < 0 ? carry[k + i] : data[i]; };
  int start = std::max(from, -k);
  int i = start;
  for (; i < 0 && i + pop3::kEndMarkerLength <= len; ++i) {
    bool match = true;
    for (int j = 0; j < pop3::kEndMarkerLength && match; ++j) match = at(i + j) == pop3::kEndMarker[j];
    if (match) return i;
  }
  if (i < 0) return INT_MIN;
  if (len - i < pop3::kEndMarkerLength) return INT_MIN;
  const void* hit = memmem(data + i, static_cast<size_t>(len - i), pop3::kEndMarker,
                           pop3::kEndMarkerLength);
  return hit ? static_cast<int>(static_cast<const char*>(hit) - data) : INT_MIN;
}

// Keeps the last kCarryLength bytes of the stream (carry followed by data) in carry.
void UpdateCarry(char* carry, const char* data, int len) {
  std::string tail = std::string(carry) + std::string(data, static_cast<size_t>(len));
  if (tail.size() > static_cast<size_t>(pop3::kCarryLength)) tail.erase(0, tail.size() - pop3::kCarryLength);
  std::memcpy(carry, tail.c_str(), tail.size() + 1);
}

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

// Decimal number at the start of text: blanks, an optional sign, digits; 0 without digits.
// Clamped to the int range.
int DecimalAt(const char* text) {
  long long value = std::strtoll(text, nullptr, 10);
  return static_cast<int>(std::clamp<long long>(value, INT_MIN, INT_MAX));
}

// Wipes a command line that held a secret before its memory is given back.
void Wipe(std::string& text) {
  volatile char* p = text.data();
  for (size_t i = 0; i < text.size(); ++i) p[i] = 0;
  text.clear();
}

}  // namespace

CPop3Client::CPop3Client() : m_pRetrWork(std::make_unique<char[]>(kRetrChunkMax + pop3::kCarryLength + 1)) {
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
    return 0;
  }
  QueueSend(line, static_cast<int>(std::strlen(line)));
  return WaitPop3Reply(reply, timeoutSeconds);
}

int CPop3Client::Login(tk::CWnd* owner, const char* server, const char* user,
                       const char* password) {
  m_pOwner = owner;
  m_bLogin = 0;
  m_nLoginFailure = kLoginOk;
  if (HasLineBreak(user) || HasLineBreak(password)) {
    // A line break would end the command early and smuggle in a command of its own.
    m_nLoginFailure = kLoginBadAccount;
    NotifyStatus(res::kStatusBadAccount);
    return 0;
  }
  if (!SettingsBegin()) {
    m_nLoginFailure = kLoginNoSettings;
    return 0;
  }
  char reply[kReplyLineMax + 1] = {};
  const char* host = (server && *server) ? server : nullptr;
  if (!SettingsReadServers(&m_settings)) {
    m_nLoginFailure = kLoginNoSettings;
  } else {
    if (!host) host = m_settings.popHost;
    if (!*host) {
      m_nLoginFailure = kLoginNoHost;
    } else {
      NotifyStatus(res::kStatusConnecting);
      if (!Connect(host, pop3::kDefaultPort)) {
        m_nLoginFailure = kLoginUnreachable;
      } else {
        std::string userLine = FormatCommand(pop3::kCmdUser, user ? user : "");
        std::string passLine = FormatCommand(pop3::kCmdPass, password ? password : "");
        m_nLoginFailure = kLoginRefused;
        if (WaitPop3Reply(reply, m_nLoginTimeout)) {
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
        Wipe(passLine);
        if (!m_bLogin) Close();
        // The PASS line has left (or never will): clear it from the send buffer too.
        if (m_pSendBuf && m_nSendLen == 0) explicit_bzero(m_pSendBuf, kSocketBufferSize);
      }
    }
  }
  SettingsEnd();
  return m_bLogin;
}

int CPop3Client::Logout() {
  int quit = 0;
  if (m_bLogin) {
    if (IsConnected()) {
      char reply[kReplyLineMax + 1];
      quit = Command(pop3::kCmdQuit, m_nCommandTimeout, reply);
    }
    Close();
    NotifyStatus(res::kStatusDisconnected);
  }
  m_bLogin = 0;
  m_bRetrActive = 0;
  m_pOwner = nullptr;
  return quit;
}

int CPop3Client::Stat(int* size) {
  m_nStatCount = 0;
  m_nStatSize = -1;
  if (!m_bLogin) return 0;
  NotifyStatus(res::kStatusStatBusy);
  char reply[kReplyLineMax + 1];
  if (!Command(pop3::kCmdStat, m_nCommandTimeout, reply)) return 0;
  NotifyReceived(reply);
  // "+OK count size": tokens separated by blanks and line ends.
  char* save = nullptr;
  char* ok = strtok_r(reply, " \r\n", &save);
  char* count = ok ? strtok_r(nullptr, " \r\n", &save) : nullptr;
  if (!count) return 0;
  m_nStatCount = std::max(0, DecimalAt(count));
  char* total = strtok_r(nullptr, " \r\n", &save);
  if (!total) return m_nStatCount;  // no size: the caller cannot tell the mailbox unchanged
  m_nStatSize = DecimalAt(total);
  if (size) *size = m_nStatSize;
  NotifyStatus(res::kStatusStatDone);
  return m_nStatCount;
}

int CPop3Client::Dele(int n) {
  if (!m_bLogin) return 0;
  NotifyStatus(res::kStatusDele);
  char reply[kReplyLineMax + 1];
  return Command(FormatCommand(pop3::kCmdDele, n).c_str(), m_nCommandTimeout, reply);
}

int CPop3Client::Top(int n, char* buffer, int capacity) {
  NotifyStatus(res::kStatusTop);
  m_szCarry[0] = '\0';
  m_bRetrActive = 0;  // a retrieval left unfinished cannot go on after another command
  m_nRetrHeld = 0;
  if (!m_bLogin || capacity < 1) return 0;
  char reply[kReplyLineMax + 1];
  if (!Command(FormatCommand(pop3::kCmdTop, n).c_str(), m_nCommandTimeout, reply)) return 0;

  // Read the whole response. The first `capacity` bytes are kept in buffer; whatever lies
  // beyond them is read into `spill` and dropped, so the next reply wait starts clean.
  char carry[pop3::kCarryLength + 2] = "\n";  // the status line's LF
  char spill[4096];
  int held = 0;  // bytes kept in buffer
  bool ended = false;
  const unsigned timeoutMs = static_cast<unsigned>(std::max(m_nCommandTimeout, 0)) * 1000u;
  // One deadline for the whole response: a header is small, and a server that never ends
  // its response must not hold the run.
  const uint64_t begun = tk::GetTickCount64();
  const uint64_t deadline = begun + timeoutMs;
  buffer[0] = '\0';
  while (!ended) {
    const bool keeping = held < capacity;
    char* dest = keeping ? buffer + held : spill;
    // ReadChunk takes size - 1 bytes when size > 1 and writes a NUL after them.
    int room = keeping ? capacity - held + 1 : static_cast<int>(sizeof spill);
    int got = ReadChunk(dest, room);
    if (got > 0) {
      int k = static_cast<int>(std::strlen(carry));
      int at = FindEndMarker(carry, k, dest, got, -k);
      if (at != INT_MIN) {
        // Keep up to the marker's LF, which ends the last header line; the marker's
        // ".\r\n" goes (when its LF lay in the carry, so may a kept "." before it).
        ended = true;
        if (keeping) held = std::clamp(held + at + 1, 0, capacity);
      } else {
        if (keeping) held += got;
        UpdateCarry(carry, dest, got);
      }
      if (!ended && tk::GetTickCount64() >= WaitDeadline(begun, deadline)) break;
    } else if (ConnectionGone() || tk::GetTickCount64() >= WaitDeadline(begun, deadline)) {
      break;
    } else {
      PumpWait(1);
    }
  }
  if (!ended) return 0;  // response cut off: the header is not trusted

  // NUL bytes would end the header text early, hiding the fields after them: dropped.
  held = static_cast<int>(std::remove(buffer, buffer + held, '\0') - buffer);
  // The header ends with its blank line; without one it is every line before the marker.
  buffer[held] = '\0';
  if (std::strncmp(buffer, "\r\n", 2) == 0) {
    buffer[2] = '\0';
  } else if (char* blank = std::strstr(buffer, "\n\r\n")) {
    blank[3] = '\0';
  }
  m_strHeader = buffer;
  return 1;
}

int CPop3Client::Retr(int n, char* buffer, int capacity) {
  NotifyStatus(res::kStatusRetr);
  if (capacity >= 1) buffer[0] = '\0';
  if (n >= 0) {
    m_bRetrActive = 0;
    m_bRetrEnd = 0;
    m_nRetrHeld = 0;
    if (!m_bLogin) return 0;
    char reply[kReplyLineMax + 1];
    if (!Command(FormatCommand(pop3::kCmdRetr, n).c_str(), m_nCommandTimeout, reply)) return 0;
    m_bRetrActive = 1;
    m_nRetrTotal = 0;
    std::strcpy(m_szCarry, "\n");  // the status line's LF
  }
  if (!m_bRetrActive || capacity < 2) return 0;

  // Fill the look-ahead until it holds a full chunk and the three bytes after it, or the
  // end marker, or the data stops. A marker that begins within the chunk then lies wholly
  // in what is held, so it is always seen before any of it is delivered.
  const int want = std::min(capacity, kRetrChunkMax + 1) - 1;
  const int fill = want + pop3::kCarryLength;
  const int k = static_cast<int>(std::strlen(m_szCarry));
  char* work = m_pRetrWork.get();
  const unsigned timeoutMs = static_cast<unsigned>(std::max(m_nCommandTimeout, 0)) * 1000u;
  uint64_t deadline = tk::GetTickCount64() + timeoutMs;
  int marker = FindEndMarker(m_szCarry, k, work, m_nRetrHeld, -k);
  bool stopped = false;  // time-out or connection lost before the end
  while (marker == INT_MIN && m_nRetrHeld < fill) {
    const int from = m_nRetrHeld - pop3::kCarryLength;
    int got = ReadChunk(work + m_nRetrHeld, fill - m_nRetrHeld + 1);
    if (got > 0) {
      m_nRetrHeld += got;
      marker = FindEndMarker(m_szCarry, k, work, m_nRetrHeld, from);
      deadline = tk::GetTickCount64() + timeoutMs;
    } else if (ConnectionGone() ||
               tk::GetTickCount64() >= WaitDeadline(deadline - timeoutMs, deadline)) {
      stopped = true;
      break;
    } else {
      PumpWait(1);
    }
  }

  // No message is larger than the mailbox it lies in: far more than that (room left for
  // dot-stuffing and servers that count LF line ends) is a response that never ends.
  if (marker == INT_MIN && m_nStatSize > 0 &&
      m_nRetrTotal + m_nRetrHeld > 2LL * m_nStatSize + kRetrChunkMax) {
    stopped = true;
  }

  int deliver;
  if (marker != INT_MIN) {
    const int content = std::max(marker + 1, 0);  // up to and including the marker's LF
    deliver = std::min(content, want);
    if (deliver == content) {
      m_bRetrEnd = 1;
      m_bRetrActive = 0;
    }
  } else {
    deliver = std::min(m_nRetrHeld, want);
    if (stopped) m_bRetrActive = 0;  // the message is incomplete: m_bRetrEnd stays clear
  }
  std::memcpy(buffer, work, static_cast<size_t>(deliver));
  buffer[deliver] = '\0';
  m_nRetrTotal += deliver;
  UpdateCarry(m_szCarry, work, deliver);
  m_nRetrHeld -= deliver;
  std::memmove(work, work + deliver, static_cast<size_t>(m_nRetrHeld));
  if (!m_bRetrActive) m_nRetrHeld = 0;  // nothing after the end belongs to this message
  return deliver;
}
