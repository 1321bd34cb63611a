// Fuzz target: ReadLine and the reply wait, under the POP3 and the SMTP end-of-reply rule,
// over whatever a server sends.
// A scripted loopback peer plays the input as the server's bytes, in up to three writes
// with pauses between them, then closes (or resets); a CMailSocket connected to it reads
// through the real receive path with time-outs of 0 or 1 s until the stream is used up.
//
// Input: byte 0 holds the flags below, bytes 1-2 the places where the bytes are split,
// bytes 3-5 the program of reads (eight 3-bit operations, repeated); the rest is sent.
//
// Checked on every read: results and buffers as documented (a reply of at most 4,096
// characters and a NUL in a buffer of exactly 4,097 bytes, lines without CR, a LF only at
// the end, a reply line only with kReplied and one that the rule accepts, an empty buffer
// otherwise), replies taken from the stream in order. With ReadLine alone and an orderly
// close, the lines read are exactly the bytes sent without their CRs, nothing lost or
// doubled wherever the writes fell. A second connection may be served meanwhile (its
// events then run inside the waits), the socket may be destroyed with bytes unread, and a
// stop request may come while the server stays silent (no wait may then run its course).
// After every run: no slot, window or message left, and the queue still delivers to a new
// window.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <string>

#include "net/mail_socket.h"
#include "pop3/pop3_protocol.h"
#include "smtp/smtp_protocol.h"
#include "tests/peer/scripted_peer.h"
#include "toolkit/toolkit.h"

namespace {

enum Flags : uint8_t {
  kLinesOnly = 0x01,  // ReadLine alone, checked byte for byte
  kReset = 0x02,      // the peer ends with a reset instead of an orderly close
  kPause = 0x04,      // 1 ms between the writes (else none)
  kThreeWrites = 0x08,
  kNeighbour = 0x10,  // a second connection's server sends and closes meanwhile, unread
  kEarlyEnd = 0x20,   // the socket is destroyed after a few reads, with bytes still to come
  kQuit = 0x40,       // a quit is posted once connected; the server then stays silent
};

// How a server's script ends.
enum class End { kClose, kReset, kSilent };

enum class Op { kPop3Wait, kPop3Now, kSmtpWait, kSmtpNow, kLine, kShortLine, kLineNow };
constexpr Op kWaiterOps[8] = {Op::kPop3Wait, Op::kPop3Now, Op::kSmtpWait, Op::kSmtpWait,
                              Op::kSmtpNow, Op::kLine, Op::kShortLine, Op::kLineNow};
// ReadLine's maxChars and time-out in the lines-only program.
struct LineRead {
  int maxChars;
  int timeoutSeconds;
};
constexpr LineRead kLineReads[8] = {{1, 0}, {1, 1}, {2, 1}, {7, 0},
                                    {7, 1}, {kReplyLineMax, 1}, {kReplyLineMax, 0}, {300, 1}};

void Require(bool condition, const char* what) {
  if (!condition) {
    std::fprintf(stderr, "fuzz_reply_waiters: %s\n", what);
    std::abort();
  }
}

std::string WithoutCRs(const uint8_t* data, size_t size) {
  std::string text;
  text.reserve(size);
  for (size_t i = 0; i < size; ++i) {
    if (data[i] != '\r') text.push_back(static_cast<char>(data[i]));
  }
  return text;
}

// Where a read's text must lie in the stream without CRs: exactly at `*position` for the
// lines-only program, else at or after it (the waiters drop lines unseen).
void Advance(const std::string& stream, size_t* position, const char* text, size_t length, bool exact) {
  if (exact) {
    Require(stream.compare(*position, length, text, length) == 0, "a line is not the next bytes sent");
    *position += length;
    return;
  }
  const size_t at = stream.find(std::string(text, length), *position);
  Require(at != std::string::npos, "a reply is not in the stream after the previous one");
  *position = at + length;
}

// One ReadLine into a buffer of exactly maxChars + 2 bytes; checks the line's form and
// where it came from.
void CheckedReadLine(CMailSocket& socket, int maxChars, int timeoutSeconds, const std::string& stream,
                     size_t* position, bool exact) {
  const size_t room = static_cast<size_t>(maxChars) + 2;
  const std::unique_ptr<char[]> line(new char[room]);
  const int length = socket.ReadLine(line.get(), maxChars, timeoutSeconds);
  Require(length >= 0 && length <= maxChars, "ReadLine returned more than maxChars");
  const bool ended = line[static_cast<size_t>(length)] == '\n';
  Require(line[static_cast<size_t>(length) + (ended ? 1 : 0)] == '\0', "ReadLine left no NUL after the line");
  Require(std::memchr(line.get(), '\r', static_cast<size_t>(length)) == nullptr, "a CR in a line");
  Require(std::memchr(line.get(), '\n', static_cast<size_t>(length)) == nullptr, "a LF inside a line");
  Advance(stream, position, line.get(), static_cast<size_t>(length) + (ended ? 1 : 0), exact);
}

// One reply wait into a reply buffer of exactly kReplyLineMax + 1 bytes.
void CheckedWait(CMailSocket& socket, Op op, const std::string& stream, size_t* position) {
  const std::unique_ptr<char[]> reply(new char[kReplyLineMax + 1]);
  std::memset(reply.get(), 0x5A, kReplyLineMax + 1);
  const bool pop3 = op == Op::kPop3Wait || op == Op::kPop3Now;
  const bool now = op == Op::kPop3Now || op == Op::kSmtpNow;
  const EndOfReply rule = pop3 ? pop3::IsStatusLine : smtp::IsReplyEnd;
  const ReplyResult result = socket.WaitReply(rule, reply.get(), now ? 0 : 1);
  const void* nul = std::memchr(reply.get(), '\0', kReplyLineMax + 1);
  Require(nul != nullptr, "the reply has no NUL within its buffer");
  const size_t length = static_cast<size_t>(static_cast<const char*>(nul) - reply.get());
  Require(std::memchr(reply.get(), '\r', length) == nullptr, "a CR in a reply");
  Require(std::memchr(reply.get(), '\n', length) == nullptr, "a LF in a reply");

  if (result != ReplyResult::kReplied) {
    Require(length == 0, "a reply line with a wait that got none");
    Require(result != ReplyResult::kLost || socket.InputEnded(), "lost, with the stream still open");
    return;
  }
  Require(length > 0, "an empty reply");
  Require(rule(reply.get(), static_cast<int>(length)), "a reply line that the rule refuses");
  Advance(stream, position, reply.get(), length, false);
}

// The server's script: the writes given, with pauses between them, then the end.
void Script(vtest::ScriptedPeer& peer, std::initializer_list<std::string> writes, int pauseMs, End end) {
  bool first = true;
  for (const std::string& bytes : writes) {
    if (bytes.empty()) continue;
    if (!first && pauseMs > 0) peer.Delay(pauseMs);
    peer.Send(bytes);
    first = false;
  }
  if (end == End::kReset) {
    peer.Reset();
  } else if (end == End::kClose) {
    peer.Close();
  } else {
    peer.Silent();
  }
  peer.Start();
}

// Takes every message still queued (events of sockets now closed) and checks that the
// queue empties: nothing keeps posting once the connection is gone.
void DrainQueue() {
  tk::MSG msg;
  int taken = 0;
  while (tk::PeekMessage(&msg, 0, 0, 0, tk::PM_REMOVE)) {
    tk::DispatchMessage(&msg);
    Require(++taken < 1000, "messages keep coming after the connection closed");
  }
}

// A window that counts the probe messages it is given.
class ProbeWindow : public tk::CWnd {
 public:
  static constexpr tk::UINT kProbe = tk::WM_USER + 7;
  int m_nProbes = 0;
  tk::LRESULT WindowProc(tk::UINT message, tk::WPARAM wParam, tk::LPARAM lParam) override {
    if (message == kProbe) {
      ++m_nProbes;
      return 0;
    }
    return tk::CWnd::WindowProc(message, wParam, lParam);
  }
};

void CheckNothingLeft(std::initializer_list<tk::HWND> windows) {
  for (int slot = 0; slot < kSocketSlots; ++slot) {
    Require(CMailSocket::SlotOwner(slot) == nullptr, "a connection slot is still taken");
  }
  for (tk::HWND window : windows) {
    Require(window == 0 || tk::CWnd::FromHandle(window) == nullptr, "a notification window outlived its socket");
  }
  Require(!tk::QuitPosted(), "a quit was posted");
  // The queue still carries a posted message to a new window, and only that one.
  ProbeWindow probe;
  Require(probe.CreateEx("", nullptr, tk::RECT{0, 0, 1, 1}), "no new window can be made");
  Require(probe.PostMessage(ProbeWindow::kProbe), "a message cannot be posted");
  DrainQueue();
  Require(probe.m_nProbes == 1, "a posted message was not delivered exactly once");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Short connect and drain time-outs: the peer is on loopback and the client sends nothing.
  CMailSocket::SetDefaultTimeouts(2, 1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 6) return 0;
  const uint8_t flags = data[0];
  const uint32_t program = data[3] | (data[4] << 8) | (static_cast<uint32_t>(data[5]) << 16);
  const uint8_t* bytes = data + 6;
  const size_t count = size - 6;
  const std::string sent(reinterpret_cast<const char*>(bytes), count);
  const std::string stream = WithoutCRs(bytes, count);
  const bool linesOnly = (flags & kLinesOnly) != 0;
  const bool reset = (flags & kReset) != 0;
  const bool quit = (flags & kQuit) != 0;

  // The writes: [0, first), [first, second), [second, count).
  size_t first = count * data[1] / 256;
  size_t second = (flags & kThreeWrites) ? first + (count - first) * data[2] / 256 : count;
  const int pause = (flags & kPause) ? 1 : 0;

  const size_t readLimit = (flags & kEarlyEnd) ? data[2] % 16 : SIZE_MAX;

  tk::HWND window = 0;
  tk::HWND neighbourWindow = 0;
  {
    vtest::ScriptedPeer::Options options;
    options.stepTimeoutMs = 2000;
    vtest::ScriptedPeer peer(options);
    vtest::ScriptedPeer neighbourPeer(options);
    if (!peer.Listening() || !neighbourPeer.Listening()) {
      static bool told = false;
      if (!told) std::fprintf(stderr, "fuzz_reply_waiters: no loopback listener; inputs skipped\n");
      told = true;
      return 0;
    }
    const End end = quit ? End::kSilent : reset ? End::kReset : End::kClose;
    Script(peer, {sent.substr(0, first), sent.substr(first, second - first), sent.substr(second)}, pause, end);

    // The neighbour is served the first bytes of the input; only its events read them.
    CMailSocket neighbour;
    const std::string neighbourSent = sent.substr(0, 64);
    if (flags & kNeighbour) {
      Script(neighbourPeer, {"", neighbourSent}, 0, reset ? End::kReset : End::kClose);
      // A server that resets at once may be gone before the connection is confirmed.
      if (neighbour.Connect("127.0.0.1", neighbourPeer.Port())) {
        neighbourWindow = neighbour.m_pNotifyWnd->GetSafeHwnd();
      } else {
        Require(reset && neighbour.m_nLastError == kConnectRefused, "the neighbour could not connect");
      }
    }

    CMailSocket socket;
    Require(socket.m_nSlot >= 0, "no connection slot for a fresh socket");
    if (!socket.Connect("127.0.0.1", peer.Port())) {
      Require(socket.m_nLastError != kConnectNoSlot && socket.m_nLastError != kConnectAsyncSelect,
              "Connect failed inside the toolkit");
      return 0;
    }
    window = socket.m_pNotifyWnd ? socket.m_pNotifyWnd->GetSafeHwnd() : 0;
    // A stop request: every wait must end at once, with the server still connected and
    // silent, taking only what has come.
    if (quit) tk::PostQuitMessage(0);
    bool quitIdle = false;

    size_t position = 0;
    // The peer has sent everything and closed within milliseconds; far longer is a hang.
    const uint64_t deadline = tk::GetTickCount64() + 8000;
    size_t reads = 0;
    for (unsigned k = 0; !(socket.InputEnded() && socket.m_nRecvLen == 0) && reads < readLimit && !quitIdle;
         ++k, ++reads) {
      Require(tk::GetTickCount64() < deadline, "the reads never used up the stream");
      const unsigned code = (program >> (3 * (k % 8))) & 7;
      const int heldBefore = socket.m_nRecvLen;
      const uint64_t started = tk::GetTickCount64();
      if (linesOnly) {
        const LineRead read = kLineReads[code];
        CheckedReadLine(socket, read.maxChars, read.timeoutSeconds, stream, &position, !reset);
      } else {
        const Op op = kWaiterOps[code];
        if (op == Op::kLine || op == Op::kShortLine || op == Op::kLineNow) {
          CheckedReadLine(socket, op == Op::kShortLine ? 3 : kReplyLineMax, op == Op::kLineNow ? 0 : 1,
                          stream, &position, false);
        } else {
          CheckedWait(socket, op, stream, &position);
        }
      }
      // Each read's own time-out is 1 s at most; with a quit posted none may run out.
      if (quit) Require(tk::GetTickCount64() - started < 1000, "a read waited although a quit was posted");
      // Nothing was held and nothing came: let the socket's events in before reading again
      // (with a quit posted: the reading is over).
      if (heldBefore == 0 && socket.m_nRecvLen == 0) {
        quitIdle = quit;
        socket.PumpWait(1);
      }
    }
    if (linesOnly && !reset && !quit && reads < readLimit) {
      Require(position == stream.size(), "bytes sent were never read");
    }
    // What the neighbour's events took in is the start of what its server sent.
    Require(neighbour.m_nRecvLen >= 0 && static_cast<size_t>(neighbour.m_nRecvLen) <= neighbourSent.size() &&
                neighbourSent.compare(0, static_cast<size_t>(neighbour.m_nRecvLen), neighbour.m_pRecvBuf,
                                      static_cast<size_t>(neighbour.m_nRecvLen)) == 0,
            "the neighbour received bytes its server did not send");
  }
  // The outermost loop takes the quit (and what was queued before it).
  if (tk::QuitPosted()) {
    tk::MSG msg;
    while (tk::GetMessage(&msg, 0, 0, 0)) tk::DispatchMessage(&msg);
  }
  DrainQueue();
  CheckNothingLeft({window, neighbourWindow});
  return 0;
}
