// The capabilities after the log-in, the UIDL listing and the command window against the
// scripted peer: commands sent ahead of their responses, responses that come in one piece,
// byte by byte or refused, a connection that ends in the middle of a window, and a walk
// that stops while responses are still in flight.
#include "pop3/pop3_pipeline.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "pop3/pop3_client.h"
#include "tests/peer/scripted_peer.h"

namespace {

using Kind = CPop3Pipeline::Kind;
using Outcome = CPop3Pipeline::Outcome;
using Request = CPop3Pipeline::Request;

// Returns the peer it was given, so a test can chain the rest of its script. The script must be
// complete before Session is built, since that constructor starts the peer.
vtest::ScriptedPeer& LoginScript(vtest::ScriptedPeer& peer) {
  return peer.Send("+OK ready\r\n").ExpectLine("USER alice").Send("+OK\r\n").ExpectLine("PASS secret").Send("+OK in\r\n");
}

// Sends the whole text at once, or one byte at a time.
void Respond(vtest::ScriptedPeer& peer, const std::string& text, bool slowly) {
  if (slowly) {
    peer.SendSlowly(text, 0);
  } else {
    peer.Send(text);
  }
}

// Starts the peer and logs in at once. The result is kept for the test to check, because gtest's
// ASSERT macros cannot be used in a constructor. Tests declare it after the peer, so the client is
// destroyed first.
class Session {
 public:
  explicit Session(vtest::ScriptedPeer& peer) {
    client.m_nLoginTimeout = 5;
    client.m_nCommandTimeout = 3;
    peer.Start();
    loggedIn = client.Login(nullptr, ServerSettings{}, peer.HostWithPort().c_str(), "alice", "secret");
  }
  CPop3Client client;
  int loggedIn = 0;
};

// Any kind other than kTop and kRetr comes out as DELE, so a new one must be added here.
const char* KindName(Kind kind) { return kind == Kind::kTop ? "TOP" : kind == Kind::kRetr ? "RETR" : "DELE"; }

TEST(UidLine, TakesNumberAndIdAndRefusesTheRest) {
  // The !~ row holds both ends of the accepted range, 0x21 and 0x7E; rows further down go just
  // outside it. 99999999999 does not fit a 32-bit int.
  const struct {
    const char* line;
    bool ok;
    ServerUid want;
  } cases[] = {
      {"1 whqtswO00WBw418f9t5JxYwZ", true, {1, "whqtswO00WBw418f9t5JxYwZ"}},
      {"20000 a", true, {20000, "a"}},
      {"3 !~", true, {3, "!~"}},
      {"1", false, {}},
      {"1 ", false, {}},
      {" 1 a", false, {}},
      {"x a", false, {}},
      {"0 a", false, {}},
      {"-1 a", false, {}},
      {"99999999999 a", false, {}},
      {"1 a b", false, {}},           // a blank inside the id
      {"1 a\tb", false, {}},          // a control character
      {"1 \xe3\x81\x82", false, {}},  // beyond 0x7E
      {"1 ", false, {}},
  };
  for (const auto& c : cases) {
    ServerUid got;
    EXPECT_EQ(ParseUidLine(c.line, &got), c.ok) << c.line;
    if (c.ok) {
      EXPECT_EQ(got, c.want) << c.line;
    }
  }
  ServerUid got;
  // The POP3 standard allows an id of at most 70 characters, so 70 passes and 71 does not.
  EXPECT_TRUE(ParseUidLine("1 " + std::string(70, 'u'), &got));
  EXPECT_FALSE(ParseUidLine("1 " + std::string(71, 'u'), &got));
}

TEST(Capabilities, AskedAfterTheLogInAndRead) {
  const struct {
    const char* name;
    std::string response;
    bool slowly;
    // In the order uidl, pipelining: "UIDL only" wants {true, false}. The first row has uidl in
    // lower case, so names must match in either case, and lines such as SASL are passed over.
    Pop3Extensions want;
  } cases[] = {
      {"both", "+OK\r\nTOP\r\nuidl\r\nPIPELINING\r\nSASL PLAIN\r\n.\r\n", false, {true, true}},
      {"byte by byte", "+OK\r\nUIDL\r\nPIPELINING\r\n.\r\n", true, {true, true}},
      {"UIDL only", "+OK\r\nUIDL\r\n.\r\n", false, {true, false}},
      {"refused", "-ERR unknown command\r\n", false, {false, false}},
  };
  for (const auto& c : cases) {
    vtest::ScriptedPeer peer;
    LoginScript(peer).ExpectLine("CAPA");
    Respond(peer, c.response, c.slowly);
    peer.ExpectLine("QUIT").Send("+OK\r\n");
    Session s(peer);
    ASSERT_EQ(s.loggedIn, 1) << c.name;
    // Also 1 after -ERR: a server that does not know CAPA still has a usable session, merely
    // without extensions.
    EXPECT_EQ(AskCapabilities(s.client), 1) << c.name;
    const Pop3Extensions got = ExtensionsOf(s.client.m_capabilities);
    EXPECT_EQ(got.uidl, c.want.uidl) << c.name;
    EXPECT_EQ(got.pipelining, c.want.pipelining) << c.name;
    EXPECT_EQ(s.client.Logout(), 1) << c.name << ": the session stayed in step";
    EXPECT_TRUE(peer.Finish()) << c.name << ": " << peer.FailureText();
  }
}

TEST(UidListing, ReadsTheListingOrSaysWhyNot) {
  const struct {
    const char* name;
    std::string response;
    bool slowly;
    // A result of 0 has two meanings that refused tells apart: the server said -ERR, or the
    // listing could not be used.
    int result;
    bool refused;
    // Entries read before a bad line stay in the vector and later ones are not added: with 1 aa,
    // broken, 3 cc the count is 1.
    size_t entries;
  } cases[] = {
      {"whole", "+OK\r\n1 aa\r\n2 bb\r\n3 cc\r\n.\r\n", false, 1, false, 3},
      {"byte by byte", "+OK\r\n1 aa\r\n2 bb\r\n3 cc\r\n.\r\n", true, 1, false, 3},
      {"empty mailbox", "+OK\r\n.\r\n", false, 1, false, 0},
      {"refused", "-ERR not now\r\n", false, 0, true, 0},
      {"a line that is no id", "+OK\r\n1 aa\r\nbroken\r\n3 cc\r\n.\r\n", false, 0, false, 1},
      {"numbers out of order", "+OK\r\n2 aa\r\n1 bb\r\n.\r\n", false, 0, false, 1},
      {"beyond the count", "+OK\r\n1 aa\r\n4 dd\r\n.\r\n", false, 0, false, 1},
  };
  for (const auto& c : cases) {
    vtest::ScriptedPeer peer;
    LoginScript(peer).ExpectLine("UIDL");
    Respond(peer, c.response, c.slowly);
    peer.ExpectLine("QUIT").Send("+OK\r\n");
    Session s(peer);
    ASSERT_EQ(s.loggedIn, 1) << c.name;
    std::vector<ServerUid> uids;
    bool refused = false;
    // 3 is the highest message number the listing may name, so 4 dd fails. A listing with fewer
    // entries passes, even an empty one.
    EXPECT_EQ(ListUids(s.client, 3, &uids, &refused), c.result) << c.name;
    EXPECT_EQ(refused, c.refused) << c.name;
    EXPECT_EQ(uids.size(), c.entries) << c.name;
    // A malformed listing is still read through its end: QUIT's reply is the next line.
    EXPECT_EQ(s.client.Logout(), 1) << c.name;
    EXPECT_TRUE(peer.Finish()) << c.name << ": " << peer.FailureText();
  }
  // A listing cut off by the server ends as a lost session.
  vtest::ScriptedPeer peer;
  LoginScript(peer).ExpectLine("UIDL").Send("+OK\r\n1 aa\r\n2 b").Close();
  Session s(peer);
  std::vector<ServerUid> uids;
  bool refused = false;
  EXPECT_EQ(ListUids(s.client, 3, &uids, &refused), 0);
  // Not a refusal: the caller must be able to tell a server that says no from a connection that is
  // gone.
  EXPECT_FALSE(refused);
  EXPECT_EQ(s.client.m_nMessageFailure, CPop3Client::kMessageLost);
}

std::string Message(char tag) { return std::string("Subject: ") + tag + "\r\n\r\nbody " + tag + "\r\n"; }
std::string Ok(char tag) { return "+OK\r\n" + Message(tag) + ".\r\n"; }

TEST(CommandWindow, SendsAheadAndReadsEveryResponseInOrder) {
  const struct {
    const char* name;
    // Every row has 4, more than its three requests, so all its commands can go out before the
    // first response.
    int depth;
    std::vector<Request> requests;
    std::string response;  // every response, as the server sends them after all commands
    bool slowly;
    int result;
    std::vector<std::string> events;  // what the sink saw
    // Describes the session, not a single request: the row with a refused message still ends in
    // kMessageOk with result 1, and the refusal shows only in its event.
    int failure;
    // Commands sent whose response did not come whole. In the last row RETR 2 broke off and RETR 3
    // got nothing, so 2 remain and the sink hears of neither.
    size_t unanswered;
  } cases[] = {
      {"three messages",
       4,
       {{Kind::kRetr, 1}, {Kind::kRetr, 2}, {Kind::kRetr, 3}},
       Ok('a') + Ok('b') + Ok('c'),
       false,
       1,
       {"RETR 1 ok body a\r\n", "RETR 2 ok body b\r\n", "RETR 3 ok body c\r\n"},
       CPop3Client::kMessageOk,
       0},
      {"byte by byte",
       4,
       {{Kind::kTop, 1}, {Kind::kRetr, 1}, {Kind::kDele, 2}},
       "+OK\r\nSubject: a\r\n\r\n.\r\n" + Ok('a') + "+OK deleted\r\n",
       true,
       1,
       {"TOP 1 ok Subject: a\r\n\r\n", "RETR 1 ok body a\r\n", "DELE 2 ok "},
       CPop3Client::kMessageOk,
       0},
      {"one refused among them",
       4,
       {{Kind::kRetr, 1}, {Kind::kRetr, 2}, {Kind::kRetr, 3}},
       Ok('a') + "-ERR Message 2 expunged\r\n" + Ok('c'),
       false,
       1,
       {"RETR 1 ok body a\r\n", "RETR 2 refused ", "RETR 3 ok body c\r\n"},
       CPop3Client::kMessageOk,
       0},
      {"connection ends in the second response",
       4,
       {{Kind::kRetr, 1}, {Kind::kRetr, 2}, {Kind::kRetr, 3}},
       Ok('a') + "+OK\r\nSubject: b\r\n\r\nhalf",
       false,
       0,
       {"RETR 1 ok body a\r\n"},
       CPop3Client::kMessageLost,
       2},
  };
  for (const auto& c : cases) {
    // The exact bytes the client must send for these requests. TOP carries a body line count of 0,
    // so {kTop, 1} becomes TOP 1 0.
    std::string commands;
    for (const Request& r : c.requests)
      commands += std::string(KindName(r.kind)) + " " + std::to_string(r.number) + (r.kind == Kind::kTop ? " 0" : "") + "\r\n";
    vtest::ScriptedPeer peer;
    // Every command arrives before the server says anything: they went ahead.
    LoginScript(peer).ExpectBytes(commands);
    Respond(peer, c.response, c.slowly);
    // The expected result also decides how the script ends: with a QUIT if the session survives,
    // otherwise with the server closing right after the partial response.
    if (c.result) {
      peer.ExpectLine("QUIT").Send("+OK\r\n");
    } else {
      peer.Close();
    }
    Session s(peer);
    ASSERT_EQ(s.loggedIn, 1) << c.name;
    CPop3Pipeline window(s.client, c.depth);
    size_t next = 0;
    std::vector<std::string> events;
    // Run asks the first callback for requests until it gives nullopt, and reports each response
    // it has read through to the second, whose return value says whether to go on.
    const int result = window.Run(
        [&]() -> std::optional<Request> {
          if (next == c.requests.size()) return std::nullopt;
          return c.requests[next++];
        },
        [&](const Request& r, Outcome outcome) {
          std::string text = std::string(KindName(r.kind)) + " " + std::to_string(r.number) + " " +
                             (outcome == Outcome::kOk ? "ok " : "refused ");
          // Must be read inside the callback: the client has one reader for all responses, and the
          // next message replaces its text.
          if (outcome == Outcome::kOk && r.kind == Kind::kRetr) text += s.client.m_reader.BodyText();
          if (outcome == Outcome::kOk && r.kind == Kind::kTop) text += s.client.m_strHeader;
          events.push_back(text);
          return true;
        });
    EXPECT_EQ(result, c.result) << c.name;
    EXPECT_EQ(events, c.events) << c.name;
    EXPECT_EQ(s.client.m_nMessageFailure, c.failure) << c.name;
    EXPECT_EQ(window.Unanswered().size(), c.unanswered) << c.name;
    if (c.result) {
      EXPECT_EQ(s.client.Logout(), 1) << c.name;
    }
    EXPECT_TRUE(peer.Finish()) << c.name << ": " << peer.FailureText();
  }
}

// A stop while responses are in flight sends nothing more but still reads what was asked
// for, so QUIT's reply is read as QUIT's.
TEST(CommandWindow, StopSendsNothingMoreAndDrainsTheWindow) {
  vtest::ScriptedPeer peer;
  // The peer waits for both commands before it answers, so a window that sent only one would leave
  // both sides waiting until a time-out.
  LoginScript(peer).ExpectBytes("RETR 1\r\nRETR 2\r\n").Send(Ok('a') + Ok('b')).ExpectLine("QUIT").Send("+OK\r\n");
  Session s(peer);
  ASSERT_EQ(s.loggedIn, 1);
  CPop3Pipeline window(s.client, 2);
  int next = 0;
  std::vector<int> seen;
  const int result = window.Run(
      [&]() -> std::optional<Request> {
        // More requests are available after the first two, so going on after the stop would send
        // RETR 3 where the script expects QUIT.
        if (next == 4) return std::nullopt;
        return Request{Kind::kRetr, ++next};
      },
      [&](const Request& r, Outcome) {
        seen.push_back(r.number);
        return false;  // stop after the first
      });
  EXPECT_EQ(result, 1);
  // Message 2 was already asked for when the callback returned false, so it is still read and
  // reported. Such a stop is no failure, hence the result of 1.
  EXPECT_EQ(seen, (std::vector<int>{1, 2}));
  EXPECT_EQ(s.client.Logout(), 1);
  EXPECT_TRUE(peer.Finish()) << peer.FailureText();
}

// One deep: each command waits for the response to the one before (a server that reads a
// command only after answering the last one is served).
TEST(CommandWindow, OneDeepGoesCommandByCommand) {
  vtest::ScriptedPeer peer;
  LoginScript(peer).ExpectLine("RETR 1").Send(Ok('a')).ExpectLine("DELE 1").Send("+OK\r\n").ExpectLine("QUIT").Send("+OK\r\n");
  Session s(peer);
  ASSERT_EQ(s.loggedIn, 1);
  CPop3Pipeline window(s.client, 1);
  std::vector<Request> requests = {{Kind::kRetr, 1}, {Kind::kDele, 1}};
  size_t next = 0;
  // Grows only in the second callback, while next grows in the first. They match at 0, 1 and 2
  // whenever the first is called; a deeper window would ask again with 0 responses against a next
  // of 1.
  int responses = 0;
  EXPECT_EQ(window.Run(
                [&]() -> std::optional<Request> {
                  // Nothing is asked before the response to the last command came.
                  EXPECT_EQ(static_cast<size_t>(responses), next);
                  if (next == requests.size()) return std::nullopt;
                  return requests[next++];
                },
                [&](const Request&, Outcome outcome) {
                  EXPECT_EQ(outcome, Outcome::kOk);
                  ++responses;
                  return true;
                }),
            1);
  EXPECT_EQ(responses, 2);
  EXPECT_EQ(s.client.Logout(), 1);
  EXPECT_TRUE(peer.Finish()) << peer.FailureText();
}

}  // namespace
