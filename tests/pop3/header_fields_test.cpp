// GetHeader, ParseDate and the free helpers over header text: tables of cases.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "pop3/header_fields.h"
#include "pop3/pop3_client.h"

namespace {

struct HeaderCase {
  const char* name;
  const char* header;
  const char* field;
  std::string want;
};

class HeaderFieldsTest : public ::testing::Test {
 protected:
  CPop3Client client;
};

TEST_F(HeaderFieldsTest, GetHeaderFindsUnfoldsAndDecodes) {
  const HeaderCase cases[] = {
      {"first line by name", "Subject: x\r\nFrom: a\r\n\r\n", "Subject: ", "x"},
      {"later line, other case", "From: a\r\nsubject: y\r\n\r\n", "Subject: ", "y"},
      {"exact case wins over earlier", "From: z\r\nSUBJECT: a\r\nSubject: b\r\n\r\n", "Subject: ", "b"},
      {"no blank after colon", "From: a\r\nSubject:x\r\n\r\n", "Subject: ", ""},
      {"missing field", "From: a\r\n\r\n", "Subject: ", ""},
      {"empty value", "From: a\r\nSubject: \r\n\r\n", "Subject: ", ""},
      {"folded with a tab", "Subject: part one\r\n\tpart two\r\nFrom: a\r\n", "Subject: ",
       "part one part two"},
      {"folded with blanks and tabs", "Subject: one\r\n \t  two\r\n", "Subject: ", "one two"},
      {"second blank kept", "Subject:  lead\r\n", "Subject: ", " lead"},
      {"name inside a value is not a field", "X-Note: Subject: no\r\nSubject: yes\r\n",
       "Subject: ", "yes"},
      {"encoded word", "Subject: =?ISO-2022-JP?B?GyRCJCIbKEo=?=\r\n", "Subject: ", "\x82\xa0"},
      {"raw ISO-2022-JP", "Subject: \x1b$B$\"\x1b(J\r\n", "Subject: ", "\x82\xa0"},
      {"message id", "Message-ID: <1@x>\r\n", "Message-Id: ", "<1@x>"},
  };
  for (const auto& c : cases) {
    client.m_strHeader = c.header;
    EXPECT_EQ(std::string(client.GetHeader(c.field, nullptr)), c.want) << c.name;
    char own[kHeaderValueMax] = "untouched";
    const char* got = client.GetHeader(c.field, own);
    EXPECT_EQ(std::string(got), c.want) << c.name << " (own buffer)";
    if (!c.want.empty()) {
      EXPECT_EQ(got, own) << c.name;
    }
  }
}

TEST_F(HeaderFieldsTest, GetHeaderCutsALongValueToItsBuffer) {
  client.m_strHeader = "Subject: " + std::string(5000, 'x') + "\r\nFrom: a\r\n\r\n";
  EXPECT_EQ(std::string(client.GetHeader("Subject: ", nullptr)), std::string(kHeaderValueMax - 1, 'x'));
  EXPECT_STREQ(client.GetHeader("From: ", nullptr), "a");
}

struct DateCase {
  const char* value;  // null: no Date field
  bool result;
  int mday, mon, year, hour, min;
};

TEST_F(HeaderFieldsTest, ParseDateForms) {
  const DateCase cases[] = {
      {"Wed, 05 Dec 2001 10:20:30 +0900", true, 5, 11, 101, 10, 20},
      {"05 Dec 2001 10:20:30 +0900", true, 5, 11, 101, 10, 20},
      {"5 dec 01 10:20", true, 5, 11, 101, 10, 20},
      {"Wed, 05 Dec 2001", true, 5, 11, 101, 0, 0},
      {"05 Dec 2001", true, 0, 0, 0, 0, 0},
      {"Wed, 05 December 2001 10:20", true, 0, 0, 0, 0, 0},
      {"Thu, 1 Jan 99 7", true, 1, 0, 99, 7, 0},
      {"Thu, 1 Jan 1999 07:05", true, 1, 0, 99, 7, 5},
      {"Thu, 1 Jan 89 07:05", true, 1, 0, 189, 7, 5},
      {nullptr, false, 0, 0, 0, 0, 0},
  };
  for (const auto& c : cases) {
    client.m_strHeader = "From: a\r\n";
    if (c.value) client.m_strHeader += std::string("Date: ") + c.value + "\r\n";
    StoreTm tm;
    std::memset(&tm, 0x55, sizeof tm);
    StoreTm* got = client.ParseDate(&tm);
    const char* label = c.value ? c.value : "(none)";
    EXPECT_EQ(got != nullptr, c.result) << label;
    EXPECT_EQ(tm.tm_mday, c.mday) << label;
    EXPECT_EQ(tm.tm_mon, c.mon) << label;
    EXPECT_EQ(tm.tm_year, c.year) << label;
    EXPECT_EQ(tm.tm_hour, c.hour) << label;
    EXPECT_EQ(tm.tm_min, c.min) << label;
    EXPECT_EQ(tm.tm_sec, 0) << label;
    EXPECT_EQ(tm.tm_wday, 0) << label;
    EXPECT_EQ(tm.tm_yday, 0) << label;
    EXPECT_EQ(tm.tm_isdst, 0) << label;
  }
}

TEST(FindNoCase, ExactCaseFirstThenLeftmostFolded) {
  const char* text = "aBc xyz abc ABC";
  EXPECT_EQ(FindNoCase(text, "abc"), text + 8);   // exact, though further right
  EXPECT_EQ(FindNoCase(text, "Abc"), text + 8);   // first letter switched, exact rest
  EXPECT_EQ(FindNoCase(text, "abC"), text + 0);   // only folded matches: the leftmost
  EXPECT_EQ(FindNoCase(text, "XYZ"), text + 4);
  EXPECT_EQ(FindNoCase(text, "abd"), nullptr);
  const char* lf = "x\nSUBJECT: a";  // a line feed has no case: only the folding walk finds it
  EXPECT_EQ(FindNoCase(lf, "\nSubject: "), lf + 1);
}

TEST(MonthNames, WholeThreeLetterTokensInAnyCase) {
  const struct {
    const char* token;
    int want;
  } cases[] = {{"Jan", 1}, {"dec", 12}, {"SEP", 9}, {"December", 0}, {"Ja", 0}, {"", 0}};
  for (const auto& c : cases) {
    EXPECT_EQ(MonthNumber(c.token), c.want) << c.token;
    EXPECT_EQ(IsMonthName(c.token), c.want > 0 ? 1 : 0) << c.token;
  }
}

TEST(DerivedMessageId, StableDistinctAndShapedLikeAMessageId) {
  const std::string a = "Subject: one\r\n\r\n", b = "Subject: two\r\n\r\n";
  char ka[kDerivedIdSize], ka2[kDerivedIdSize], kb[kDerivedIdSize];
  DerivedMessageId(a.data(), a.size(), ka);
  DerivedMessageId(a.data(), a.size(), ka2);
  DerivedMessageId(b.data(), b.size(), kb);
  EXPECT_STREQ(ka, ka2);
  EXPECT_STRNE(ka, kb);
  std::string key = ka;
  EXPECT_EQ(key.front(), '<');
  EXPECT_EQ(key.size(), kDerivedIdSize - 1);
  EXPECT_TRUE(key.ends_with("@vordex.invalid>")) << key;
}

}  // namespace
