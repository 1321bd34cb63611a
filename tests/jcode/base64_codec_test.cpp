// CBase64Codec and EncodeHeaderValue: base64 both ways, the wrapping of runs as encoded
// words, and result buffers that hold the longest results.
#include "jcode/base64_codec.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "jcode/jis_codec.h"
#include "tests/jcode/jcode_test_util.h"

using jtest::Bytes;
using jtest::Hex;
using jtest::kCloseJ;
using jtest::kOpen;

namespace {

const std::string kWordA = "=?ISO-2022-JP?B?GyRCJCIbKEo=?=";  // あ

std::string Encode64(const std::string& data, size_t length) {
  auto out = std::make_unique<char[]>(4 * ((data.size() + 2) / 3) + 1);
  return CBase64Codec::EncodeBase64(data.data(), length, out.get());
}

std::string Decode64(const std::string& text) {
  auto out = std::make_unique<char[]>(3 * (text.size() / 4) + 1);
  return CBase64Codec::DecodeBase64(text.data(), text.data() + text.size(), out.get());
}

TEST(Base64, EncodesGroupsWithPadding) {
  struct Case {
    std::string data;
    size_t length;
    const char* want;
  } cases[] = {
      {"abc", 0, "YWJj"}, {"ab", 0, "YWI="}, {"a", 0, "YQ=="}, {"", 0, ""},
      {"abcdefg", 0, "YWJjZGVmZw=="}, {std::string("a\0b", 3), 3, "YQBi"},
      {Bytes({0xFF, 0xFE, 0xFD}), 0, "//79"},
  };
  for (const auto& c : cases) EXPECT_EQ(Encode64(c.data, c.length), c.want) << c.want;
}

TEST(Base64, DecodesUpToTheFirstZeroOfEachGroup) {
  struct Case {
    const char* text;
    std::string want;
  } cases[] = {
      {"YWJj", "abc"}, {"YWI=", "ab"}, {"YQ==", "a"}, {"", ""},
      {"YWJjZA", "abc"},       // the incomplete last group is dropped
      {"YQ==YWI=", "aab"},     // padding in the middle ends only its own group
      {"AGFi", ""},            // a zero first byte: nothing from this group
      {"YW Jj", Bytes({'a', 0x60, 0x09})},  // a space is not skipped: it counts as 0
      {"//79", Bytes({0xFF, 0xFE, 0xFD})},
  };
  for (const auto& c : cases) EXPECT_EQ(Hex(Decode64(c.text)), Hex(c.want)) << c.text;
}

TEST(Base64, AlphabetAndIndex) {
  for (int v = 0; v < 64; ++v) EXPECT_EQ(CBase64Codec::Base64Index(CBase64Codec::Base64Char(v)), v);
  EXPECT_EQ(CBase64Codec::Base64Index('='), 0);
  EXPECT_EQ(CBase64Codec::Base64Index('*'), 0);
  EXPECT_EQ(CBase64Codec::Base64Index(static_cast<char>(0xC1)), 0);
}

TEST(EncodeWords, WrapsEachRunAsOneWord) {
  const std::string a = kOpen + Bytes({0x24, 0x22}) + kCloseJ;
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  } cases[] = {
      {"empty", "", ""},
      {"plain text unchanged", "Re: hello", "Re: hello"},
      {"one run", a, kWordA},
      {"plain around a run", "x" + a + "y", "x" + kWordA + "y"},
      {"runs apart by other text", a + "-" + a, kWordA + "-" + kWordA},
      {"runs apart only by white space share a word", a + " " + a, "=?ISO-2022-JP?B?GyRCJCIbKEogGyRCJCIbKEo=?="},
      {"blanks and a tab", a + " \t" + a, "=?ISO-2022-JP?B?GyRCJCIbKEogCRskQiQiGyhK?="},
      {"a line end", a + "\r\n" + a, "=?ISO-2022-JP?B?GyRCJCIbKEoNChskQiQiGyhK?="},
      {"blanks after the last run stay outside", a + "  ", kWordA + "  "},
      {"unclosed run wrapped as it is", kOpen + Bytes({0x24, 0x22}), "=?ISO-2022-JP?B?GyRCJCI=?="},
      {"ESC ( B does not close a run", kOpen + "\x24\x22\x1b(B", "=?ISO-2022-JP?B?GyRCJCIbKEI=?="},
  };
  for (const auto& c : cases) {
    CBase64Codec codec;
    EXPECT_EQ(codec.EncodeWords(c.in.c_str(), 0), c.want) << c.name;
  }
}

TEST(EncodeWords, LengthLimitsTheText) {
  CBase64Codec codec;
  std::string text = "ab" + kOpen + "\x24\x22" + kCloseJ;
  EXPECT_STREQ(codec.EncodeWords(text.c_str(), 1), "a");
  EXPECT_STREQ(codec.EncodeWords(text.c_str(), 5), "ab=?ISO-2022-JP?B?GyRC?=");
}

TEST(EncodeWords, RegressionWorstCaseTextsFitTheResult) {
  // Empty runs, one plain byte apart: 7 input bytes become 27.
  std::string emptyRuns;
  for (int i = 0; i < 2000; ++i) emptyRuns += kOpen + kCloseJ + "a";
  // One-character runs, one plain byte apart: 9 input bytes become 31.
  std::string shortRuns;
  for (int i = 0; i < 2000; ++i) shortRuns += kOpen + "\x24\x22" + kCloseJ + "a";
  CBase64Codec codec;
  EXPECT_EQ(std::string(codec.EncodeWords(emptyRuns.c_str(), 0)).size(), 2000u * 27);
  EXPECT_EQ(std::string(codec.EncodeWords(shortRuns.c_str(), 0)).size(), 2000u * 31);
  EXPECT_STREQ(codec.EncodeWords(kOpen.c_str(), 0), "=?ISO-2022-JP?B?GyRC?=");
  // Its own previous result as input.
  char* previous = codec.EncodeWords("plain", 0);
  EXPECT_STREQ(codec.EncodeWords(previous, 0), "plain");
}

TEST(EncodeHeaderValue, WorkedValues) {
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  } cases[] = {
      {"empty", "", ""},
      {"ascii unchanged", "Meeting at 10:00", "Meeting at 10:00"},
      {"kanji then ascii", Bytes({0x8C, 0x8F, 0x96, 0xBC}) + " test", "=?ISO-2022-JP?B?GyRCN29MPhsoQg==?= test"},
      {"half-width katakana as full-width", Bytes({0xC3, 0xBD, 0xC4}), "=?ISO-2022-JP?B?GyRCJUYlOSVIGyhC?="},
      {"a token is encoded whole", "2025" + Bytes({0x94, 0x4E}) + " x", "=?ISO-2022-JP?B?MjAyNRskQkcvGyhC?= x"},
      {"IBM extension kanji goes as UTF-8", Bytes({0xFB, 0xFC}) + " x", "=?UTF-8?B?6auZ?= x"},
      {"dot lines untouched", ".\r\n", ".\r\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(EncodeHeaderValue(c.in.c_str()), c.want) << c.name;
  EXPECT_STREQ(EncodeHeaderValue(nullptr), "");
}

// Two characters one space apart: a decoder drops white space between adjacent encoded
// words, so they must share one word for the space to arrive.
TEST(EncodeHeaderValue, RegressionSpaceBetweenRunsSurvives) {
  std::string value = Bytes({0x82, 0xA0, ' ', 0x82, 0xA0});
  EXPECT_STREQ(EncodeHeaderValue(value.c_str()), "=?ISO-2022-JP?B?GyRCJCIbKEIgGyRCJCIbKEI=?=");
}

// The result buffer grows with the value: nothing past 999 characters is cut.
TEST(EncodeHeaderValue, RegressionLongValueNotCut) {
  std::string value;
  for (int i = 0; i < 500; ++i) value += Bytes({0x8A, 0xBF, 'x'});
  std::string encoded = EncodeHeaderValue(value.c_str());
  ASSERT_GT(encoded.size(), 1000u);
  auto decoded = std::make_unique<char[]>(encoded.size() + 1);
  DecodeWords(encoded.c_str(), decoded.get());
  CJisCodec codec;
  auto sjis = std::make_unique<char[]>(encoded.size() + 2);
  codec.JisToSjis(decoded.get(), sjis.get(), 1);
  EXPECT_EQ(sjis.get(), value);
}

}  // namespace
