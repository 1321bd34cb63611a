// Fuzz target: ListUids over whatever a server sends after its "+OK" to UIDL.
// A scripted loopback peer logs the client in, answers UIDL with "+OK" and the input (in
// one or two writes), then closes; the client reads it through the real receive path.
//
// Input: byte 0 is the message count STAT gave, byte 1 where the bytes are split; the
// rest is sent.
//
// Checked: the listing ends (no hang); a listing taken is exactly what a plain reading of
// the bytes gives (lines up to LF, CR dropped, the line "." ends it, a leading dot
// unstuffed, each line "number uid" with numbers rising within the count), and a listing
// that such a reading accepts is never refused; without the end line the session reports
// the connection lost.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "net/mail_socket.h"
#include "pop3/pop3_client.h"
#include "pop3/pop3_pipeline.h"
#include "tests/peer/scripted_peer.h"
#include "toolkit/toolkit.h"

namespace {

void Require(bool condition, const char* what) {
  if (!condition) {
    std::fprintf(stderr, "fuzz_uid_listing: %s\n", what);
    std::abort();
  }
}

// What the bytes say when read plainly. ended: an end line came; ok: every line before it
// is a listing line in order. Lines too long for any listing line make `ok` false.
struct Reading {
  bool ended = false;
  bool ok = true;
  std::vector<ServerUid> uids;
};

Reading ReadPlainly(std::string_view bytes, int count) {
  Reading r;
  size_t at = 0;
  while (at < bytes.size()) {
    const size_t lf = bytes.find('\n', at);
    if (lf == std::string_view::npos) break;
    std::string_view line = bytes.substr(at, lf - at);
    at = lf + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line == ".") {
      r.ended = true;
      return r;
    }
    if (!line.empty() && line.front() == '.') line.remove_prefix(1);
    ServerUid uid;
    if (!r.ok || !ParseUidLine(line, &uid) || uid.number > count ||
        (!r.uids.empty() && uid.number <= r.uids.back().number)) {
      r.ok = false;
      continue;
    }
    r.uids.push_back(uid);
  }
  return r;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  CMailSocket::SetDefaultTimeouts(2, 1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2 || size > 8192) return 0;
  const int count = data[0];
  const std::string sent(reinterpret_cast<const char*>(data + 2), size - 2);
  const size_t split = sent.size() * data[1] / 256;
  // A line longer than the receive buffer is dropped in pieces; such input is only
  // checked for ending.
  bool longLine = false;
  for (size_t at = 0, lf; at <= sent.size(); at = lf + 1) {
    lf = sent.find('\n', at);
    if (lf == std::string::npos) lf = sent.size();
    longLine = longLine || lf - at >= 1000;
  }
  const Reading want = ReadPlainly(sent, count);

  {
    vtest::ScriptedPeer::Options options;
    options.stepTimeoutMs = 2000;
    vtest::ScriptedPeer peer(options);
    if (!peer.Listening()) return 0;
    peer.Send("+OK ready\r\n").ExpectLine("USER alice").Send("+OK\r\n").ExpectLine("PASS secret");
    peer.Send("+OK in\r\n").ExpectLine("UIDL").Send("+OK\r\n" + sent.substr(0, split));
    if (split < sent.size()) peer.Send(sent.substr(split));
    peer.Close();
    peer.Start();

    CPop3Client client;
    client.m_nLoginTimeout = 2;
    client.m_nCommandTimeout = 2;
    if (!client.Login(nullptr, ServerSettings{}, peer.HostWithPort().c_str(), "alice", "secret")) return 0;
    std::vector<ServerUid> got;
    bool refused = false;
    const uint64_t started = tk::GetTickCount64();
    const int listed = ListUids(client, count, &got, &refused);
    Require(tk::GetTickCount64() - started < 4000, "the listing outlived its time-out");
    Require(!refused, "a +OK listing reported as refused");
    if (listed) {
      Require(want.ended, "a listing taken without its end line");
      Require(longLine || (want.ok && got == want.uids), "the listing taken differs from the bytes");
    } else if (!longLine) {
      Require(!(want.ended && want.ok), "a well-formed listing was refused");
      if (!want.ended) Require(client.m_nMessageFailure == CPop3Client::kMessageLost, "a cut listing not reported lost");
    }
  }
  tk::MSG msg;
  while (tk::PeekMessage(&msg, 0, 0, 0, tk::PM_REMOVE)) tk::DispatchMessage(&msg);
  return 0;
}
