// CAPA after the log-in, the UIDL listing and the command window over CPop3Client. The
// listings are read line by line straight from the receive buffer, which is compacted
// once per pass rather than once per line: a listing of 20,000 ids costs one pass over
// its bytes.
#include "pop3/pop3_pipeline.h"

#include <algorithm>
#include <cctype>
#include <cstring>

#include "pop3/pop3_client.h"
#include "pop3/pop3_protocol.h"
#include "res/vordex_texts.h"
#include "text/decimal.h"
#include "toolkit/vx_assert.h"

namespace {

std::string FormatCommand(const char* format, int argument) {
  char line[64];
  std::snprintf(line, sizeof line, format, argument);
  return line;
}

// The message failure that a status wait which gave no status line stands for.
int NoStatusFailure(ReplyResult result) {
  switch (result) {
    case ReplyResult::kNoReply: return CPop3Client::kMessageNoReply;
    case ReplyResult::kStopped: return CPop3Client::kMessageStopped;
    case ReplyResult::kLost:
    case ReplyResult::kReplied: break;
  }
  return CPop3Client::kMessageLost;
}

// Reads the lines of a multi-line response after its +OK, through the line ".", handing
// each (without its line end, a doubled leading full stop undone) to `take`, which says
// false to give up on a malformed listing (the rest is still read, to stay in step). The
// whole response has one deadline, which grows with what has come, as a message's does.
// 1: read through its end and every line taken; 0: not (m_nMessageFailure says why; a
// malformed listing leaves it kMessageOk).
int ReadListing(CPop3Client& client, const std::function<bool(std::string_view)>& take) {
  const uint64_t begun = tk::GetTickCount64();
  const uint64_t allowed = static_cast<uint64_t>(std::max(client.m_nCommandTimeout, 0)) * 1000;
  uint64_t received = 0;
  bool taken = true;
  for (;;) {
    client.ReceivePending();
    size_t used = 0;
    const size_t held = static_cast<size_t>(client.m_nRecvLen);
    bool ended = false;
    while (!ended) {
      const char* start = client.m_pRecvBuf + used;
      const char* lf = static_cast<const char*>(std::memchr(start, '\n', held - used));
      if (!lf) break;
      std::string_view line(start, static_cast<size_t>(lf - start));
      used += line.size() + 1;
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      if (line == pop3::kEndLine) {
        ended = true;
      } else {
        if (!line.empty() && line.front() == '.') line.remove_prefix(1);
        taken = taken && take(line);
      }
    }
    // A line longer than the whole buffer is no listing line: drop what is held of it.
    if (used == 0 && held >= static_cast<size_t>(kSocketBufferSize) - 512) {
      taken = false;
      used = held;
    }
    received += used;
    std::memmove(client.m_pRecvBuf, client.m_pRecvBuf + used, held - used);
    client.m_nRecvLen = static_cast<int>(held - used);
    client.m_pRecvBuf[client.m_nRecvLen] = '\0';
    if (ended) return taken ? 1 : 0;

    const uint64_t deadline = begun + allowed + received * 1000 / CPop3Client::kMinResponseRate;
    const uint64_t now = tk::GetTickCount64();
    if (client.InputEnded()) {
      client.m_nMessageFailure = CPop3Client::kMessageLost;
    } else if (tk::QuitPosted() || now >= client.WaitDeadline(begun, deadline)) {
      client.m_nMessageFailure = now < deadline ? CPop3Client::kMessageStopped : CPop3Client::kMessageTimedOut;
    } else {
      client.PumpWait(1);
      continue;
    }
    return 0;
  }
}

// Sends a command whose answer is a listing and waits for its status line. 1: +OK.
// 0: *refused says -ERR; otherwise m_nMessageFailure says why nothing came.
int StartListing(CPop3Client& client, const char* line, bool* refused) {
  *refused = false;
  client.m_nMessageFailure = CPop3Client::kMessageOk;
  if (!client.m_bLogin || !client.IsConnected()) {
    client.m_nMessageFailure = CPop3Client::kMessageLost;
    return 0;
  }
  char reply[kReplyLineMax + 1];
  client.QueueSend(line, static_cast<int>(std::strlen(line)));
  if (client.WaitPop3Reply(reply, client.m_nCommandTimeout)) return 1;
  if (client.m_nLastWait == ReplyResult::kReplied) {
    *refused = true;
    client.m_strLastReply = reply;
  } else {
    client.m_nMessageFailure = NoStatusFailure(client.m_nLastWait);
  }
  return 0;
}

}  // namespace

Pop3Extensions ExtensionsOf(const std::vector<std::string>& capabilities) {
  Pop3Extensions extensions;
  for (const std::string& name : capabilities) {
    extensions.uidl = extensions.uidl || name == pop3::kCapUidl;
    extensions.pipelining = extensions.pipelining || name == pop3::kCapPipelining;
  }
  return extensions;
}

int AskCapabilities(CPop3Client& client) {
  if (!client.m_capabilities.empty()) return 1;  // the log-in asked already
  bool refused = false;
  if (!StartListing(client, pop3::kCmdCapa, &refused)) return refused ? 1 : 0;
  int lines = 0;
  return ReadListing(client, [&](std::string_view line) {
    if (++lines > pop3::kCapaLinesMax) return false;
    // The capability's name is its first word, in any letter case.
    std::string name(line.substr(0, line.find(' ')));
    for (char& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    client.m_capabilities.push_back(name);
    return true;
  });
}

bool ParseUidLine(std::string_view line, ServerUid* out) {
  const size_t blank = line.find(' ');
  if (blank == std::string_view::npos || blank == 0) return false;
  const std::string digits(line.substr(0, blank));
  if (digits.find_first_not_of("0123456789") != std::string::npos) return false;
  int number = 0;
  if (!text::IntDecimal(digits.c_str(), &number) || number < 1) return false;
  const std::string_view uid = line.substr(blank + 1);
  if (uid.empty() || uid.size() > pop3::kUidMax) return false;
  for (char c : uid)
    if (c < 0x21 || c > 0x7E) return false;
  out->number = number;
  out->uid.assign(uid);
  return true;
}

int ListUids(CPop3Client& client, int count, std::vector<ServerUid>* out, bool* refused) {
  out->clear();
  if (!StartListing(client, pop3::kCmdUidl, refused)) return 0;
  out->reserve(static_cast<size_t>(std::max(count, 0)));
  return ReadListing(client, [&](std::string_view line) {
    ServerUid entry;
    if (!ParseUidLine(line, &entry)) return false;
    // Numbers rise, and none lies beyond the count STAT gave.
    if (entry.number > count || (!out->empty() && entry.number <= out->back().number)) return false;
    out->push_back(std::move(entry));
    return true;
  });
}

CPop3Pipeline::CPop3Pipeline(CPop3Client& client, int depth) : m_client(client), m_nDepth(depth) {
  VX_ASSERT(depth >= 1 && depth <= pop3::kWindowMax, "a command window is 1 to kWindowMax deep");
}

int CPop3Pipeline::Run(const Source& source, const Sink& sink) {
  m_inFlight.clear();
  m_client.m_nMessageFailure = CPop3Client::kMessageOk;
  bool sending = true;
  for (;;) {
    while (sending && HasRoom()) {
      const std::optional<Request> next = source();
      if (!next) break;
      if (!Ask(*next)) return 0;
    }
    if (m_inFlight.empty()) return 1;
    Request done;
    Outcome outcome = Outcome::kOk;
    if (!Answer(&done, &outcome)) return 0;
    if (!sink(done, outcome)) sending = false;
  }
}

int CPop3Pipeline::Ask(const Request& request) {
  VX_ASSERT(HasRoom(), "a command asked of a full window");
  if (!Send(request)) return 0;
  m_inFlight.push_back(request);
  return 1;
}

int CPop3Pipeline::Answer(Request* request, Outcome* outcome) {
  VX_ASSERT(!m_inFlight.empty(), "an answer read with no command asked");
  if (!Read(m_inFlight.front(), outcome)) return 0;
  *request = m_inFlight.front();
  m_inFlight.pop_front();
  return 1;
}

bool CPop3Pipeline::Send(const Request& request) {
  if (!m_client.m_bLogin || !m_client.IsConnected()) {
    m_client.m_nMessageFailure = CPop3Client::kMessageLost;
    return false;
  }
  const char* format = request.kind == Kind::kTop    ? pop3::kCmdTop
                       : request.kind == Kind::kRetr ? pop3::kCmdRetr
                                                     : pop3::kCmdDele;
  const std::string line = FormatCommand(format, request.number);
  // A window of short lines never fills the send queue; a queue that takes only part of
  // a line would leave the session out of step, so it counts as lost.
  if (m_client.QueueSend(line.data(), static_cast<int>(line.size())) != static_cast<int>(line.size())) {
    m_client.m_nMessageFailure = CPop3Client::kMessageLost;
    return false;
  }
  return true;
}

bool CPop3Pipeline::Read(const Request& request, Outcome* outcome) {
  m_client.NotifyStatus(request.kind == Kind::kTop    ? res::kStatusTop
                        : request.kind == Kind::kRetr ? res::kStatusRetr
                                                      : res::kStatusDele);
  char reply[kReplyLineMax + 1];
  if (!m_client.WaitPop3Reply(reply, m_client.m_nCommandTimeout)) {
    if (m_client.m_nLastWait != ReplyResult::kReplied) {
      m_client.m_nMessageFailure = NoStatusFailure(m_client.m_nLastWait);
      m_client.m_bOutOfStep = true;  // later responses may still be on their way
      return false;
    }
    m_client.m_strLastReply = reply;
    *outcome = Outcome::kRefused;
    return true;
  }
  *outcome = Outcome::kOk;
  if (request.kind == Kind::kDele) return true;

  CPop3MessageReader::Limits limits = m_client.ResponseLimits();
  std::FILE* spool = nullptr;
  if (request.kind == Kind::kTop) {
    limits.header = m_nHeaderCapacity;
    limits.bodyText = 0;  // TOP n 0 sends no body
  } else {
    m_client.m_bRetrEnd = 0;
    limits.spoolBody = m_client.m_nSpoolBodyLimit;
    limits.bodyText = m_client.m_nBodyTextLimit;
    spool = m_client.m_spool.Begin();
    // Without a spool the response is still read through its end, to stay in step.
    if (!spool) {
      *outcome = Outcome::kNoSpool;
      m_client.m_nSpoolError = m_client.m_spool.LastError();
    }
  }
  m_client.m_reader.Begin(limits, spool);
  if (!m_client.ReadResponse()) {
    m_client.m_bOutOfStep = true;
    return false;
  }
  if (request.kind == Kind::kTop) {
    m_client.m_strHeader = m_client.m_reader.Header();
  } else {
    m_client.m_bRetrEnd = 1;
    if (m_client.m_reader.SpoolFailed()) {
      *outcome = Outcome::kNoSpool;
      m_client.m_nSpoolError = m_client.m_reader.SpoolError();
    }
  }
  m_client.m_nMessageFailure = CPop3Client::kMessageOk;
  return true;
}
