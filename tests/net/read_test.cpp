// The line and reply engine over bytes already held in the receive buffer (no socket, so
// nothing more can arrive and no wait happens): line ends, over-long lines, banners,
// multi-line replies under each protocol's end-of-reply rule, and chunk sizes.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "net/mail_socket.h"
#include "pop3/pop3_protocol.h"
#include "smtp/smtp_protocol.h"

namespace {

void Hold(CMailSocket& s, const std::string& bytes) {
  ASSERT_LT(bytes.size(), static_cast<size_t>(kSocketBufferSize));
  std::memcpy(s.m_pRecvBuf, bytes.data(), bytes.size());
  s.m_nRecvLen = static_cast<int>(bytes.size());
  s.m_pRecvBuf[s.m_nRecvLen] = '\0';
}

std::string Held(const CMailSocket& s) { return std::string(s.m_pRecvBuf, s.m_nRecvLen); }

struct LineCase {
  const char* name;
  std::string held;
  int maxChars;
  std::string dest;  // what ReadLine stores (up to, not including, its NUL)
  int result;
  std::string left;
};

TEST(ReadLine, LineEndsAndLimits) {
  const std::string longLine(5000, 'x');
  const LineCase cases[] = {
      {"crlf", "abc\r\n", 4096, "abc\n", 3, ""},
      {"bare lf", "abc\n", 4096, "abc\n", 3, ""},
      {"lone cr ends the line", "abc\rdef\n", 4096, "abc", 3, "def\n"},
      {"empty line", "\r\n", 4096, "\n", 0, ""},
      {"leading crs dropped", "\r\r\rabc\r\nnext", 4096, "abc\n", 3, "next"},
      {"second line stays", "one\r\ntwo\r\n", 4096, "one\n", 3, "two\r\n"},
      {"over-long line is cut", "abcdefg\r\n", 4, "abcd", 4, "efg\r\n"},
      {"exactly maxChars ends normally", "abcd\r\n", 4, "abcd\n", 4, ""},
      {"no line end", "+OK hello", 4096, "+OK hello", 9, ""},
      {"nul inside a line", std::string("a\0b\r\n", 5), 4096, std::string("a\0b\n", 4), 3, ""},
      {"4096 of 5000", longLine + "\r\n", 4096, std::string(4096, 'x'), 4096,
       std::string(904, 'x') + "\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CMailSocket s;
    Hold(s, c.held);
    std::string dest(kReplyLineMax + 2, '#');
    const int got = s.ReadLine(dest.data(), c.maxChars, 5);
    EXPECT_EQ(got, c.result);
    EXPECT_EQ(dest.substr(0, c.dest.size()), c.dest);
    EXPECT_EQ(dest[c.dest.size()], '\0');
    EXPECT_EQ(Held(s), c.left);
    EXPECT_EQ(s.m_pRecvBuf[s.m_nRecvLen], '\0');
  }
}

struct ReplyCase {
  const char* name;
  EndOfReply rule;
  std::string held;
  ReplyResult result;
  std::string reply;
  std::string left;
};

// The one reply wait under both protocols' end-of-reply rules. With no socket nothing more
// can arrive, so a wait that finds no reply line held ends as kLost at once.
TEST(WaitReply, EndOfReplyRules) {
  const EndOfReply pop = pop3::IsStatusLine;
  const EndOfReply smtp = smtp::IsReplyEnd;
  const ReplyCase cases[] = {
      {"pop3 ok", pop, "+OK ready\r\n", ReplyResult::kReplied, "+OK ready", ""},
      {"pop3 banner dropped", pop, "Banner\r\n+OK ready\r\nNEXT", ReplyResult::kReplied, "+OK ready", "NEXT"},
      {"pop3 lower case", pop, "banner\r\n+ok ready\r\n", ReplyResult::kReplied, "+ok ready", ""},
      {"pop3 error", pop, "-ERR locked\r\n", ReplyResult::kReplied, "-ERR locked", ""},
      {"pop3 error lower case", pop, "-err locked\r\n", ReplyResult::kReplied, "-err locked", ""},
      {"empty line ends the wait", pop, "\r\n+OK\r\n", ReplyResult::kNoReply, "", "+OK\r\n"},
      {"pop3 nothing", pop, "", ReplyResult::kLost, "", ""},
      {"smtp continuation lines", smtp, "250-first\r\n250-second\r\n250 done\r\nNEXT",
       ReplyResult::kReplied, "250 done", "NEXT"},
      {"smtp other code", smtp, "550 no such user\r\n", ReplyResult::kReplied, "550 no such user", ""},
      {"smtp leading space", smtp, " 250 odd\r\n", ReplyResult::kReplied, " 250 odd", ""},
      {"smtp all digits dropped", smtp, "220\r\n220 hi\r\n", ReplyResult::kReplied, "220 hi", ""},
      {"smtp greeting after banner", smtp, "hello\r\n220 ready\r\n", ReplyResult::kReplied, "220 ready", ""},
      {"smtp only continuation lines", smtp, "250-a\r\n250-b\r\n", ReplyResult::kLost, "", ""},
      {"smtp nothing", smtp, "", ReplyResult::kLost, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CMailSocket s;
    Hold(s, c.held);
    char reply[kReplyLineMax + 1];
    std::memset(reply, '#', sizeof reply);
    EXPECT_EQ(s.WaitReply(c.rule, reply, 5), c.result);
    EXPECT_STREQ(reply, c.reply.c_str());
    EXPECT_EQ(Held(s), c.left);
  }
}

TEST(WaitReply, LongReplyLineFitsTheReplyBuffer) {
  CMailSocket s;
  Hold(s, "+OK " + std::string(6000, 'y') + "\r\n+OK next\r\n");
  char reply[kReplyLineMax + 1];
  EXPECT_EQ(s.WaitReply(pop3::IsStatusLine, reply, 5), ReplyResult::kReplied);
  EXPECT_EQ(std::strlen(reply), static_cast<size_t>(kReplyLineMax));
  // The rest of the long line is dropped, never read as the next reply.
  EXPECT_EQ(s.WaitReply(pop3::IsStatusLine, reply, 5), ReplyResult::kReplied);
  EXPECT_STREQ(reply, "+OK next");
}

// Regression: with the connection gone, a stream that ended in the middle of a line has
// no reply in it; the wait reports the loss at once rather than the fragment.
TEST(WaitReply, UnterminatedTailOfAnEndedStreamIsLost) {
  CMailSocket s;
  Hold(s, "250-first\r\n250 trunc");
  char reply[kReplyLineMax + 1];
  EXPECT_EQ(s.WaitReply(smtp::IsReplyEnd, reply, 30), ReplyResult::kLost);
  EXPECT_STREQ(reply, "");
  EXPECT_EQ(s.m_nRecvLen, 0);
}

TEST(ReadChunk, SizesAndEmptyBuffer) {
  struct Case {
    int held;
    int size;
    int result;
    int left;
  };
  const Case cases[] = {{4, 10, 4, 0}, {20, 10, 9, 11}, {20, 1, 1, 19}, {5, 2, 1, 4},
                        {30000, 32767, 30000, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.held << " held, size " << c.size);
    CMailSocket s;
    std::string held;
    for (int i = 0; i < c.held; ++i) held += static_cast<char>('a' + i % 26);
    Hold(s, held);
    std::string dest(c.size + 2, '#');
    EXPECT_EQ(s.ReadChunk(dest.data(), c.size), c.result);
    EXPECT_EQ(dest.substr(0, c.result), held.substr(0, c.result));
    EXPECT_EQ(dest[c.result], '\0');
    EXPECT_EQ(Held(s), held.substr(c.result));
  }
  CMailSocket empty;
  char dest[4] = {'k', 'e', 'e', 'p'};
  EXPECT_EQ(empty.ReadChunk(dest, 4), 0);
  EXPECT_EQ(std::string(dest, 4), "keep");
}

}  // namespace
