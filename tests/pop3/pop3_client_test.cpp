// CPop3Client against the scripted loopback peer: the exact bytes sent, the log-in
// failures, the STAT forms, TOP and RETR responses whole, byte by byte, refused, cut off,
// endless or dripped, and a server that goes away in the middle of a message. (The
// response at every split point is the message reader's own test.)
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "pop3/pop3_client.h"
#include "res/vordex_texts.h"
#include "tests/peer/scripted_peer.h"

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

// Server settings that name `host` as the POP3 server.
ServerSettings SettingsFor(const std::string& host) {
  ServerSettings settings{};
  std::snprintf(settings.popHost, sizeof settings.popHost, "%s", host.c_str());
  return settings;
}

// What the last Retr left in the spool.
std::string SpoolText(CPop3Client& client) { return client.m_spool.Contents(); }

class Pop3ClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    client.m_nLoginTimeout = 5;
    client.m_nCommandTimeout = 5;
  }

  int LogIn(vtest::ScriptedPeer& peer, tk::CWnd* owner = nullptr) {
    peer.Start();
    return client.Login(owner, ServerSettings{}, peer.HostWithPort().c_str(), "alice", "secret");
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
    EXPECT_EQ(fresh.Login(nullptr, ServerSettings{}, peer.HostWithPort().c_str(), "alice", "secret"), 0) << c.name;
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
    EXPECT_EQ(client.Login(&owner, ServerSettings{}, "127.0.0.1:1", c.user, c.password), 0);
    EXPECT_EQ(client.m_nLoginFailure, CPop3Client::kLoginBadAccount);
    EXPECT_EQ(owner.statuses, std::vector<std::string>{res::kStatusBadAccount});
  }
}

TEST_F(Pop3ClientTest, ServerComesFromTheSettingsWhenNotGiven) {
  vtest::ScriptedPeer peer;
  LoginScript(peer);
  peer.Start();
  EXPECT_EQ(client.Login(nullptr, SettingsFor(peer.HostWithPort()), "", "alice", "secret"), 1);
  EXPECT_TRUE(peer.Finish()) << peer.FailureText();
}

TEST_F(Pop3ClientTest, NoHostOrNoServerFailWithTheirReason) {
  Recorder owner(&client);
  EXPECT_EQ(client.Login(&owner, ServerSettings{}, nullptr, "alice", "secret"), 0);
  EXPECT_EQ(client.m_nLoginFailure, CPop3Client::kLoginNoHost);
  EXPECT_TRUE(owner.statuses.empty());

  // A port that nothing listens on: take a free one and let it go.
  std::string host = "127.0.0.1:" + std::to_string(vtest::FreeLoopbackPort());
  EXPECT_EQ(client.Login(&owner, SettingsFor("127.0.0.2:1"), host.c_str(), "alice", "secret"), 0);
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
      // Beyond the int range: no count at all, or no size (the mailbox is then walked).
      {"+OK 2147483648 10\r\n", 0, 77, -1}, {"+OK 99999999999999999999 10\r\n", 0, 77, -1},
      {"+OK 2147483647 10\r\n", 2147483647, 10, 10}, {"+OK 3 2147483648\r\n", 3, 77, -1},
      {"+OK 3 -5\r\n", 3, 77, -1},
  };
  for (const auto& c : cases) {
    CPop3Client fresh;
    fresh.m_nCommandTimeout = 5;
    vtest::ScriptedPeer peer;
    LoginScript(peer).ExpectLine("STAT").Send(c.reply);
    peer.Start();
    ASSERT_EQ(fresh.Login(nullptr, ServerSettings{}, peer.HostWithPort().c_str(), "alice", "secret"), 1);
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
    ASSERT_EQ(fresh.Login(nullptr, ServerSettings{}, peer.HostWithPort().c_str(), "alice", "secret"), 1);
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
  EXPECT_EQ(client.m_nMessageFailure, CPop3Client::kMessageRefused);
  EXPECT_EQ(client.m_strLastReply, "-ERR no such message");
  EXPECT_EQ(client.Top(2, buffer, 63), 0);  // the connection went before the end marker
  EXPECT_EQ(client.m_nMessageFailure, CPop3Client::kMessageLost);
  EXPECT_EQ(client.m_strHeader, "Subject: before\r\n");
  EXPECT_TRUE(peer.Finish()) << peer.FailureText();
}

std::string Message(size_t bodyBytes) {
  std::string text = "Subject: big\r\nMessage-Id: <big@x>\r\n\r\n";
  std::string line = "..0123456789 abcdefghijklmnopqrstuvwxyz\r\n";  // dot-stuffed
  while (text.size() < bodyBytes) text += line;
  return text;
}

std::string Unstuffed(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if ((i == 0 || text[i - 1] == '\n') && text.compare(i, 2, "..") == 0) ++i;
    out += text[i];
  }
  return out;
}

// The header through its blank line, and at most 64 KiB of the body after it.
std::string Spooled(const std::string& unstuffed) {
  const size_t blank = unstuffed.find("\r\n\r\n");
  return blank == std::string::npos ? unstuffed : unstuffed.substr(0, blank + 4 + 65536);
}

// The body lines collected until they reach 32,768 bytes (plain ASCII converts as it is).
std::string Collected(const std::string& body) {
  std::string out;
  for (size_t at = 0; at < body.size() && out.size() < 32768;) {
    const size_t end = std::min(body.find('\n', at), body.size() - 1) + 1;
    out += body.substr(at, end - at);
    at = end;
  }
  return out;
}

// Each RETR is followed by a STAT whose reply must be the next line read: nothing of the
// RETR response may be left for it, and nothing after it may be taken.
TEST_F(Pop3ClientTest, RetrReadsTheMessageThroughItsEndMarker) {
  const struct {
    const char* name;
    std::string message;  // as sent, dot-stuffed
    bool slowly;
    std::string body;     // the body text (Shift_JIS)
  } cases[] = {
      {"small", "Subject: a\r\n\r\nline\r\n..dot\r\n", false, "line\r\n.dot\r\n"},
      {"byte by byte", "Subject: a\r\n\r\n..\r\nx\r\n", true, ".\r\nx\r\n"},
      {"70,000 bytes", Message(70000), false, Collected(Unstuffed(Message(70000)).substr(37))},
      {"empty", "", false, ""},
      {"ISO-2022-JP body", "Subject: j\r\n\r\n\x1b$B$\"\x1b(B\r\n", false, "\x82\xa0\r\n"},
  };
  for (const auto& c : cases) {
    CPop3Client fresh;
    fresh.m_nCommandTimeout = 5;
    vtest::ScriptedPeer peer;
    LoginScript(peer).ExpectLine("RETR 1");
    if (c.slowly) {
      peer.SendSlowly("+OK\r\n" + c.message + ".\r\n", 1);
    } else {
      peer.Send("+OK\r\n" + c.message + ".\r\n");
    }
    peer.ExpectLine("STAT").Send("+OK 1 30\r\n");
    peer.Start();
    ASSERT_EQ(fresh.Login(nullptr, ServerSettings{}, peer.HostWithPort().c_str(), "alice", "secret"), 1);
    EXPECT_EQ(fresh.Retr(1), 1) << c.name;
    EXPECT_EQ(fresh.m_bRetrEnd, 1) << c.name;
    // The body text stops after the line that takes it to 32,768 bytes.
    EXPECT_TRUE(fresh.m_reader.BodyText() == c.body) << c.name << ": " << fresh.m_reader.BodyText().size();
    EXPECT_TRUE(SpoolText(fresh) == Spooled(Unstuffed(c.message))) << c.name;
    EXPECT_EQ(fresh.Stat(nullptr), 1) << c.name << ": a stray line was left";
    EXPECT_TRUE(peer.Finish()) << c.name << ": " << peer.FailureText();
  }
}

TEST_F(Pop3ClientTest, RetrRefusedCutOffOrEndlessGivesNoMessageAndSaysWhy) {
  const struct {
    const char* name;
    std::function<void(vtest::ScriptedPeer&)> script;
    int failure;
  } cases[] = {
      {"refused", [](auto& p) { p.Send("-ERR no such message\r\n"); }, CPop3Client::kMessageRefused},
      {"closed in the body", [](auto& p) { p.Send("+OK\r\nSubject: a\r\n\r\nhalf a bo").Close(); },
       CPop3Client::kMessageLost},
      {"closed before the status line", [](auto& p) { p.Close(); }, CPop3Client::kMessageLost},
      {"silent after the status line", [](auto& p) { p.Send("+OK\r\nSubject: a\r\n").Silent(3000); },
       CPop3Client::kMessageTimedOut},
      // The mailbox holds 30 bytes: a response beyond twice that and 64 KiB never ends.
      {"far larger than the mailbox", [](auto& p) { p.Send("+OK\r\n" + std::string(70000, 'x') + "\r\n"); },
       CPop3Client::kMessageTooLarge},
  };
  for (const auto& c : cases) {
    CPop3Client fresh;
    fresh.m_nCommandTimeout = 1;
    vtest::ScriptedPeer peer;
    LoginScript(peer).ExpectLine("STAT").Send("+OK 1 30\r\n").ExpectLine("RETR 9");
    c.script(peer);
    peer.Start();
    ASSERT_EQ(fresh.Login(nullptr, ServerSettings{}, peer.HostWithPort().c_str(), "alice", "secret"), 1);
    ASSERT_EQ(fresh.Stat(nullptr), 1);
    EXPECT_EQ(fresh.Retr(9), 0) << c.name;
    EXPECT_EQ(fresh.m_bRetrEnd, 0) << c.name;
    EXPECT_EQ(fresh.m_nMessageFailure, c.failure) << c.name;
    fresh.Close();
    EXPECT_TRUE(peer.Finish()) << c.name << ": " << peer.FailureText();
  }
}

// A server that keeps a response going a byte at a time: the response as a whole must
// end within the command time-out, however often a byte comes.
TEST_F(Pop3ClientTest, DrippedResponseEndsAtItsWholeDeadline) {
  for (const char* command : {"TOP 1 0", "RETR 1"}) {
    CPop3Client fresh;
    fresh.m_nCommandTimeout = 2;
    vtest::ScriptedPeer peer;
    LoginScript(peer).ExpectLine(command).Send("+OK\r\n").SendSlowly(std::string(40, 'x'), 100);
    peer.Start();
    ASSERT_EQ(fresh.Login(nullptr, ServerSettings{}, peer.HostWithPort().c_str(), "alice", "secret"), 1);
    const uint64_t begun = tk::GetTickCount64();
    char header[64];
    EXPECT_EQ(std::string(command) == "RETR 1" ? fresh.Retr(1) : fresh.Top(1, header, 63), 0) << command;
    const uint64_t took = tk::GetTickCount64() - begun;
    EXPECT_EQ(fresh.m_nMessageFailure, CPop3Client::kMessageTimedOut) << command;
    EXPECT_LT(took, 3000u) << command;
    fresh.Close();
    peer.Finish();
  }
}

TEST_F(Pop3ClientTest, DeleRepliesAndCommandsOutOfOrder) {
  // Before Login nothing is sent and nothing waits.
  char buffer[64];
  EXPECT_EQ(client.Stat(nullptr), 0);
  EXPECT_EQ(client.Top(1, buffer, 63), 0);
  EXPECT_EQ(client.Dele(1), 0);
  EXPECT_EQ(client.Retr(1), 0);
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
