// Delivery to a real SMTP server: the aiosmtpd sink on a loopback port, started and
// stopped by this test. What the server stores must be byte for byte what we meant to
// send, and an independent reader (Python's email package) must see every row of the
// outgoing table as it was composed.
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
#include "tests/smtp/outgoing_rows.h"
#include "tests/smtp/reader_manifest.h"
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

// The message without its Date line, which tells when it was composed.
std::string WithoutDate(const std::string& message) {
  const size_t at = message.find("\r\nDate: ");
  if (at == std::string::npos) return message;
  return message.substr(0, at) + message.substr(message.find("\r\n", at + 2));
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

TEST_F(SmtpSinkTest, ArrivesByteExact) {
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
  EXPECT_EQ(WithoutDate(ReadFile(stem.string() + ".eml")), WithoutDate(vtest::AsStored(mail.data)));
  EXPECT_EQ(ReadFile(stem.string() + ".env"),
            "{\"mail_from\": \"gateway@example.jp\", \"rcpt_tos\": [\"to@example.jp\", "
            "\"second@example.jp\", \"cc@example.jp\", \"bcc@example.jp\"]}");
}

// Every row of the outgoing table through the real server, then read by the independent
// reader as the recipient's program would. The sink lists 8BITMIME: UTF-8 rows go 8bit.
TEST_F(SmtpSinkTest, EveryRowArrivesAndReadsAsComposed) {
  const fs::path manifest = s_folder / "rows.manifest";
  std::ofstream lines(manifest);
  for (const vtest::OutgoingRow& row : vtest::OutgoingRows()) {
    RecordBuilder record;
    vtest::FillRecord(row, &record);
    const std::string from = vtest::StoredText(row.from);
    const fs::path stem = Send(record, from.c_str());
    lines << vtest::ManifestLine(row, stem.string() + ".eml", vtest::RowEncoding(row, true));
  }
  lines.close();
  EXPECT_EQ(vtest::ReaderCheck(SourceDir(), manifest.string()), 0);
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
  EXPECT_EQ(WithoutDate(ReadFile(stem.string() + ".eml")), WithoutDate(vtest::AsStored(mail.data)));
}

}  // namespace
