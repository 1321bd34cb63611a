// CPop3Client against the scripted loopback peer: the exact bytes sent, the log-in
// failures, the STAT forms, TOP and RETR responses cut at every chunk boundary, and a
// server that goes away in the middle of a message.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "pop3/pop3_client.h"
#include "res/vordex_texts.h"
#include "tests/peer/scripted_peer.h"
#include "tests/pop3/fake_settings.h"

namespace {

constexpr char kLoggedIn[] = "+OK Logged in.\r\n";

// An owner window that records what the client reports.
class Recorder : public tk::CWnd {
 public:
  explicit Recorder(CPop3Client* client) : m_client(client) { CreateEx(nullptr); }
  tk::LRESULT WindowProc(tk::UINT message, tk::WPARAM wParam, tk::LPARAM lParam) override {
    if (message == tk::WM_COMMAND && wParam == CPop3Client::kStatusCommand) statuses.push_back(m_client->m_strStatus);
    if (message == tk::WM_COMMAND && wParam == CPop3Client::kTextCommand) ++texts;
    return tk::CWnd::WindowProc(message, wParam, lParam);
  }
  std::vector<std::string> statuses;
  int texts = 0;

 private:
  CPop3Client* m_client;
};

// The greeting and the USER/PASS exchange of a successful log-in.
vtest::ScriptedPeer& LoginScript(vtest::ScriptedPeer& peer) {
  return peer.Send("+OK ready\r\n").ExpectLine("USER alice").Send("+OK\r\n").ExpectLine("PASS secret").Send(kLoggedIn);
}

struct Retrieval {
  std::string text;
  std::vector<int> chunks;  // the positive lengths, in order
  bool ended = false;       // m_bRetrEnd after the last call
  int afterEnd = -1;        // what one more RetrNext gave
};

// Runs a whole retrieval as the incoming phase does, into a buffer of exactly `capacity`
// bytes (so an overrun shows under the address sanitizer).
Retrieval RetrieveAll(CPop3Client& client, int n, int capacity) {
  Retrieval r;
  std::vector<char> buffer(static_cast<size_t>(capacity));
  int got = client.Retr(n, buffer.data(), capacity);
  while (got > 0) {
    EXPECT_EQ(std::strlen(buffer.data()), static_cast<size_t>(got));
    r.text.append(buffer.data(), static_cast<size_t>(got));
    r.chunks.push_back(got);
    if (client.m_bRetrEnd) break;
    got = client.RetrNext(buffer.data(), capacity);
  }
  r.ended = client.m_bRetrEnd != 0;
  if (r.ended) r.afterEnd = client.RetrNext(buffer.data(), capacity);
  return r;
}

class Pop3ClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_fakeSettings = FakeSettings{};
    client.m_nLoginTimeout = 5;
    client.m_nCommandTimeout = 5;
  }
  void TearDown() override { EXPECT_EQ(g_fakeSettings.begun, 0) << "settings bracket left open"; }

  int LogIn(vtest::ScriptedPeer& peer, tk::CWnd* owner = nullptr) {
    peer.Start();
    return client.Login(owner, peer.HostWithPort().c_str(), "alice", "secret");
  }

  CPop3Client client;
};

TEST_F(Pop3ClientTest, LoginSendsUserAndPassAndReportsEachStep) {
  vtest::ScriptedPeer peer;
  LoginScript(peer).ExpectLine("QUIT").Send("+OK bye\r\n");
  Recorder owner(&client);
  ASSERT_EQ(LogIn(peer, &owner), 1);
  EXPECT_EQ(client.m_bLogin, 1);
  EXPECT_EQ(client.m_strText, "+OK Logged in.");
  client.Logout();
  ASSERT_TRUE(peer.Finish()) << peer.FailureText();
  EXPECT_EQ(peer.Received(), "USER alice\r\nPASS secret\r\nQUIT\r\n");
  const std::vector<std::string> want = {res::kStatusConnecting, res::kStatusConnected,
                                         res::kStatusUserOk, res::kStatusLoggedIn,
                                         res::kStatusDisconnected};
  EXPECT_EQ(owner.statuses, want);
  EXPECT_EQ(client.m_pOwner, nullptr);
  EXPECT_FALSE(client.IsConnected());
}

TEST_F(Pop3ClientTest, LoginRefusedAtEachStepClosesWithoutQuit) {
  const struct {
    const char* name;
    std::function<void(vtest::ScriptedPeer&)> script;
    std::string sent;
  } cases[] = {
      {"greeting -ERR", [](auto& p) { p.Send("-ERR busy\r\n"); }, ""},
      {"USER -ERR", [](auto& p) { p.Send("+OK\r\n").ExpectLine("USER alice").Send("-ERR who\r\n"); },
       "USER alice\r\n"},
      {"PASS -ERR", [](auto& p) {
         p.Send("+OK\r\n").ExpectLine("USER alice").Send("+OK\r\n").ExpectLine("PASS secret").Send("-ERR no\r\n");
       },
       "USER alice\r\nPASS secret\r\n"},
  };
  for (const auto& c : cases) {
    CPop3Client fresh;
    fresh.m_nLoginTimeout = 5;
    vtest::ScriptedPeer peer;
    c.script(peer);
    peer.ExpectClientClose();
    peer.Start();
    EXPECT_EQ(fresh.Login(nullptr, peer.HostWithPort().c_str(), "alice", "secret"), 0) << c.name;
    EXPECT_EQ(fresh.m_nLoginFailure, CPop3Client::kLoginRefused) << c.name;
    EXPECT_FALSE(fresh.IsConnected()) << c.name;
    EXPECT_TRUE(peer.Finish()) << c.name << ": " << peer.FailureText();
    EXPECT_EQ(peer.Received(), c.sent) << c.name;
  }
}

TEST_F(Pop3ClientTest, LineBreakInUserOrPasswordIsRefusedBeforeConnecting) {
  const struct {
    const char* user;
    const char* password;
  } cases[] = {{"alice\r\nDELE 1", "secret"}, {"alice", "secret\nDELE 1"}, {"al\rice", "x"}};
  for (const auto& c : cases) {
    // Nothing listens on port 1: had the client tried to connect, it would fail as
    // unreachable instead.
    Recorder owner(&client);
    EXPECT_EQ(client.Login(&owner, "127.0.0.1:1", c.user, c.password), 0);
    EXPECT_EQ(client.m_nLoginFailure, CPop3Client::kLoginBadAccount);
    EXPECT_EQ(owner.statuses, std::vector<std::string>{res::kStatusBadAccount});
  }
}

TEST_F(Pop3ClientTest, ServerComesFromTheSettingsWhenNotGiven) {
  vtest::ScriptedPeer peer;
  LoginScript(peer);
  peer.Start();
  g_fakeSettings.popHost = peer.HostWithPort();
  EXPECT_EQ(client.Login(nullptr, "", "alice", "secret"), 1);
  EXPECT_TRUE(peer.Finish()) << peer.FailureText();
}

TEST_F(Pop3ClientTest, NoHostNoSettingsOrNoServerFailWithTheirReason) {
  Recorder owner(&client);
  g_fakeSettings.popHost = "";
  EXPECT_EQ(client.Login(&owner, nullptr, "alice", "secret"), 0);
  EXPECT_EQ(client.m_nLoginFailure, CPop3Client::kLoginNoHost);
  EXPECT_TRUE(owner.statuses.empty());

  g_fakeSettings.readOk = false;
  EXPECT_EQ(client.Login(&owner, "127.0.0.1:1", "alice", "secret"), 0);
  EXPECT_EQ(client.m_nLoginFailure, CPop3Client::kLoginNoSettings);

  g_fakeSettings = FakeSettings{};
  g_fakeSettings.beginOk = false;
  EXPECT_EQ(client.Login(&owner, "127.0.0.1:1", "alice", "secret"), 0);
  EXPECT_EQ(client.m_nLoginFailure, CPop3Client::kLoginNoSettings);

  // A port that nothing listens on: take a free one and let it go.
  g_fakeSettings = FakeSettings{};
  std::string host = "127.0.0.1:" + std::to_string(vtest::FreeLoopbackPort());
  EXPECT_EQ(client.Login(&owner, host.c_str(), "alice", "secret"), 0);
  EXPECT_EQ(client.m_nLoginFailure, CPop3Client::kLoginUnreachable);
}

TEST_F(Pop3ClientTest, StatForms) {
  const struct {
    const char* reply;
    int count;
    int size;      // what the caller's variable holds afterwards (it starts at 77)
    int statSize;  // m_nStatSize
  } cases[] = {
      {"+OK 3 5120\r\n", 3, 5120, 5120}, {"+OK 0 0\r\n", 0, 0, 0},   {"+OK 4\r\n", 4, 77, -1},
      {"+OK\r\n", 0, 77, -1},            {"-ERR later\r\n", 0, 77, -1}, {"+OK -2 10\r\n", 0, 10, 10},
  };
  for (const auto& c : cases) {
    CPop3Client fresh;
    fresh.m_nCommandTimeout = 5;
    vtest::ScriptedPeer peer;
    LoginScript(peer).ExpectLine("STAT").Send(c.reply);
    peer.Start();
    ASSERT_EQ(fresh.Login(nullptr, peer.HostWithPort().c_str(), "alice", "secret"), 1);
    int size = 77;
    EXPECT_EQ(fresh.Stat(&size), c.count) << c.reply;
    EXPECT_EQ(size, c.size) << c.reply;
    EXPECT_EQ(fresh.m_nStatSize, c.statSize) << c.reply;
    EXPECT_TRUE(peer.Finish()) << peer.FailureText();
  }
}

// Each TOP response is followed by a DELE whose reply must be the next line read: nothing
// of the TOP response may be left for it.
TEST_F(Pop3ClientTest, TopReadsTheHeaderAndTheWholeResponse) {
  const struct {
    const char* name;
    std::string response;
    int capacity;
    std::string header;
    bool slowly;
  } cases[] = {
      {"blank line", "+OK\r\nSubject: a\r\nFrom: b\r\n\r\n.\r\n", 32767, "Subject: a\r\nFrom: b\r\n\r\n", false},
      {"no blank line", "+OK\r\nSubject: a\r\nFrom: b\r\n.\r\n", 32767, "Subject: a\r\nFrom: b\r\n", false},
      {"empty header", "+OK\r\n.\r\n", 32767, "", false},
      {"header beyond the capacity", "+OK\r\nSubject: abcdefghijklmnop\r\n\r\n.\r\n", 16,
       "Subject: abcdefg", false},
      {"arrives byte by byte", "+OK\r\nSubject: a\r\n.\r\n", 32767, "Subject: a\r\n", true},
      // A blank line of a bare LF is no header end: the response's end is.
      {"LF LF blank line", "+OK\r\nSubject: a\n\nX-b: c\r\n.\r\n", 32767, "Subject: a\n\nX-b: c\r\n", false},
  };
  for (const auto& c : cases) {
    CPop3Client fresh;
    fresh.m_nCommandTimeout = 5;
    vtest::ScriptedPeer peer;
    LoginScript(peer).ExpectLine("TOP 2 0");
    if (c.slowly) {
      peer.SendSlowly(c.response, 1);
    } else {
      peer.Send(c.response);
    }
    peer.ExpectLine("DELE 2").Send("+OK marked\r\n");
    peer.Start();
    ASSERT_EQ(fresh.Login(nullptr, peer.HostWithPort().c_str(), "alice", "secret"), 1);
    std::vector<char> buffer(static_cast<size_t>(c.capacity) + 1, 'x');
    EXPECT_EQ(fresh.Top(2, buffer.data(), c.capacity), 1) << c.name;
    EXPECT_EQ(std::string(buffer.data()), c.header) << c.name;
    EXPECT_EQ(fresh.m_strHeader, c.header) << c.name;
    EXPECT_EQ(fresh.Dele(2), 1) << c.name;
    EXPECT_TRUE(peer.Finish()) << c.name << ": " << peer.FailureText();
  }
}

TEST_F(Pop3ClientTest, TopRefusedOrCutOffLeavesTheHeaderAlone) {
  vtest::ScriptedPeer peer;
  LoginScript(peer).ExpectLine("TOP 1 0").Send("-ERR no such message\r\n").ExpectLine("TOP 2 0")
      .Send("+OK\r\nSubject: half").Close();
  client.m_strHeader = "Subject: before\r\n";
  ASSERT_EQ(LogIn(peer), 1);
  char buffer[64];
  EXPECT_EQ(client.Top(1, buffer, 63), 0);
  EXPECT_EQ(client.Top(2, buffer, 63), 0);  // the connection went before the end marker
  EXPECT_EQ(client.m_strHeader, "Subject: before\r\n");
  EXPECT_TRUE(peer.Finish()) << peer.FailureText();
}

std::string Message(size_t bodyBytes) {
  std::string text = "Subject: big\r\nMessage-Id: <big@x>\r\n\r\n";
  std::string line = "..0123456789 abcdefghijklmnopqrstuvwxyz\r\n";  // dot-stuffed
  while (text.size() < bodyBytes) text += line;
  return text;
}

TEST_F(Pop3ClientTest, RetrDeliversTheMessageUpToTheEndMarkerAtEveryChunkSize) {
  // Every capacity cuts the stream at other places, so the end marker falls whole into
  // one chunk, at a chunk's very end, and split over two chunks at each of its bytes.
  const std::string message = "Subject: a\r\n\r\nline\r\n..dot\r\n";
  for (int capacity = 2; capacity <= 40; ++capacity) {
    CPop3Client fresh;
    fresh.m_nCommandTimeout = 5;
    vtest::ScriptedPeer peer;
    LoginScript(peer).ExpectLine("RETR 1").Send("+OK\r\n" + message + ".\r\n").ExpectLine("STAT").Send("+OK 1 30\r\n");
    peer.Start();
    ASSERT_EQ(fresh.Login(nullptr, peer.HostWithPort().c_str(), "alice", "secret"), 1);
    Retrieval r = RetrieveAll(fresh, 1, capacity);
    EXPECT_EQ(r.text, message) << "capacity " << capacity;
    EXPECT_TRUE(r.ended) << "capacity " << capacity;
    EXPECT_EQ(r.afterEnd, 0) << "capacity " << capacity;
    for (int chunk : r.chunks) EXPECT_LE(chunk, capacity - 1);
    EXPECT_EQ(fresh.Stat(nullptr), 1) << "capacity " << capacity << ": a stray line was left";
    EXPECT_TRUE(peer.Finish()) << peer.FailureText();
  }
}

TEST_F(Pop3ClientTest, RetrOfAMessageArrivingByteByByte) {
  const std::string message = "Subject: a\r\n\r\n..\r\nx\r\n";
  for (int capacity : {2, 5, 64}) {
    CPop3Client fresh;
    fresh.m_nCommandTimeout = 5;
    vtest::ScriptedPeer peer;
    LoginScript(peer).ExpectLine("RETR 1").SendSlowly("+OK\r\n" + message + ".\r\n", 1);
    peer.Start();
    ASSERT_EQ(fresh.Login(nullptr, peer.HostWithPort().c_str(), "alice", "secret"), 1);
    Retrieval r = RetrieveAll(fresh, 1, capacity);
    EXPECT_EQ(r.text, message) << "capacity " << capacity;
    EXPECT_TRUE(r.ended) << "capacity " << capacity;
    EXPECT_TRUE(peer.Finish()) << peer.FailureText();
  }
}

TEST_F(Pop3ClientTest, RetrOfALargeMessageInFullChunks) {
  const struct {
    const char* name;
    std::string message;
    size_t chunks;
  } cases[] = {
      {"70,000 bytes", Message(70000), 3},
      // A chunk holds 32,766 bytes; the marker (LF . CR LF) ends a full chunk, begins
      // the next one, or has its LF as the last byte of a full chunk.
      {"marker fills a chunk", std::string(32761, 'a') + "\r\n", 1},
      {"marker begins the next chunk", std::string(32765, 'b') + "\r\n", 2},
      {"marker's LF ends a full chunk", std::string(32764, 'c') + "\r\n", 1},
  };
  for (const auto& c : cases) {
    CPop3Client fresh;
    fresh.m_nCommandTimeout = 5;
    vtest::ScriptedPeer peer;
    LoginScript(peer).ExpectLine("RETR 3").Send("+OK\r\n" + c.message + ".\r\n");
    peer.Start();
    ASSERT_EQ(fresh.Login(nullptr, peer.HostWithPort().c_str(), "alice", "secret"), 1);
    Retrieval r = RetrieveAll(fresh, 3, 32767);
    EXPECT_EQ(r.text.size(), c.message.size()) << c.name;
    EXPECT_TRUE(r.text == c.message) << c.name;
    EXPECT_EQ(r.chunks.size(), c.chunks) << c.name;
    EXPECT_TRUE(r.ended) << c.name;
    EXPECT_EQ(r.afterEnd, 0) << c.name;
    for (int chunk : r.chunks) EXPECT_LE(chunk, 32766) << c.name;
    EXPECT_TRUE(peer.Finish()) << peer.FailureText();
  }
}

TEST_F(Pop3ClientTest, RetrCutOffByTheServerIsNotComplete) {
  vtest::ScriptedPeer peer;
  LoginScript(peer).ExpectLine("RETR 1").Send("+OK\r\nSubject: a\r\n\r\nhalf a bo").Close();
  ASSERT_EQ(LogIn(peer), 1);
  Retrieval r = RetrieveAll(client, 1, 32767);
  EXPECT_EQ(r.text, "Subject: a\r\n\r\nhalf a bo");
  EXPECT_FALSE(r.ended);
  EXPECT_EQ(client.m_bRetrEnd, 0);
  char buffer[16];
  EXPECT_EQ(client.RetrNext(buffer, sizeof buffer), 0);
  client.Logout();  // no connection left: no QUIT, no wait
  EXPECT_TRUE(peer.Finish()) << peer.FailureText();
  EXPECT_EQ(peer.Received(), "USER alice\r\nPASS secret\r\nRETR 1\r\n");
}

TEST_F(Pop3ClientTest, RetrRefusedDeliversNothing) {
  vtest::ScriptedPeer peer;
  LoginScript(peer).ExpectLine("RETR 9").Send("-ERR no such message\r\n");
  ASSERT_EQ(LogIn(peer), 1);
  char buffer[64] = "old";
  EXPECT_EQ(client.Retr(9, buffer, sizeof buffer), 0);
  EXPECT_STREQ(buffer, "");
  EXPECT_EQ(client.m_bRetrEnd, 0);
  EXPECT_EQ(client.RetrNext(buffer, sizeof buffer), 0);
  EXPECT_TRUE(peer.Finish()) << peer.FailureText();
}

TEST_F(Pop3ClientTest, DeleRepliesAndCommandsOutOfOrder) {
  // Before Login nothing is sent and nothing waits.
  char buffer[64];
  EXPECT_EQ(client.Stat(nullptr), 0);
  EXPECT_EQ(client.Top(1, buffer, 63), 0);
  EXPECT_EQ(client.Dele(1), 0);
  EXPECT_EQ(client.Retr(1, buffer, 64), 0);
  client.Logout();

  vtest::ScriptedPeer peer;
  LoginScript(peer).ExpectLine("DELE 1").Send("+ok deleted\r\n").ExpectLine("DELE 2").Send("-ERR locked\r\n");
  ASSERT_EQ(LogIn(peer), 1);
  EXPECT_EQ(client.Dele(1), 1);
  EXPECT_EQ(client.Dele(2), 0);
  EXPECT_TRUE(peer.Finish()) << peer.FailureText();
}

// The client's reading of one status line: +OK gives 1, -ERR 0 with the line kept; without
// a status line the reply holds the no-reply text and m_nLastWait tells why.
TEST(Pop3ReplyWait, StatusLinesAndNoReply) {
  struct Case {
    const char* name;
    std::string held;
    int result;
    const char* reply;
    ReplyResult wait;
  };
  const Case cases[] = {
      {"ok after a banner", "hello\r\n+OK ready\r\n", 1, "+OK ready", ReplyResult::kReplied},
      {"error", "-ERR [AUTH] no\r\n", 0, "-ERR [AUTH] no", ReplyResult::kReplied},
      {"empty line", "\r\n+OK late\r\n", 0, "POP3 Timeout", ReplyResult::kNoReply},
      {"nothing", "", 0, "POP3 Timeout", ReplyResult::kLost},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CPop3Client client;
    std::memcpy(client.m_pRecvBuf, c.held.data(), c.held.size());
    client.m_nRecvLen = static_cast<int>(c.held.size());
    client.m_pRecvBuf[client.m_nRecvLen] = '\0';
    char reply[kReplyLineMax + 1];
    EXPECT_EQ(client.WaitPop3Reply(reply, 5), c.result);
    EXPECT_STREQ(reply, c.reply);
    EXPECT_EQ(client.m_nLastWait, c.wait);
  }
}

}  // namespace
