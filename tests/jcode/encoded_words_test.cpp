// FindWordPrefix, DecodeWords and HexPairValue on received header values: both word
// forms, the first word's prefix deciding which words decode, and malformed words.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "jcode/base64_codec.h"
#include "tests/jcode/jcode_test_util.h"

using jtest::Bytes;
using jtest::Hex;
using jtest::kCloseJ;
using jtest::kOpen;

namespace {

const std::string kA = kOpen + Bytes({0x24, 0x22}) + kCloseJ;  // あ as ISO-2022-JP
const std::string kWordA = "=?ISO-2022-JP?B?GyRCJCIbKEo=?=";

// Into exactly the documented room: the value's length and the NUL.
std::string Decode(const std::string& value) {
  auto out = std::make_unique<char[]>(value.size() + 1);
  char* result = DecodeWords(value.c_str(), out.get());
  EXPECT_EQ(result, out.get());
  return result;
}

TEST(FindWordPrefix, TypesPrefixAndWordStart) {
  struct Case {
    const char* value;
    int type;
    const char* prefix;  // null: no word
    int start;
  } cases[] = {
      {"plain text", 0, nullptr, 0},
      {"Re: =?ISO-2022-JP?B?GyRC?=", 1, "=?ISO-2022-JP?B?", 4},
      {"=?iso-8859-1?b?YQ==?=", 1, "=?iso-8859-1?b?", 0},
      {"=?US-ASCII?Q?a?=", 2, "=?US-ASCII?Q?", 0},
      {"=?US-ASCII?q?a?=", 2, "=?US-ASCII?q?", 0},
      {"=?UTF-8?X?abc?=", 3, "=?UTF-8?X?", 0},
      {"=?abc?de?", 0, nullptr, 0},   // no "?" two places after the charset's "?"
      {"a=?", 0, nullptr, 0},
      {"=?UTF-8?B", 0, nullptr, 0},   // the value ends on the letter
      {"=?UTF-8?", 0, nullptr, 0},
      {"=??B?x?=", 1, "=??B?", 0},    // an empty charset name
  };
  for (const auto& c : cases) {
    char prefix[100] = "unset";
    int length = 100;
    const char* start = nullptr;
    EXPECT_EQ(FindWordPrefix(c.value, prefix, &length, &start), c.type) << c.value;
    if (!c.prefix) continue;
    EXPECT_STREQ(prefix, c.prefix) << c.value;
    EXPECT_EQ(length, static_cast<int>(std::string(c.prefix).size())) << c.value;
    EXPECT_EQ(start, c.value + c.start) << c.value;
  }
}

TEST(FindWordPrefix, PrefixNotCopiedWhenItDoesNotFitTheCapacity) {
  char prefix[8] = "unset";
  int length = 8;
  EXPECT_EQ(FindWordPrefix("=?UTF-8?B?YQ==?=", prefix, &length, nullptr), 1);
  EXPECT_STREQ(prefix, "unset");
  EXPECT_EQ(length, 8);
  length = 11;
  char fits[11];
  EXPECT_EQ(FindWordPrefix("=?UTF-8?B?YQ==?=", fits, &length, nullptr), 1);
  EXPECT_EQ(length, 10);
  EXPECT_STREQ(fits, "=?UTF-8?B?");
}

TEST(DecodeWords, DecodesWordsOfTheFirstPrefix) {
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  } cases[] = {
      {"one B word", kWordA, kA},
      {"lower-case charset and letter", "=?iso-2022-jp?b?GyRCJCIbKEo=?=", kA},
      {"second word differs only in case", kWordA + "=?iso-2022-jp?b?GyRCJCIbKEo=?=", kA + kA},
      {"plain text around a word", "Re: " + kWordA + " end", "Re: " + kA + " end"},
      {"Q word with a hex escape", "=?ISO-8859-1?Q?caf=E9?=", "caf" + Bytes({0xE9})},
      {"Q double equals", "=?US-ASCII?Q?x==y?=", "x=y"},
      {"Q lower-case hex", "=?ISO-8859-1?q?=e9?=", Bytes({0xE9})},
      {"Q escape cut by the word end", "=?US-ASCII?Q?a=4?=", "a=4"},
      {"incomplete base64 group lost", "=?ISO-2022-JP?B?YWJjZA?=", "abc"},
      {"a later word in another charset stays", "=?ISO-2022-JP?B?YQ==?= =?UTF-8?B?YQ==?=", "a =?UTF-8?B?YQ==?="},
      {"a later word in the other form stays", "=?X?B?YQ==?= =?X?Q?b?=", "a =?X?Q?b?="},
      {"letter X copied", "=?ISO-2022-JP?X?YQ==?=", "=?ISO-2022-JP?X?YQ==?="},
      {"no word end copied", "=?ISO-2022-JP?B?GyRCJCI", "=?ISO-2022-JP?B?GyRCJCI"},
      {"malformed prefix copied", "x =?abc?de? y", "x =?abc?de? y"},
      {"plain value", "Hello", "Hello"},
      {"empty", "", ""},
      {"word end inside the prefix does not count", "=?X?B?=", "=?X?B?="},
      {"empty encoded text", "a=?X?B?" "?=b", "ab"},
  };
  for (const auto& c : cases) EXPECT_EQ(Hex(Decode(c.in)), Hex(c.want)) << c.name;
}

// A decoder drops white space between two adjacent encoded words: senders split long
// values into several words, and the split is not part of the text.
TEST(DecodeWords, RegressionWhiteSpaceBetweenWordsDropped) {
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  } cases[] = {
      {"one space", kWordA + " " + kWordA, kA + kA},
      {"folding white space", kWordA + "\r\n\t " + kWordA, kA + kA},
      {"Q words", "=?US-ASCII?Q?a?= =?US-ASCII?Q?b?=", "ab"},
      {"space before plain text kept", kWordA + " x " + kWordA, kA + " x " + kA},
      {"space before a word kept", "x " + kWordA, "x " + kA},
      {"trailing space kept", kWordA + "  ", kA + "  "},
  };
  for (const auto& c : cases) EXPECT_EQ(Hex(Decode(c.in)), Hex(c.want)) << c.name;
}

// In the Q form an underscore stands for a space.
TEST(DecodeWords, RegressionQUnderscoreIsSpace) {
  EXPECT_EQ(Decode("=?US-ASCII?Q?a_b?="), "a b");
  EXPECT_EQ(Decode("=?US-ASCII?Q?a=5Fb?="), "a_b");
}

// A Q escape of value 0 would end the value in the middle; it writes nothing.
TEST(DecodeWords, RegressionQZeroByteDropped) {
  EXPECT_EQ(Decode("=?US-ASCII?Q?a=00b=ZZc?= tail"), "abc tail");
}

TEST(DecodeWords, PrefixOfHundredCharactersCopiedUnchanged) {
  const std::string fits = "=?" + std::string(94, 'x') + "?B?YQ==?=";     // prefix of 99
  const std::string tooLong = "=?" + std::string(95, 'x') + "?B?YQ==?=";  // prefix of 100
  EXPECT_EQ(Decode(fits), "a");
  EXPECT_EQ(Decode(tooLong), tooLong);
}

TEST(HexPairValue, DigitsOfBothCasesAndOthersAsZero) {
  EXPECT_EQ(HexPairValue('E', '9'), 0xE9);
  EXPECT_EQ(HexPairValue('e', '9'), 0xE9);
  EXPECT_EQ(HexPairValue('F', 'f'), 0xFF);
  EXPECT_EQ(HexPairValue('0', '0'), 0);
  EXPECT_EQ(HexPairValue('z', '1'), 1);
  EXPECT_EQ(HexPairValue('1', 'G'), 16);
}

}  // namespace
