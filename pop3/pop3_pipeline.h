// What a walk uses of a server that offers more than the base commands: the capabilities
// it lists (CAPA, RFC 2449), the unique id of every message (UIDL, RFC 1939), and a
// command window that sends TOP, RETR and DELE ahead of their responses (PIPELINING) and
// reads the responses in order through the client's one message reader.
//
// Results: 1/0. On 0 the session is out of step or gone (a lost connection, no reply in
// time, a stop): m_nMessageFailure of the client says why and nothing more should be
// asked of it but QUIT. A -ERR to one command is that command's outcome, never a failure
// of the window.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

class CPop3Client;

// The capabilities a walk can make use of.
struct Pop3Extensions {
  bool uidl = false;
  bool pipelining = false;
};
Pop3Extensions ExtensionsOf(const std::vector<std::string>& capabilities);

// Asks CAPA when the log-in did not (a session without TLS), filling the client's
// m_capabilities; a server that refuses CAPA lists nothing. 0: the session failed.
int AskCapabilities(CPop3Client& client);

// One line of a UIDL listing: "number uid", the uid 1 to 70 characters 0x21..0x7E.
struct ServerUid {
  int number = 0;
  std::string uid;
  bool operator==(const ServerUid&) const = default;
};
bool ParseUidLine(std::string_view line, ServerUid* out);

// UIDL for every message. 1: *out holds the listing in the server's order. 0 with
// *refused true: the server answered -ERR (the session is still in step); 0 otherwise:
// the session failed, or the listing was malformed (a line that is no "number uid",
// numbers out of order, or more than `count` of them).
int ListUids(CPop3Client& client, int count, std::vector<ServerUid>* out, bool* refused);

class CPop3Pipeline {
 public:
  enum class Kind { kTop, kRetr, kDele };
  struct Request {
    Kind kind = Kind::kTop;
    int number = 0;
  };
  // What one response said. kOk: for TOP the client's m_strHeader and m_reader hold the
  // header; for RETR m_reader and m_spool hold the message, whole. kRefused: -ERR
  // (m_strLastReply holds it). kNoSpool: RETR's message did not fit its spool.
  enum class Outcome { kOk, kRefused, kNoSpool };

  // Gives the next command to send, or none for now; asked whenever the window has room.
  using Source = std::function<std::optional<Request>()>;
  // Takes each response in the order the commands went. False: send nothing more; the
  // responses already asked for are still read and handed over, so the session stays in
  // step.
  using Sink = std::function<bool(const Request&, Outcome)>;

  // depth 1 sends each command after the response to the one before.
  CPop3Pipeline(CPop3Client& client, int depth);

  // Runs until the source has nothing more and every response is in. 1: so. 0: the
  // session failed mid-window; Unanswered() lists the commands sent whose responses did
  // not come (the first of them the one that failed).
  int Run(const Source& source, const Sink& sink);
  const std::deque<Request>& Unanswered() const { return m_inFlight; }

  // The same one step at a time, for a caller that decides between responses: Ask sends
  // a command (the window must have room), Answer reads the response to the oldest one
  // asked. 0: the session failed (Unanswered() lists what is still out, the failed one
  // first).
  bool HasRoom() const { return m_inFlight.size() < static_cast<size_t>(m_nDepth); }
  size_t InFlight() const { return m_inFlight.size(); }
  int Ask(const Request& request);
  int Answer(Request* request, Outcome* outcome);

  // The header capacity of a TOP (the record's header field).
  size_t m_nHeaderCapacity = 32767;

 private:
  bool Send(const Request& request);
  // Reads the response to `request`; false when the session failed.
  bool Read(const Request& request, Outcome* outcome);

  CPop3Client& m_client;
  int m_nDepth;
  std::deque<Request> m_inFlight;
};
