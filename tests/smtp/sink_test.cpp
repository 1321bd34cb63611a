// Delivery to a real SMTP server: the aiosmtpd sink on a loopback port, started and
// stopped by this test. What the server stores must be byte for byte what we meant to
// send, and an independent decoder (Python's email package) must read the Japanese
// subject, From and body back to the stored text.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "smtp/smtp_client.h"
#include "tests/smtp/record_builder.h"
#include "tests/peer/scripted_peer.h"

namespace {

namespace fs = std::filesystem;
using vtest::RecordBuilder;

const char kSender[] = "gateway@example.jp";

std::string SourceDir() {
  const char* dir = std::getenv("VORDEX_SOURCE_DIR");
  return dir != nullptr ? dir : VORDEX_SOURCE_DIR_DEFAULT;
}


std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string Hex(const std::string& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

// What a server keeps of a DATA stream: transparency undone, the end-of-data line gone.
std::string AsStored(const std::string& data) {
  std::string out;
  size_t at = 0;
  const size_t end = data.size() - 3;  // the final ".\r\n"
  while (at < end) {
    size_t next = data.find("\r\n", at) + 2;
    if (data[at] == '.') ++at;
    out.append(data, at, next - at);
    at = next;
  }
  return out;
}

class SmtpSinkTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    s_folder = fs::temp_directory_path() / ("vordex-smtp-sink-" + std::to_string(::getpid()));
    fs::remove_all(s_folder);
    s_port = vtest::FreeLoopbackPort();
    std::string command = SourceDir() + "/tests/servers/smtp_sink start " +
                          std::to_string(s_port) + " " + s_folder.string();
    s_running = std::system(command.c_str()) == 0;
  }
  static void TearDownTestSuite() {
    if (s_running) {
      std::string command = SourceDir() + "/tests/servers/smtp_sink stop " + s_folder.string();
      EXPECT_EQ(std::system(command.c_str()), 0);
    }
    fs::remove_all(s_folder);
  }
  void SetUp() override {
    if (!s_running) GTEST_SKIP() << "the SMTP sink (python3-aiosmtpd) could not be started";
    CMailSocket::SetDefaultTimeouts(10, 10);
  }
  void TearDown() override { CMailSocket::SetDefaultTimeouts(120, 30); }

  // Sends the record in a session of its own; returns the stem of the stored message.
  fs::path Send(RecordBuilder& record, const char* from) {
    CSmtpClient client;
    ServerSettings settings{};
    std::snprintf(settings.smtpHost, sizeof settings.smtpHost, "127.0.0.1:%d", s_port);
    EXPECT_EQ(client.Start(nullptr, settings, kSender), 1);
    EXPECT_EQ(client.SendMail(&record.Record(), from), 1) << client.m_strLastReply;
    client.Disconnect();
    ++s_sent;
    char stem[16];
    std::snprintf(stem, sizeof stem, "%06d", s_sent);
    fs::path eml = s_folder / (std::string(stem) + ".eml");
    for (int i = 0; i < 200 && !fs::exists(eml); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return s_folder / stem;
  }

  static inline fs::path s_folder;
  static inline int s_port = 0;
  static inline bool s_running = false;
  static inline int s_sent = 0;
};

TEST_F(SmtpSinkTest, ArrivesByteExactAndDecodesToTheStoredText) {
  const std::string subject = "\x93\xfa\x96\x7b\x8c\xea\x82\xcc\x8c\x8f\x96\xbc test";  // 日本語の件名 test
  const std::string author = "\x8e\x52\x93\x63 \x91\xbe\x98\x59 <taro@example.jp>";  // 山田 太郎
  const std::string body =
      "\x82\xb1\x82\xf1\x82\xc9\x82\xbf\x82\xcd\r\n"  // こんにちは
      ".\r\n"
      "...\x91\xb1\x82\xad\r\n"  // ...続く
      ".NET and ASCII\r\n"
      "\x96\x7b\x95\xb6\x82\xcc\x8d\xc5\x8c\xe3\r\n";  // 本文の最後
  RecordBuilder record;
  record.Set(&MessageRecord::to, "\x8e\xf3\x90\x4d\x8e\xd2 <to@example.jp>\r\nsecond@example.jp")
      .Set(&MessageRecord::cc, "cc@example.jp")
      .Set(&MessageRecord::bcc, "bcc@example.jp")
      .Set(&MessageRecord::subject, subject)
      .Set(&MessageRecord::messageId, "<sink.1@example.jp>")
      .Set(&MessageRecord::body, body);
  fs::path stem = Send(record, author.c_str());

  ComposedMail mail;
  ASSERT_EQ(ComposeMail(record.Record(), author.c_str(), kSender, &mail), ComposeError::kNone);
  EXPECT_EQ(ReadFile(stem.string() + ".eml"), AsStored(mail.data));
  EXPECT_EQ(ReadFile(stem.string() + ".env"),
            "{\"mail_from\": \"gateway@example.jp\", \"rcpt_tos\": [\"to@example.jp\", "
            "\"second@example.jp\", \"cc@example.jp\", \"bcc@example.jp\"]}");

  std::string command = "/usr/bin/python3 " + SourceDir() + "/tests/smtp/decode_check.py " +
                        stem.string() + ".eml " + Hex(subject) + " " + Hex(author) + " " + Hex(body);
  EXPECT_EQ(std::system(command.c_str()), 0);
}

TEST_F(SmtpSinkTest, MendLongLinesAreAcceptedByARealServer) {
  // The sink refuses any line over 1,000 bytes; a stored line three times that long
  // still goes through, broken into wire lines.
  std::string longLine;
  for (int i = 0; i < 1500; ++i) longLine += "\x8a\xbf";
  RecordBuilder record;
  record.Set(&MessageRecord::to, "to@example.jp")
      .Set(&MessageRecord::body, longLine + "\r\n" + std::string(2500, 'a') + "\r\n");
  fs::path stem = Send(record, nullptr);
  ComposedMail mail;
  ASSERT_EQ(ComposeMail(record.Record(), nullptr, kSender, &mail), ComposeError::kNone);
  EXPECT_EQ(ReadFile(stem.string() + ".eml"), AsStored(mail.data));
}

}  // namespace
