// The text toolbox, one table per fact: good and bad rows side by side.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>

#include "text/cp932.h"
#include "text/decimal.h"
#include "text/sjis.h"
#include "text/store_tm.h"
#include "text/utf8.h"

namespace {

// Exercises Shift_JIS cutting, UTF-8 decoding, conversion between the two, decimal parsing and the
// copy of a std::tm into a StoreTm. Most tests walk a local table of rows, and SCOPED_TRACE names
// the row when an expectation fails. The tests share no state, so rows can be added in any order.
// Shift_JIS and malformed bytes are written as hex escapes, while readable Japanese literals are
// UTF-8, so the source must be compiled as UTF-8. The lead byte test covers all 256 values, which
// catches a range that is off by one at either end.
TEST(SjisLeadByte, IsExactlyTheTwoLeadRanges) {
  for (int b = 0; b < 256; ++b) {
    const bool want = (b >= 0x81 && b <= 0x9F) || (b >= 0xE0 && b <= 0xFC);
    EXPECT_EQ(text::IsSjisLeadByte(static_cast<unsigned char>(b)), want) << b;
  }
}

struct CutCase {
  const char* name;
  std::string text;
  size_t limit;
  size_t want;
};

TEST(SjisCut, NeverSplitsADoubleByteCharacter) {
  // In pair_would_split the limit of 2 falls between 0x82 and 0xA0, so only the "a" fits and the
  // result is 1. A lead byte that ends the text has no trail to lose and counts as one byte, but
  // the same byte with its trail beyond the limit is left out whole.
  const CutCase cases[] = {
      {"ascii_fits", "abc", 5, 3},
      {"ascii_cut", "abcdef", 4, 4},
      {"pair_fits_exactly", "a\x82\xa0", 3, 3},
      {"pair_would_split", "a\x82\xa0", 2, 1},
      {"two_pairs_one_fits", "\x93\xfa\x96\x7b", 3, 2},
      {"katakana_is_one_byte", "\xb1\xb2\xb3", 2, 2},
      {"lone_lead_at_end_counts_alone", "ab\x82", 3, 3},
      {"lead_whose_trail_is_past_the_limit", "ab\x82\xa0", 3, 2},
      {"zero_limit", "\x82\xa0", 0, 0},
      {"empty", "", 4, 0},
  };
  for (const CutCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(text::SjisFitLength(c.text, c.limit), c.want);
    // The tail keeps a limit longer than the text inside the buffer: "abc" with limit 5 still has
    // bytes at that index. The NUL before it marks where the text itself ends.
    std::string buffer = c.text + '\0' + "tail";
    text::SjisCut(buffer.data(), c.limit);
    EXPECT_EQ(std::strlen(buffer.c_str()), c.want);
    EXPECT_EQ(buffer.compare(0, c.want, c.text, 0, c.want), 0);
  }
}

// valid means the lead and its continuation bytes form a complete sequence. wellFormed also rules
// out overlong forms, surrogates and values above 0x10FFFF.
struct Utf8Case {
  const char* name;
  std::string text;
  size_t at;
  char32_t codePoint;
  size_t length;
  bool valid;
  bool wellFormed;
};

TEST(DecodeUtf8At, DecodesOneSequenceOrTakesOneBadByte) {
  // The overlong pair C1 81 still yields a value, (1 << 6) | 1 = 0x41, with length 2. A broken
  // sequence yields its first byte as the code point and length 1, so a caller can step over it
  // and go on.
  const Utf8Case cases[] = {
      {"ascii", "a", 0, U'a', 1, true, true},
      {"two_bytes", "\xc3\xa9", 0, 0xE9, 2, true, true},
      {"three_bytes", "x\xe6\x97\xa5", 1, 0x65E5, 3, true, true},
      {"four_bytes", "\xf0\x9f\x93\xae", 0, 0x1F4EE, 4, true, true},
      {"overlong_two", "\xc1\x81", 0, 0x41, 2, true, false},
      {"overlong_three", "\xe0\x81\x81", 0, 0x41, 3, true, false},
      {"surrogate", "\xed\xa0\x80", 0, 0xD800, 3, true, false},
      {"beyond_10ffff", "\xf4\x90\x80\x80", 0, 0x110000, 4, true, false},
      {"stray_continuation", "\x80", 0, 0x80, 1, false, false},
      {"truncated", "\xe6\x97", 0, 0xE6, 1, false, false},
      {"bad_continuation", "\xe6\x41\x41", 0, 0xE6, 1, false, false},
      {"lead_f8", "\xf8\x80\x80\x80\x80", 0, 0xF8, 1, false, false},
  };
  for (const Utf8Case& c : cases) {
    SCOPED_TRACE(c.name);
    const text::Utf8Char got = text::DecodeUtf8At(c.text, c.at);
    EXPECT_EQ(got.valid, c.valid);
    EXPECT_EQ(got.wellFormed, c.wellFormed);
    EXPECT_EQ(got.length, c.length);
    EXPECT_EQ(got.codePoint, c.codePoint);
    // Ill-formed rows cannot make the round trip: 0x41 read from two bytes encodes back to one.
    if (c.wellFormed) {
      std::string encoded;
      text::AppendUtf8(encoded, c.codePoint);
      EXPECT_EQ(encoded, c.text.substr(c.at, c.length)) << "encodes back to the same bytes";
    }
  }
}

struct ToSjisCase {
  const char* name;
  std::string utf8;
  bool ok;
  std::string want;  // Shift_JIS, or a part of the error
};

TEST(Utf8ToSjis, ConvertsOrSaysWhichCharacterAndWhere) {
  const ToSjisCase cases[] = {
      {"ascii", "Mail\\Keep", true, "Mail\\Keep"},
      {"kanji", "日本", true, "\x93\xfa\x96\x7b"},
      {"halfwidth_katakana", "ｱ", true, "\xb1"},
      {"no_sjis_form", "a\nb😀", false, "U+1F600 has no Shift_JIS form (byte 4, line 2)"},
      {"invalid_utf8", "ab\xff", false, "not valid UTF-8 (byte 3, line 1)"},
      {"truncated_utf8", "\xe6\x97", false, "not valid UTF-8 (byte 1, line 1)"},
  };
  for (const ToSjisCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::string sjis, error;
    ASSERT_EQ(text::Utf8ToSjis(c.utf8, &sjis, &error), c.ok) << error;
    EXPECT_EQ(c.ok ? sjis : error, c.want);
    EXPECT_EQ(text::ToSjis(c.utf8, "UTF-8").has_value(), c.ok);
  }
  EXPECT_FALSE(text::ToSjis("a", "NO-SUCH-CHARSET").has_value());
  // 0xE9 is a proper ISO-8859-1 character, so this failure comes from the Shift_JIS side and not
  // from reading the input.
  EXPECT_EQ(text::ToSjis("\xe9", "ISO-8859-1"), std::nullopt) << "é has no Shift_JIS form";
}

struct ToUtf8Case {
  const char* name;
  std::string sjis;
  std::string want;
};

TEST(SjisToUtf8, ShowsWhatDoesNotConvertAsReplacement) {
  const ToUtf8Case cases[] = {
      {"ascii", "abc", "abc"},
      {"kanji", "\x93\xfa\x96\x7b", "日本"},
      {"unassigned_byte_resynchronises", "\xa0z", "\xef\xbf\xbdz"},
      {"lone_lead_at_end", "a\x82", "a\xef\xbf\xbd"},
  };
  for (const ToUtf8Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(text::SjisToUtf8(c.sjis), c.want);
  }
  // The text already in the string shows that the call appends and does not overwrite.
  std::string out = "x";
  EXPECT_TRUE(text::SjisCharToUtf8("\x82\xa0", &out));
  EXPECT_EQ(out, "xあ");
  EXPECT_FALSE(text::SjisCharToUtf8("\x85\x40", &out)) << "an unassigned pair";
  EXPECT_FALSE(text::SjisCharToUtf8("\x82", &out)) << "a lead byte without its trail";
  EXPECT_EQ(out, "xあ") << "nothing is appended for a character that does not convert";
}

struct DecimalCase {
  const char* text;
  long long prefix;
  int clamped;
  bool inInt;
};

TEST(Decimal, ReadsTheLeadingNumberAndClampsToInt) {
  // 2147483648 fits a long long, so the prefix is exact and only the int result is clamped. Twenty
  // nines overflow both, and each saturates at its own maximum. Text with no leading number reads
  // as 0 and is still accepted.
  const DecimalCase cases[] = {
      {"42", 42, 42, true},
      {"  -7 rest", -7, -7, true},
      {"+5", 5, 5, true},
      {"12abc", 12, 12, true},
      {"", 0, 0, true},
      {"x1", 0, 0, true},
      {"2147483647", INT_MAX, INT_MAX, true},
      {"2147483648", 2147483648LL, INT_MAX, false},
      {"-2147483649", -2147483649LL, INT_MIN, false},
      {"99999999999999999999", LLONG_MAX, INT_MAX, false},
  };
  for (const DecimalCase& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(text::DecimalPrefix(c.text), c.prefix);
    EXPECT_EQ(text::ClampedDecimal(c.text), c.clamped);
    // No accepted row has the value -1, so finding it afterwards proves that nothing was stored.
    int value = -1;
    ASSERT_EQ(text::IntDecimal(c.text, &value), c.inInt);
    EXPECT_EQ(value, c.inInt ? c.clamped : -1) << "untouched when refused";
  }
}

TEST(StoreTmFromTm, KeepsAllNineFieldsInOrder) {
  std::tm tm{};
  tm.tm_sec = 1, tm.tm_min = 2, tm.tm_hour = 3, tm.tm_mday = 4, tm.tm_mon = 5;
  tm.tm_year = 126, tm.tm_wday = 6, tm.tm_yday = 7, tm.tm_isdst = 1;
  const StoreTm got = text::ToStoreTm(tm);
  const int32_t want[] = {1, 2, 3, 4, 5, 126, 6, 7, 1};
  // Comparing 36 raw bytes pins the width of the fields as well as their order.
  EXPECT_EQ(std::memcmp(&got, want, sizeof want), 0);

  // The expected fields come from localtime_r in the same zone, so the test holds whatever the
  // machine's time zone is.
  const std::time_t when = 1797000000;
  std::tm local{};
  localtime_r(&when, &local);
  const StoreTm stored = text::LocalStoreTm(when);
  EXPECT_EQ(stored.tm_year, local.tm_year);
  EXPECT_EQ(stored.tm_yday, local.tm_yday);
  EXPECT_EQ(stored.tm_min, local.tm_min);
}

}  // namespace
