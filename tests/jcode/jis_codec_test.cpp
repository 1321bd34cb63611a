// CJisCodec: the pair arithmetic, both converters with their run state, malformed input
// and the buffer bounds.
#include "jcode/jis_codec.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "tests/jcode/jcode_test_util.h"

using jtest::Bytes;
using jtest::Hex;
using jtest::kCloseB;
using jtest::kCloseJ;
using jtest::kOpen;

namespace {

std::string ToJis(const std::string& sjis) {
  CJisCodec codec;
  return codec.SjisToJis(sjis.c_str());
}

// JisToSjis into a heap buffer of exactly the documented room, so an overrun shows.
std::string ToSjis(CJisCodec& codec, const std::string& jis, int reset) {
  auto out = std::make_unique<char[]>(jis.size() + 2);
  char* end = codec.JisToSjis(jis.c_str(), out.get(), reset);
  EXPECT_EQ(*end, '\0');
  return std::string(out.get(), static_cast<size_t>(end - out.get()));
}

std::string ToSjis(const std::string& jis) {
  CJisCodec codec;
  return ToSjis(codec, jis, 0);
}

struct PairCase {
  const char* name;
  unsigned sjis;
  unsigned jis;
};

TEST(JisPairArithmetic, WorkedValuesConvertBothWays) {
  const PairCase cases[] = {
      {"hiragana a", 0x82A0, 0x2422}, {"ideographic full stop", 0x8142, 0x2123},
      {"prolonged sound mark", 0x815B, 0x213C}, {"katakana a", 0x8341, 0x2522},
      {"kanji kan", 0x8ABF, 0x3441}, {"first code after 0x9F leads", 0xE040, 0x5F21},
      {"kanji ki", 0xEAA4, 0x7426},
  };
  for (const auto& c : cases) {
    char buf[2];
    char* end = CJisCodec::SjisPairToJis(buf, c.sjis >> 8, c.sjis & 0xFF);
    EXPECT_EQ(end, buf + 2);
    EXPECT_EQ(static_cast<unsigned char>(buf[0]) << 8 | static_cast<unsigned char>(buf[1]), c.jis) << c.name;
    end = CJisCodec::JisPairToSjis(buf, c.jis >> 8, c.jis & 0xFF);
    EXPECT_EQ(end, buf + 2);
    EXPECT_EQ(static_cast<unsigned char>(buf[0]) << 8 | static_cast<unsigned char>(buf[1]), c.sjis) << c.name;
  }
}

TEST(JisPairArithmetic, InverseForEveryJisPair) {
  for (unsigned j1 = 0x21; j1 <= 0x7E; ++j1) {
    for (unsigned j2 = 0x21; j2 <= 0x7E; ++j2) {
      char sjis[2];
      char jis[2];
      CJisCodec::JisPairToSjis(sjis, j1, j2);
      ASSERT_TRUE(CJisCodec::IsSjisLeadByte(sjis[0])) << std::hex << j1 << j2;
      CJisCodec::SjisPairToJis(jis, sjis[0], sjis[1]);
      ASSERT_EQ(static_cast<unsigned char>(jis[0]), j1);
      ASSERT_EQ(static_cast<unsigned char>(jis[1]), j2);
    }
  }
}

TEST(JisLeadBytes, RangesAndLowEightBits) {
  for (int b = 0; b < 256; ++b) {
    bool lead = (b >= 0x81 && b <= 0x9F) || (b >= 0xE0 && b <= 0xFC);
    EXPECT_EQ(CJisCodec::IsSjisLeadByte(b), lead ? 1 : 0) << b;
  }
  EXPECT_EQ(CJisCodec::IsSjisLeadByte(0x182), 1);
  EXPECT_EQ(CJisCodec::IsSjisLeadByte(static_cast<char>(0x82)), 1);  // a signed char
}

struct TextCase {
  const char* name;
  std::string in;
  std::string want;
};

TEST(SjisToJis, ConvertsRunsKatakanaAndMalformedInput) {
  const TextCase cases[] = {
      {"empty", "", ""},
      {"ascii unchanged", "Hello, world\r\n", "Hello, world\r\n"},
      {"one kanji", Bytes({0x82, 0xA0}), kOpen + Bytes({0x24, 0x22}) + kCloseB},
      {"kana and voiced mark combine", Bytes({0xB6, 0xDE}), kOpen + Bytes({0x25, 0x2C}) + kCloseB},
      {"semi-voiced mark combines", Bytes({0xCA, 0xDF}), kOpen + Bytes({0x25, 0x51}) + kCloseB},
      {"u with voiced mark", Bytes({0xB3, 0xDE}), kOpen + Bytes({0x25, 0x74}) + kCloseB},
      {"to with voiced mark", Bytes({0xC4, 0xDE}), kOpen + Bytes({0x25, 0x49}) + kCloseB},
      {"ho with semi-voiced mark", Bytes({0xCE, 0xDF}), kOpen + Bytes({0x25, 0x5D}) + kCloseB},
      {"marks that do not combine stay spacing marks", Bytes({0xB1, 0xDE, 0xB6, 0xDF, 0xDE}),
       kOpen + Bytes({0x25, 0x22, 0x21, 0x2B, 0x25, 0x2B, 0x21, 0x2C, 0x21, 0x2B}) + kCloseB},
      {"run closes for a digit", Bytes({0x91, 0xE6, 0x31, 0x89, 0xF1}),
       kOpen + Bytes({0x42, 0x68}) + kCloseB + "1" + kOpen + Bytes({0x32, 0x73}) + kCloseB},
      {"run closes before the line end", Bytes({0x8A, 0xBF, '\r', '\n'}),
       kOpen + Bytes({0x34, 0x41}) + kCloseB + "\r\n"},
      {"bare LF kept", Bytes({0x8A, 0xBF, '\n', 'x'}), kOpen + Bytes({0x34, 0x41}) + kCloseB + "\nx"},
      {"lone lead byte at the end dropped", Bytes({'a', 0x82, 0xA0, 0x82}),
       "a" + kOpen + Bytes({0x24, 0x22}) + kCloseB},
      {"lead byte takes any trail, CR included", Bytes({0x82, '\r', '\n'}),
       kOpen + Bytes({0x23, 0xEE}) + kCloseB + "\n"},
      {"half-width first and last", Bytes({0xA1, 0xDF}), kOpen + Bytes({0x21, 0x23, 0x21, 0x2C}) + kCloseB},
      {"0x80 0xA0 0xFD 0xFE 0xFF pass as single bytes", Bytes({0x80, 0xA0, 0xFD, 0xFE, 0xFF}),
       Bytes({0x80, 0xA0, 0xFD, 0xFE, 0xFF})},
      {"other escapes copied", "\x1b$@", "\x1b$@"},
  };
  for (const auto& c : cases) EXPECT_EQ(Hex(ToJis(c.in)), Hex(c.want)) << c.name;
}

// Transparency for SMTP belongs to the sending side: the codec writes every full stop
// exactly once, whatever the line holds.
TEST(SjisToJis, RegressionNoDotDoubling) {
  const char* texts[] = {".\r\n", "a\r\n.\r\nb", ".NET\r\n", "...\r\n", "x\n.\n", "."};
  for (const char* t : texts) EXPECT_EQ(ToJis(t), t) << t;
}

TEST(SjisToJis, HalfWidthKatakanaNeverReachTheOutput) {
  std::string all;
  for (int b = 0xA1; b <= 0xDF; ++b) all += static_cast<char>(b);
  std::string jis = ToJis(all);
  for (unsigned char c : jis) EXPECT_LT(c, 0x80);
  // Back to Shift_JIS they are the full-width katakana of the table.
  EXPECT_EQ(Hex(ToSjis(jis).substr(0, 6)), Hex(Bytes({0x81, 0x42, 0x81, 0x75, 0x81, 0x76})));
}

TEST(SjisToJis, RegressionWorstCaseOutputGrowsTheBuffer) {
  // A single byte alternating with a half-width katakana: 9 output bytes per 2 input.
  std::string text;
  for (int i = 0; i < 50000; ++i) text += Bytes({'a', 0xB1});
  CJisCodec codec;
  std::string jis = codec.SjisToJis(text.c_str());
  ASSERT_EQ(jis.size(), 50000u * 9);
  EXPECT_EQ(jis.substr(0, 9), "a" + kOpen + Bytes({0x25, 0x22}) + kCloseB);
  EXPECT_EQ(codec.InRun(), 0);
}

// A codec whose JisToSjis ended inside a run: its next SjisToJis result must still open
// its first run, or the pairs would reach the wire without ESC $ B.
TEST(SjisToJis, RegressionStartsOutsideARunAfterJisToSjis) {
  CJisCodec codec;
  ToSjis(codec, kOpen + Bytes({0x24, 0x22}), 0);
  ASSERT_EQ(codec.InRun(), 1);
  EXPECT_EQ(Hex(codec.SjisToJis(Bytes({'a', 0x82, 0xA0}).c_str())),
            Hex("a" + kOpen + Bytes({0x24, 0x22}) + kCloseB));
  EXPECT_EQ(codec.InRun(), 0);
}

TEST(SjisToJis, AcceptsItsOwnPreviousResult) {
  CJisCodec codec;
  char* first = codec.SjisToJis("plain text");
  EXPECT_STREQ(codec.SjisToJis(first), "plain text");
}

// A lead byte followed by 0x1F would give a zero second byte and end the text there.
TEST(SjisToJis, RegressionMalformedPairNeverWritesNul) {
  std::string jis = ToJis(Bytes({0x82, 0x1F, 'r', 'e', 's', 't'}));
  EXPECT_EQ(Hex(jis), Hex(kOpen + Bytes({0x22, 0x2E}) + kCloseB + "rest"));
}

TEST(JisToSjis, ConvertsRunsAndEscapes) {
  const TextCase cases[] = {
      {"empty", "", ""},
      {"closed by ESC ( B", kOpen + Bytes({0x24, 0x22}) + kCloseB, Bytes({0x82, 0xA0})},
      {"closed by ESC ( J", kOpen + Bytes({0x24, 0x22}) + kCloseJ, Bytes({0x82, 0xA0})},
      {"ESC $ @ opens a run as ESC $ B does", "\x1b$@" + Bytes({0x32, 0x71, 0x35, 0x44}) + kCloseB,
       Bytes({0x89, 0xEF, 0x8B, 0x63})},
      {"ESC ( I gives half-width kana", "a\x1b(I" + Bytes({0x36, 0x40, 0x36, 0x45}) + kCloseB + "b",
       "a" + Bytes({0xB6, 0xC0, 0xB6, 0xC5}) + "b"},
      {"SO and SI give half-width kana", "a\x0e" + Bytes({0x31, 0x5E}) + "\x0f" + Bytes({0x31}),
       "a" + Bytes({0xB1, 0xDE, 0x31})},
      {"kana then a run then plain", "\x1b(I" + Bytes({0x31}) + kOpen + Bytes({0x24, 0x22}) + kCloseJ + Bytes({0x31}),
       Bytes({0xB1, 0x82, 0xA0, 0x31})},
      {"lone byte at the end pairs with 0", kOpen + Bytes({0x24}), Bytes({0x82, 0x7E})},
      {"escape only at a pair boundary", kOpen + Bytes({0x24, 0x1B, '(', 'J'}),
       Bytes({0x82, 0x99, 0x84, 0xC8})},
      {"a line end closes an open run and is kept", kOpen + Bytes({0x34, 0x41, '\r', '\n', 0x34, 0x41}),
       Bytes({0x8A, 0xBF, '\r', '\n', 0x34, 0x41})},
      {"a line end closes kana", "\x1b(I" + Bytes({0x31, '\n', 0x31}), Bytes({0xB1, '\n', 0x31})},
      {"half a pair before a line end is the mark", kOpen + Bytes({0x34, '\n'}), Bytes({0x81, 0xAC, '\n'})},
      {"unclosed run runs to the end of the line", kOpen + Bytes({0x34, 0x41, 0x34, 0x41}),
       Bytes({0x8A, 0xBF, 0x8A, 0xBF})},
      {"plain text around runs", "a" + kOpen + Bytes({0x34, 0x41}) + kCloseB + "b", "a" + Bytes({0x8A, 0xBF}) + "b"},
      {"eight-bit bytes outside a run copied", Bytes({0x82, 0xA0}), Bytes({0x82, 0xA0})},
  };
  for (const auto& c : cases) EXPECT_EQ(Hex(ToSjis(c.in)), Hex(c.want)) << c.name;
}

TEST(JisToSjis, RunStateCarriesToTheNextLineUnlessReset) {
  const std::string first = kOpen + Bytes({0x24, 0x22});
  const std::string second = Bytes({0x24, 0x22});
  CJisCodec carried;
  EXPECT_EQ(Hex(ToSjis(carried, first, 0)), Hex(Bytes({0x82, 0xA0})));
  EXPECT_EQ(carried.InRun(), 1);
  EXPECT_EQ(Hex(ToSjis(carried, second, 0)), Hex(Bytes({0x82, 0xA0})));

  CJisCodec reset;
  ToSjis(reset, first, 0);
  EXPECT_EQ(ToSjis(reset, second, 1), second);
  EXPECT_EQ(reset.InRun(), 0);
}

// How a received body is stored: one codec per message, one line at a time, state
// carried. The lines must come out as the whole text does.
TEST(JisToSjis, LineByLineEqualsWholeText) {
  const std::string body = "Dear " + Bytes({0x8E, 0x52, 0x93, 0x63}) + ",\r\n" + Bytes({0xB6, 0xDE, 0x82, 0xA0}) +
                           "\r\n\r\n.end\r\n";
  const std::string jis = ToJis(body);
  CJisCodec codec;
  std::string joined;
  for (size_t start = 0; start < jis.size();) {
    size_t end = jis.find('\n', start);
    end = end == std::string::npos ? jis.size() : end + 1;
    joined += ToSjis(codec, jis.substr(start, end - start), 0);
    start = end;
  }
  EXPECT_EQ(Hex(joined), Hex(ToSjis(jis)));
  EXPECT_EQ(Hex(joined), Hex("Dear " + Bytes({0x8E, 0x52, 0x93, 0x63}) + ",\r\n" +
                             Bytes({0x83, 0x4B, 0x82, 0xA0}) + "\r\n\r\n.end\r\n"));
}

// A text read in pieces of every size gives what the whole text gives: escapes and pairs
// cut by a read are held for the next one, whatever the line length.
TEST(JisToSjis, ReadsOfAnyLengthEqualTheWholeText) {
  std::string longLine;
  for (int i = 0; i < 3000; ++i) longLine += Bytes({0x44, 0x39, 0x24, 0x24});  // 長い, 12,000 bytes
  const std::string texts[] = {
      kOpen + longLine + kCloseB + "\r\n",
      "x\x1b$@" + Bytes({0x32, 0x71}) + "\x1b(I" + Bytes({0x36, 0x40}) + "\x0e" + Bytes({0x31}) + "\x0f!\r\n" +
          kOpen + Bytes({0x34, 0x41}) + "\n\x1b(Bz",
  };
  for (const auto& text : texts) {
    const std::string whole = ToSjis(text);
    for (size_t piece : {1, 2, 3, 5, 4095, 4096}) {
      CJisCodec codec;
      std::string got;
      for (size_t at = 0; at < text.size(); at += piece) {
        codec.JisToSjisRead(text.data() + at, std::min(piece, text.size() - at), &got);
      }
      codec.JisToSjisEnd(&got);
      ASSERT_EQ(Hex(got), Hex(whole)) << "pieces of " << piece;
    }
  }
  // What a read leaves cut at the very end is converted by the end, as the whole text is.
  CJisCodec codec;
  std::string got;
  const std::string cut = kOpen + Bytes({0x24});
  codec.JisToSjisRead(cut.data(), cut.size(), &got);
  EXPECT_EQ(got, "");
  codec.JisToSjisEnd(&got);
  EXPECT_EQ(Hex(got), Hex(Bytes({0x82, 0x7E})));
}

TEST(JisToSjis, NullOutputUsesTheCodecBuffer) {
  CJisCodec codec;
  std::string jis = kOpen + Bytes({0x34, 0x41}) + kCloseJ + "x";
  char* end = codec.JisToSjis(jis.c_str(), nullptr, 0);
  EXPECT_EQ(Hex(std::string(end - 3, 3)), Hex(Bytes({0x8A, 0xBF, 'x'})));
  // Its own previous result as input, into a fresh buffer of its own.
  char* start = end - 3;
  char* again = codec.JisToSjis(start, nullptr, 1);
  EXPECT_EQ(Hex(std::string(again - 3, 3)), Hex(Bytes({0x8A, 0xBF, 'x'})));
}

// Pairs of eight-bit bytes in a run whose arithmetic gives a zero byte: each becomes the
// substitution mark, and the text after them survives.
TEST(JisToSjis, RegressionMalformedPairNeverWritesNul) {
  const std::vector<std::string> pairs = {Bytes({0x9F, 0x30}), Bytes({0x21, 0xE0}), Bytes({0x22, 0x82})};
  for (const auto& pair : pairs) {
    std::string got = ToSjis(kOpen + pair + kCloseJ + "tail");
    EXPECT_EQ(Hex(got), Hex(Bytes({0x81, 0xAC}) + "tail")) << Hex(pair);
  }
}

TEST(JisToSjis, LongestOutputFitsTheDocumentedRoom) {
  // A lone byte in a run gives two output bytes for one: exactly length + 2 with the NUL.
  const std::string texts[] = {kOpen + "\x24", "\x1b$B\x1b$B\x24", "x", kOpen + "\x24\n\x1b$B\x24\n"};
  for (const auto& t : texts) ToSjis(t);  // the exact-size heap buffer catches an overrun
}

}  // namespace
