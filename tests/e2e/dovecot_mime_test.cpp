// Modern mail through a real Dovecot: a table of messages written the way mailers send
// them (tests/e2e/mime_mail.py, with Python's email package), fetched by one gateway run;
// each row's stored subject, From, body and Date must read as what the sender wrote, and
// the rows with large attachments keep their whole source. Then messages that share a
// Message-Id, and a source limit of 0.

#include <ctime>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "tests/e2e/dovecot_fixture.h"
#include "text/cp932.h"

namespace e2e {
namespace {

// Stored CP932 text as UTF-8, through the toolbox (iconv), not the library under test.
std::string Utf8(const std::string& cp932) { return text::SjisToUtf8(cp932); }

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string DateText(const StoreTm& tm) {
  char text[96];
  std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return text;
}

class DovecotMime : public DovecotMailbox {
 protected:
  void SetUp() override {
    DovecotMailbox::SetUp();
    if (IsSkipped()) return;
    m_env.push_back("TZ=Asia/Tokyo");  // stored dates are local time; the rows give Tokyo's
    const std::string mail = m_dir + "/mail";
    std::filesystem::create_directory(mail);
    ASSERT_EQ(RunProcess({"/usr/bin/python3", std::string(VORDEX_SOURCE_DIR_DEFAULT) + "/tests/e2e/mime_mail.py", mail})
                  .status,
              0);
    m_rows = nlohmann::json::parse(ReadFile(mail + "/expect.json"));
    std::vector<std::string> texts;
    for (const auto& row : m_rows) texts.push_back(ReadFile(mail + "/" + row["file"].get<std::string>()));
    Seed(texts);
  }

  nlohmann::json m_rows;
};

TEST_P(DovecotMime, EachMessageReadsAsTheSenderWroteIt) {
  setenv("TZ", "Asia/Tokyo", 1);
  tzset();
  const std::time_t before = std::time(nullptr);
  ExpectRunOk(60000);
  const std::time_t after = std::time(nullptr);
  std::map<std::string, storelib::MessageData> stored;
  for (auto& m : Inbox()) stored[m.messageId] = m;
  ASSERT_GE(m_rows.size(), 25u) << "the table of messages";
  EXPECT_EQ(stored.size(), m_rows.size());

  for (const auto& row : m_rows) {
    const std::string name = row["name"];
    const auto found = stored.find(row["id"].get<std::string>());
    if (found == stored.end()) {
      ADD_FAILURE() << name << ": not stored";
      continue;
    }
    const storelib::MessageData& m = found->second;
    EXPECT_EQ(Utf8(m.subject), row["subject"].get<std::string>()) << name;
    EXPECT_EQ(Utf8(m.from), row["from"].get<std::string>()) << name;
    EXPECT_EQ(Utf8(m.body), row["body"].get<std::string>()) << name;
    if (row["source"].get<bool>()) {
      // Kept whole beside the record, as the server sent it (CR LF line ends).
      const ProcessResult shown = RunVordexctl({"show", "taro", std::to_string(m.id), "--source"});
      EXPECT_EQ(shown.status, 0) << name << ": " << shown.err;
      std::string sent;
      for (char c : ReadFile(m_dir + "/mail/" + row["file"].get<std::string>())) {
        if (c == '\n') sent += '\r';
        sent += c;
      }
      EXPECT_EQ(shown.out.size(), sent.size()) << name;
      EXPECT_TRUE(shown.out == sent) << name << ": the kept source differs from what was sent";
    }
    if (row["date"].is_null()) {
      // The time of storing, in local time.
      std::tm low{}, high{};
      localtime_r(&before, &low);
      localtime_r(&after, &high);
      const std::string got = DateText(m.date);
      EXPECT_GE(got, DateText(StoreTm{low.tm_sec, low.tm_min, low.tm_hour, low.tm_mday, low.tm_mon, low.tm_year}))
          << name;
      EXPECT_LE(got, DateText(StoreTm{high.tm_sec, high.tm_min, high.tm_hour, high.tm_mday, high.tm_mon, high.tm_year}))
          << name;
    } else {
      EXPECT_EQ(DateText(m.date), row["date"].get<std::string>()) << name;
    }
  }
  unsetenv("TZ");
  tzset();
  ExpectRunOk();
  EXPECT_EQ(Inbox().size(), m_rows.size()) << "found again, not stored twice";
}

// Kept sources and Message-Ids shared by two messages, with either store engine.
class DovecotKept : public DovecotMailbox {};

// A second, different message with a stored Message-Id is stored too, under a key of its
// own, and traced; the first message arriving again by another route or list (other trace
// or list fields) is the same message and stored once. A second run stores nothing new.
TEST_P(DovecotKept, AnotherMessageUnderAStoredMessageIdIsStoredToo) {
  const std::string first = "From: a@example.jp\nSubject: first\nMessage-ID: <same@example.jp>\n\nfirst body\n";
  Seed({first, "Received: from relay.example.jp by mx.example.jp\nDelivered-To: taro@example.jp\n" + first,
        "List-Id: <news.example.jp>\nPrecedence: list\n" + first,
        "From: b@example.jp\nSubject: second\nMessage-ID: <same@example.jp>\n\nsecond body\n"});
  const std::string trace = m_dir + "/trace.txt";
  const ProcessResult r = RunProcess(VordexArgs({"--trace", trace}, 20), m_env, 25000);
  ASSERT_EQ(r.status, 0) << r.err;
  std::map<std::string, std::string> idBySubject;
  for (const auto& m : Inbox()) idBySubject[m.subject] = m.messageId;
  ASSERT_EQ(idBySubject.size(), 2u) << "first once, second once";
  const std::string firstId = idBySubject["first"], secondId = idBySubject["second"];
  EXPECT_TRUE((firstId == "<same@example.jp>") != (secondId == "<same@example.jp>"))
      << firstId << " " << secondId;
  const std::string otherId = firstId == "<same@example.jp>" ? secondId : firstId;
  EXPECT_TRUE(otherId.ends_with("@vordex.invalid>")) << otherId;
  EXPECT_NE(ReadFile(trace).find("Message set under its own key"), std::string::npos) << ReadFile(trace);
  ExpectRunOk();
  EXPECT_EQ(Inbox().size(), 2u);
}

TEST_P(DovecotKept, SourceLimitZeroKeepsNoSource) {
  ASSERT_TRUE(m_admin.WriteValue(kUser, "Mail\\SourceLimit", std::string("0"))) << m_admin.Error();
  Seed({"From: a@example.jp\nSubject: s\nMessage-ID: <nosource@example.jp>\n\nbody\n"});
  ExpectRunOk();
  const auto inbox = Inbox();
  ASSERT_EQ(inbox.size(), 1u);
  EXPECT_EQ(inbox[0].body, "body\r\n");
  const ProcessResult shown = RunVordexctl({"show", "taro", std::to_string(inbox[0].id), "--source"});
  EXPECT_NE(shown.status, 0);
  EXPECT_NE(shown.err.find("no kept source"), std::string::npos) << shown.err;
}

INSTANTIATE_TEST_SUITE_P(Engines, DovecotMime, ::testing::Values("sqlite", "postgresql"),
                         [](const auto& param) { return param.param; });
INSTANTIATE_TEST_SUITE_P(Engines, DovecotKept, ::testing::Values("sqlite", "postgresql"),
                         [](const auto& param) { return param.param; });

}  // namespace
}  // namespace e2e
