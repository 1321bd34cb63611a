// The outgoing charset decision and header encoding: which texts fit ISO-2022-JP, encoded
// words split at character boundaries and each complete, whole words as the unit, and
// folding.
#include "jcode/header_words.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "jcode/base64_codec.h"
#include "jcode/jis_codec.h"
#include "jcode/mail_charset.h"
#include "tests/jcode/jcode_test_util.h"
#include "text/cp932.h"

using jtest::Bytes;
using jtest::Hex;
using jtest::Iconv;
using jtest::Sjis;

namespace {

// The bytes an encoded word carries.
std::string Payload(const std::string& word) {
  const size_t start = word.find("?B?") + 3;
  const size_t end = word.size() - 2;
  auto out = std::make_unique<char[]>(word.size());
  CBase64Codec::DecodeBase64(word.data() + start, word.data() + end, out.get());
  return out.get();
}

std::string ToSjis(const std::string& jis) {
  CJisCodec codec;
  auto out = std::make_unique<char[]>(jis.size() + 2);
  codec.JisToSjis(jis.c_str(), out.get(), 1);
  return out.get();
}

// Every cell of JIS X 0208 is assigned exactly when the C library's ISO-2022-JP decoder
// takes it; the IBM and NEC extensions and user-defined characters are not.
TEST(FitsIso2022Jp, AssignedCellsAgreeWithIconv) {
  int assigned = 0;
  for (unsigned j1 = 0x21; j1 <= 0x7E; ++j1) {
    for (unsigned j2 = 0x21; j2 <= 0x7E; ++j2) {
      char sjis[2];
      CJisCodec::JisPairToSjis(sjis, static_cast<unsigned char>(j1), static_cast<unsigned char>(j2));
      bool theirs = false;
      Iconv("UTF-8", "ISO-2022-JP", "\x1b$B" + Bytes({static_cast<int>(j1), static_cast<int>(j2)}) + "\x1b(B", &theirs);
      const bool ours = IsJisX0208Char(static_cast<unsigned char>(sjis[0]), static_cast<unsigned char>(sjis[1]));
      ASSERT_EQ(ours, theirs) << std::hex << j1 << j2;
      assigned += ours;
    }
  }
  EXPECT_EQ(assigned, 6879);
}

TEST(FitsIso2022Jp, TextsThatFitAndTextsThatDoNot) {
  struct Case {
    const char* name;
    std::string sjis;
    bool fits;
  } cases[] = {
      {"empty", "", true},
      {"ASCII with backslash and tilde", "C:\\temp ~/x\r\n", true},
      {"kanji and kana", Sjis("日本語のテキスト"), true},
      {"half-width kana", Bytes({0xB6, 0xDE, 0xCA, 0xDF}), true},
      {"IBM extension 0xFBFC", Bytes({0xFB, 0xFC}), false},
      {"NEC-selected IBM extension", Sjis("髙"), false},
      {"NEC row 13", Sjis("①"), false},
      {"user-defined area", Bytes({0xF0, 0x40}), false},
      {"unassigned cell in row 2", Bytes({0x81, 0xAD}), false},
      {"lone lead byte at the end", Bytes({'a', 0x82}), false},
      {"byte outside code page 932", Bytes({0x80}), false},
      {"ESC would read as a designation", "a\x1b(Jb", false},
  };
  for (const auto& c : cases) EXPECT_EQ(FitsIso2022Jp(c.sjis), c.fits) << c.name;
}

// Long texts split into several words, each within the encoder's length, each complete:
// a JIS word starts and ends in ASCII, no character is cut, and the words' payloads
// together are the text.
TEST(EncodedWords, LongTextsSplitAtCharacterBoundaries) {
  struct Case {
    const char* name;
    std::string sjis;
    MailCharset charset;
  } cases[] = {
      {"kanji", Sjis("漢字が四十文字以上続く長い長い件名の例です。ここで終わりではなくまだまだ続きます"),
       MailCharset::kIso2022Jp},
      {"ASCII and kanji mixed", Sjis("abc漢字def仮名ghi漢字jkl仮名mno漢字pqr仮名stu漢字vwx仮名yz"), MailCharset::kIso2022Jp},
      {"voiced kana pairs stay whole", "", MailCharset::kIso2022Jp},
      {"UTF-8", Sjis("髙橋さんの機種依存文字①②③を含む長い件名の例です。まだ続きます"), MailCharset::kUtf8},
      {"UTF-8 half-width kana", std::string(50, '\xb1'), MailCharset::kUtf8},
  };
  // ｶﾞ thirty times: a kana and its mark must land in the same word.
  cases[2].sjis.clear();
  for (int i = 0; i < 30; ++i) cases[2].sjis += Bytes({0xB6, 0xDE});
  for (const auto& c : cases) {
    const std::vector<std::string> words = EncodedWords(c.sjis, c.charset);
    ASSERT_GT(words.size(), 1u) << c.name;
    std::string joined;
    for (const std::string& word : words) {
      EXPECT_LE(word.size(), kWordLength) << c.name;
      EXPECT_EQ(word.rfind(std::string("=?") + MailCharsetName(c.charset) + "?B?", 0), 0u) << c.name;
      const std::string bytes = Payload(word);
      if (c.charset == MailCharset::kIso2022Jp) {
        const size_t esc = bytes.rfind('\x1b');
        if (esc != std::string::npos) {
          EXPECT_EQ(bytes.substr(esc, 3), "\x1b(B") << c.name;
        }
        joined += ToSjis(bytes);
      } else {
        bool ok = false;
        Iconv("UTF-16", "UTF-8", bytes, &ok);  // no character cut in two
        EXPECT_TRUE(ok) << c.name << ": " << Hex(bytes);
        joined += bytes;
      }
    }
    if (c.charset == MailCharset::kIso2022Jp) {
      CJisCodec codec;
      EXPECT_EQ(Hex(joined), Hex(ToSjis(codec.SjisToJis(c.sjis.c_str())))) << c.name;
    } else {
      EXPECT_EQ(joined, text::SjisToUtf8(c.sjis)) << c.name;
    }
  }
}

// The unit encoded is a whole white-space-delimited word; adjacent words that need it
// share one phrase with the space between them; ASCII words stand as they are.
TEST(AppendUnstructured, WholeWordsAreTheUnit) {
  struct Case {
    const char* name;
    std::string sjis;
    std::string want;
  } cases[] = {
      {"ASCII unchanged", "Re: Meeting  at 10:00", "Re: Meeting  at 10:00"},
      {"a mixed token is encoded whole", "2025" + Sjis("年") + " x", "=?ISO-2022-JP?B?MjAyNRskQkcvGyhC?= x"},
      {"adjacent words share a phrase", Sjis("あ あ") + " b",
       "=?ISO-2022-JP?B?GyRCJCIbKEIgGyRCJCIbKEI=?= b"},
      {"a word that reads as an encoded word", "=?x?= y", "=?ISO-2022-JP?B?PT94Pz0=?= y"},
      {"control characters", std::string("a\x01") + " b", "=?ISO-2022-JP?B?YQE=?= b"},
  };
  for (const auto& c : cases) {
    HeaderPieces pieces;
    AppendUnstructured(c.sjis, MailCharset::kIso2022Jp, &pieces);
    EXPECT_EQ(JoinPieces(pieces), c.want) << c.name;
  }
}

TEST(AppendFoldedField, FoldsAtPiecesWithinTheLineAndRefusesOver998) {
  HeaderPieces pieces;
  for (int i = 0; i < 12; ++i) pieces.push_back({" ", "word" + std::to_string(i)});
  pieces[0].space.clear();
  std::string out;
  ASSERT_TRUE(AppendFoldedField("Subject", pieces, 998, &out));
  EXPECT_EQ(out,
            "Subject: word0 word1 word2 word3 word4 word5 word6 word7 word8 word9 word10\r\n"
            " word11\r\n");

  // A piece that cannot fold stays on its line, within the hard limit or refused.
  out.clear();
  ASSERT_TRUE(AppendFoldedField("Subject", {{"", std::string(989, 'x')}}, 998, &out));
  EXPECT_EQ(out.size(), 998u + 2);
  EXPECT_FALSE(AppendFoldedField("Subject", {{"", std::string(990, 'x')}}, 998, &out));
  EXPECT_EQ(out.size(), 998u + 2) << "nothing appended on refusal";

  out.clear();
  ASSERT_TRUE(AppendFoldedField("Subject", {}, 998, &out));
  EXPECT_EQ(out, "Subject: \r\n");
}

}  // namespace
