// Modern mail through a real Dovecot: a table of messages written the way mailers send
// them (tests/e2e/mime_mail.py, with Python's email package), fetched by one gateway run;
// each row's stored subject, From, body and Date must read as what the sender wrote.
#include <iconv.h>

#include <ctime>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "tests/e2e/dovecot_fixture.h"

namespace e2e {
namespace {

// Stored CP932 text as UTF-8; what does not convert is shown as a visible marker.
std::string Utf8(const std::string& cp932) {
  iconv_t cd = iconv_open("UTF-8", "CP932");
  std::string out(cp932.size() * 3 + 8, '\0');
  char* in = const_cast<char*>(cp932.data());
  size_t inLeft = cp932.size();
  char* o = out.data();
  size_t outLeft = out.size();
  const bool ok = iconv(cd, &in, &inLeft, &o, &outLeft) != static_cast<size_t>(-1);
  iconv_close(cd);
  out.resize(out.size() - outLeft);
  return ok ? out : out + "<not CP932 from here>";
}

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

TEST_F(DovecotMime, EachMessageReadsAsTheSenderWroteIt) {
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

}  // namespace
}  // namespace e2e
