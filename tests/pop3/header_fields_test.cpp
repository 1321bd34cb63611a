// GetHeader, ParseDate and the free helpers over header text: tables of cases.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "pop3/header_fields.h"
#include "pop3/pop3_client.h"

namespace {

// Drives the header parsing with tables of raw header text and the values wanted from them.
// GetHeader and ParseDate read the text from client.m_strHeader, so those tests set it before
// calling; the free helpers take their input as arguments. The date tests build on the same
// fixture and add a fixed time zone. Rows are checked with EXPECT and labelled, so one failing row
// neither stops the rest nor hides which it was.
struct HeaderCase {
  const char* name;
  const char* header;
  const char* field;
  std::string want;
};

// The rows of a table share one client, so each row has to overwrite m_strHeader or it would see
// the previous row's text.
class HeaderFieldsTest : public ::testing::Test {
 protected:
  CPop3Client client;
};

TEST_F(HeaderFieldsTest, GetHeaderFindsUnfoldsAndDecodes) {
  // Wanted text is Shift_JIS whatever the input charset: raw UTF-8 E5 B1 B1 becomes 8E 52, and
  // bytes already in Shift_JIS stay as they are. A fold with its blanks becomes one blank, while
  // the blank between two encoded words disappears.
  const HeaderCase cases[] = {
      {"first line by name", "Subject: x\r\nFrom: a\r\n\r\n", "Subject: ", "x"},
      {"later line, other case", "From: a\r\nsubject: y\r\n\r\n", "Subject: ", "y"},
      {"the first field of the name, whatever its case", "From: z\r\nSUBJECT: a\r\nSubject: b\r\n\r\n",
       "Subject: ", "a"},
      {"no blank after colon", "From: a\r\nSubject:x\r\n\r\n", "Subject: ", "x"},
      {"a tab after the colon", "From: a\r\nSubject:\tx\r\n\r\n", "Subject: ", "x"},
      {"a blank before the colon", "From: a\r\nSubject :x\r\n\r\n", "Subject: ", "x"},
      {"a longer field name is another field", "Subject-X: no\r\nSubject: yes\r\n", "Subject: ", "yes"},
      {"not looked for in the body", "From: a\r\n\r\nSubject: body\r\n", "Subject: ", ""},
      {"folded message id", "From: a\r\nMessage-ID:\r\n <folded@x>\r\nSubject: s\r\n", "Message-Id: ",
       "<folded@x>"},
      {"missing field", "From: a\r\n\r\n", "Subject: ", ""},
      {"empty value", "From: a\r\nSubject: \r\n\r\n", "Subject: ", ""},
      {"folded with a tab", "Subject: part one\r\n\tpart two\r\nFrom: a\r\n", "Subject: ",
       "part one part two"},
      {"folded with blanks and tabs", "Subject: one\r\n \t  two\r\n", "Subject: ", "one two"},
      {"blanks around the value dropped", "Subject:  lead \t\r\n", "Subject: ", "lead"},
      {"name inside a value is not a field", "X-Note: Subject: no\r\nSubject: yes\r\n",
       "Subject: ", "yes"},
      {"encoded word", "Subject: =?ISO-2022-JP?B?GyRCJCIbKEo=?=\r\n", "Subject: ", "\x82\xa0"},
      {"raw ISO-2022-JP", "Subject: \x1b$B$\"\x1b(J\r\n", "Subject: ", "\x82\xa0"},
      {"message id", "Message-ID: <1@x>\r\n", "Message-Id: ", "<1@x>"},
      {"words of two charsets", "Subject: =?ISO-2022-JP?B?GyRCJE4bKEI=?= =?UTF-8?B?5b6M5Y2K?=\r\n", "Subject: ",
       "\x82\xcc\x8c\xe3\x94\xbc"},
      {"raw UTF-8", "Subject: \xe5\xb1\xb1\r\n", "Subject: ", "\x8e\x52"},
      {"raw Shift_JIS", "Subject: \x8e\x52\r\n", "Subject: ", "\x8e\x52"},
  };
  for (const auto& c : cases) {
    client.m_strHeader = c.header;
    EXPECT_EQ(std::string(client.GetHeader(c.field, nullptr)), c.want) << c.name;
    // Prefilled so that a buffer returned without being written fails the comparison.
    char own[kHeaderValueMax] = "untouched";
    const char* got = client.GetHeader(c.field, own);
    EXPECT_EQ(std::string(got), c.want) << c.name << " (own buffer)";
    // An empty result need only read as ""; a value that was found must be in the caller's own
    // buffer.
    if (!c.want.empty()) {
      EXPECT_EQ(got, own) << c.name;
    }
  }
}

TEST_F(HeaderFieldsTest, GetHeaderCutsALongValueToItsBuffer) {
  client.m_strHeader = "Subject: " + std::string(5000, 'x') + "\r\nFrom: a\r\n\r\n";
  // One byte of the buffer goes to the terminating NUL, hence the - 1.
  EXPECT_EQ(std::string(client.GetHeader("Subject: ", nullptr)), std::string(kHeaderValueMax - 1, 'x'));
  // The cut applies to the value alone: a field after the overlong one is still found.
  EXPECT_STREQ(client.GetHeader("From: ", nullptr), "a");
}

// Dates are stored in this machine's local time; the tests run it in Tokyo.
class ParseDateTest : public HeaderFieldsTest {
 protected:
  void SetUp() override {
    const char* tz = std::getenv("TZ");
    // Copied before setenv, which may invalidate the pointer that getenv returned.
    m_savedTz = tz ? tz : "";
    m_hadTz = tz != nullptr;
    setenv("TZ", "Asia/Tokyo", 1);
    // localtime_r is not required to reread TZ by itself, so a change needs tzset to take effect.
    tzset();
  }
  void TearDown() override {
    // An unset TZ and an empty one mean different zones, so the variable is removed again if it
    // was not there before.
    if (m_hadTz) {
      setenv("TZ", m_savedTz.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }
  std::string m_savedTz;
  bool m_hadTz = false;
};

struct DateCase {
  const char* value;  // null: no Date field
  int year, mon, mday, hour, min, sec;  // local (Tokyo) time; year 0: the time of storing
};

TEST_F(ParseDateTest, FormsAndZonesToLocalTime) {
  // Worked example: 10:05 EST is 15:05 UTC, which is 00:05 the next day in Tokyo. Two-digit years
  // 01 and 25 fall in the 2000s, 99 in the 1900s. A missing time means midnight, and an impossible
  // day, hour or month name rejects the whole value.
  const DateCase cases[] = {
      {"Wed, 05 Dec 2001 10:20:30 +0900", 2001, 12, 5, 10, 20, 30},
      {"05 Dec 2001 10:20:30 +0900", 2001, 12, 5, 10, 20, 30},
      {"5 dec 01 10:20 +0900", 2001, 12, 5, 10, 20, 0},
      {"Thu, 18 Dec 2025 00:05:00 +0000", 2025, 12, 18, 9, 5, 0},
      {"Thu, 18 Dec 2025 00:05:00 GMT", 2025, 12, 18, 9, 5, 0},
      {"Wed, 17 Dec 2025 10:05:00 EST", 2025, 12, 18, 0, 5, 0},
      {"Wed, 17 Dec 25 10:05 -0500", 2025, 12, 18, 0, 5, 0},
      {"Thu, 1 Jan 99 07:05 +0900", 1999, 1, 1, 7, 5, 0},
      {"  Thu,  18   December  2025  00:05:00  +0000  (UTC)", 2025, 12, 18, 9, 5, 0},
      {"\tThu, 18 Dec 2025 09:05:00 +0900 (JST)", 2025, 12, 18, 9, 5, 0},
      {"Thu, 18 Dec 2025 00:05:00 Z", 2025, 12, 18, 9, 5, 0},
      {"Thu Dec 18 09:05:00 2025", 2025, 12, 18, 9, 5, 0},  // asctime: no zone, local
      {"2025-12-18T00:05:00Z", 2025, 12, 18, 9, 5, 0},
      {"2025-12-18T09:05:00+09:00", 2025, 12, 18, 9, 5, 0},
      {"2025-12-18 00:05:00.250 -00:00", 2025, 12, 18, 9, 5, 0},
      {"20251218T000500Z", 2025, 12, 18, 9, 5, 0},
      {"Wed, 05 Dec 2001", 2001, 12, 5, 0, 0, 0},
      {"05 Dec 2001", 2001, 12, 5, 0, 0, 0},
      {nullptr, 0},
      {"", 0},
      {"yesterday", 0},
      {"Wed, 31 Feb 2025 10:00 +0000", 0},
      {"Wed, 05 Dec 2001 25:00 +0000", 0},
      {"Wed, 05 Foo 2001 10:00 +0000", 0},
  };
  for (const auto& c : cases) {
    client.m_strHeader = "From: a\r\n";
    if (c.value) client.m_strHeader += std::string("Date: ") + c.value + "\r\n";
    const std::time_t before = std::time(nullptr);
    StoreTm tm;
    // A fill that is no plausible date, so a field ParseDate leaves unset shows up below.
    std::memset(&tm, 0x55, sizeof tm);
    StoreTm* got = client.ParseDate(&tm);
    const char* label = c.value ? c.value : "(none)";
    std::tm want{};
    if (c.year) {
      EXPECT_EQ(got, &tm) << label;
      // std::tm counts months from 0 and years from 1900: December 2001 is month 11, year 101.
      want = std::tm{c.sec, c.min, c.hour, c.mday, c.mon - 1, c.year - 1900};
    } else {
      // Null reports that no date was read, yet the struct must still be filled, as the checks
      // below require.
      EXPECT_EQ(got, nullptr) << label;
      localtime_r(&before, &want);  // stored as the time of storing
    }
    EXPECT_EQ(tm.tm_year, want.tm_year) << label;
    EXPECT_EQ(tm.tm_mon, want.tm_mon) << label;
    EXPECT_EQ(tm.tm_mday, want.tm_mday) << label;
    EXPECT_EQ(tm.tm_hour, want.tm_hour) << label;
    EXPECT_EQ(tm.tm_min, want.tm_min) << label;
    // For the time of storing, the clock may tick between the two readings, so seconds are
    // compared only for parsed dates.
    if (c.year) {
      EXPECT_EQ(tm.tm_sec, want.tm_sec) << label;
    }
  }
}

TEST(FindNoCase, ExactCaseFirstThenLeftmostFolded) {
  // The candidates start at offsets 0, 8 and 12. "abC" matches none exactly, so the folded walk
  // takes offset 0.
  const char* text = "aBc xyz abc ABC";
  EXPECT_EQ(FindNoCase(text, "abc"), text + 8);   // exact, though further right
  EXPECT_EQ(FindNoCase(text, "Abc"), text + 8);   // first letter switched, exact rest
  EXPECT_EQ(FindNoCase(text, "abC"), text + 0);   // only folded matches: the leftmost
  EXPECT_EQ(FindNoCase(text, "XYZ"), text + 4);
  EXPECT_EQ(FindNoCase(text, "abd"), nullptr);
  const char* lf = "x\nSUBJECT: a";  // a line feed has no case: only the folding walk finds it
  // The match begins at the line feed, offset 1, not at the S.
  EXPECT_EQ(FindNoCase(lf, "\nSubject: "), lf + 1);
}

TEST(MonthNames, WholeThreeLetterTokensInAnyCase) {
  const struct {
    // 0 means no month. The full "December" is refused here although ParseDate accepts it within a
    // date.
    const char* token;
    int want;
  } cases[] = {{"Jan", 1}, {"dec", 12}, {"SEP", 9}, {"December", 0}, {"Ja", 0}, {"", 0}};
  for (const auto& c : cases) {
    EXPECT_EQ(MonthNumber(c.token), c.want) << c.token;
    EXPECT_EQ(IsMonthName(c.token), c.want > 0 ? 1 : 0) << c.token;
  }
}

// Copies of one message by other routes or lists share a digest; another header does not.
TEST(HeaderDigest, FieldsAddedOnTheWayAreLeftOut) {
  // Rows put their extra fields in front of this text. A folded field must be left out with its
  // continuation line, or "by b" would change the digest.
  const std::string base = "From: a@x\r\nSubject: s\r\nMessage-ID: <1@x>\r\n\r\n";
  const struct {
    const char* name;
    std::string header;
    bool same;
  } cases[] = {
      {"trace fields, folded", "Received: from a\r\n\tby b\r\nDelivered-To: t@x\r\nReturn-Path: <a@x>\r\n" + base, true},
      {"a list's fields", "List-Id: <l.x>\r\nList-Unsubscribe: <mailto:u@x>\r\nPrecedence: list\r\n" + base, true},
      {"trace field names in any case", "RECEIVED: from a\r\n" + base, true},
      {"another subject", "From: a@x\r\nSubject: t\r\nMessage-ID: <1@x>\r\n\r\n", false},
      {"a field added by the sender", "X-Mailer: m\r\n" + base, false},
  };
  char want[kHeaderDigestSize];
  HeaderDigest(base.data(), base.size(), want);
  for (const auto& c : cases) {
    char got[kHeaderDigestSize];
    HeaderDigest(c.header.data(), c.header.size(), got);
    // Made a std::string so that the contents are compared; two char arrays would compare by
    // address.
    EXPECT_EQ(std::string(got) == want, c.same) << c.name;
  }
}

TEST(DerivedMessageId, StableDistinctAndShapedLikeAMessageId) {
  const std::string a = "Subject: one\r\n\r\n", b = "Subject: two\r\n\r\n";
  char ka[kDerivedIdSize], ka2[kDerivedIdSize], kb[kDerivedIdSize];
  DerivedMessageId(a.data(), a.size(), ka);
  // Same input, separate buffer: equal ids then come from the header text alone.
  DerivedMessageId(a.data(), a.size(), ka2);
  DerivedMessageId(b.data(), b.size(), kb);
  EXPECT_STREQ(ka, ka2);
  EXPECT_STRNE(ka, kb);
  std::string key = ka;
  EXPECT_EQ(key.front(), '<');
  // kDerivedIdSize includes the terminating NUL, so the id has a fixed length of one less.
  EXPECT_EQ(key.size(), kDerivedIdSize - 1);
  // The .invalid top-level domain is reserved and never assigned, which keeps derived ids apart
  // from those formed with a real host name.
  EXPECT_TRUE(key.ends_with("@vordex.invalid>")) << key;
}

}  // namespace
