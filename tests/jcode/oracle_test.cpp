// The codecs against independent implementations: the C library's iconv for every JIS X
// 0208 code, and Python's email package for encoded words in both directions.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "jcode/base64_codec.h"
#include "jcode/jis_codec.h"
#include "tests/jcode/jcode_test_util.h"

using jtest::Hex;
using jtest::Iconv;
using jtest::kCloseB;
using jtest::kCloseJ;
using jtest::kOpen;
using jtest::Sjis;

namespace {

constexpr const char* kPython = "/usr/bin/python3";

std::string JisToSjis(const std::string& jis) {
  CJisCodec codec;
  auto out = std::make_unique<char[]>(jis.size() + 2);
  char* end = codec.JisToSjis(jis.c_str(), out.get(), 0);
  return std::string(out.get(), static_cast<size_t>(end - out.get()));
}

std::vector<std::string> AllJisX0208SjisCodes() {
  std::vector<std::string> codes;
  for (int lead = 0x81; lead <= 0xEF; ++lead) {
    if (lead > 0x9F && lead < 0xE0) continue;
    for (int trail = 0x40; trail <= 0xFC; ++trail) {
      if (trail == 0x7F) continue;
      codes.push_back({static_cast<char>(lead), static_cast<char>(trail)});
    }
  }
  return codes;
}

TEST(IconvOracle, EveryDoubleByteCodeRoundTripsAndMatchesIconv) {
  size_t compared = 0;
  for (const std::string& sjis : AllJisX0208SjisCodes()) {
    CJisCodec codec;
    std::string jis = codec.SjisToJis(sjis.c_str());
    ASSERT_EQ(jis.size(), 8u) << Hex(sjis);
    ASSERT_EQ(jis.substr(0, 3), kOpen);
    ASSERT_EQ(jis.substr(5), kCloseB);
    ASSERT_EQ(JisToSjis(jis), sjis) << Hex(sjis);

    bool ok = false;
    std::string theirs = Iconv("ISO-2022-JP", "SHIFT_JIS", sjis, &ok);
    if (!ok) continue;  // a code the C library's table leaves unassigned
    ASSERT_EQ(theirs.size(), 8u) << Hex(sjis) << "-> " << Hex(theirs);
    EXPECT_EQ(theirs.substr(0, 3), kOpen);
    EXPECT_EQ(theirs.substr(5), kCloseB);
    EXPECT_EQ(Hex(jis.substr(3, 2)), Hex(theirs.substr(3, 2))) << "Shift_JIS " << Hex(sjis);
    ++compared;
  }
  // JIS X 0208 assigns 6,879 characters; the oracle must have seen them.
  EXPECT_GE(compared, 6879u);
}

TEST(IconvOracle, AllCodesAsOneTextRoundTrip) {
  std::string text;
  for (const std::string& sjis : AllJisX0208SjisCodes()) text += sjis + (text.size() % 64 ? "" : "a\r\n");
  CJisCodec codec;
  std::string jis = codec.SjisToJis(text.c_str());
  for (unsigned char c : jis) ASSERT_LT(c, 0x80);
  EXPECT_EQ(JisToSjis(jis), text);
}

class PythonEmailOracle : public ::testing::Test {
 protected:
  void SetUp() override {
    if (access(kPython, X_OK) != 0) GTEST_SKIP() << kPython << " is missing";
  }

  // Runs a Python snippet over `input` (written to a file, its name in sys.argv[1]) and
  // returns its standard output.
  static std::string RunPython(const std::string& script, const std::string& input) {
    std::string path = ::testing::TempDir() + "jcode_oracle_" + std::to_string(getpid());
    {
      std::ofstream file(path, std::ios::binary);
      file << input;
    }
    std::string command = std::string(kPython) + " -c '" + script + "' " + path;
    std::FILE* pipe = popen(command.c_str(), "r");
    EXPECT_NE(pipe, nullptr);
    std::string output;
    if (pipe) {
      char buf[4096];
      size_t n;
      while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) output.append(buf, n);
      EXPECT_EQ(pclose(pipe), 0) << "python failed on: " << input;
    }
    std::remove(path.c_str());
    return output;
  }
};

// Each value, UTF-8 in the table, goes to Shift_JIS, through EncodeHeaderValue, and is
// decoded by Python's own RFC 2047 decoder.
TEST_F(PythonEmailOracle, OurEncodedWordsDecodeToTheOriginal) {
  const std::string decode =
      "import sys, email.header\n"
      "value = open(sys.argv[1], \"rb\").read().decode(\"ascii\")\n"
      "parts = email.header.decode_header(value)\n"
      "text = \"\".join(b if isinstance(b, str) else b.decode(c or \"ascii\") for b, c in parts)\n"
      "sys.stdout.buffer.write(text.encode(\"utf-8\"))\n";
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"日本語", "日本語"},
      {"Re: 会議の件について", "Re: 会議の件について"},
      {"あ あ", "あ あ"},
      {"テスト test テスト", "テスト test テスト"},
      {"全角　空白と、句読点。", "全角　空白と、句読点。"},
      {"山田 太郎 <yamada@example.jp>", "山田 太郎 <yamada@example.jp>"},
      {"ｶﾞｷﾞｸﾞ ﾃｽﾄ", "ガギグ テスト"},
      {"機種依存 髙橋さん ①㈱", "機種依存 髙橋さん ①㈱"},
      {"2025年12月 C:\\temp ~/x", "2025年12月 C:\\temp ~/x"},
      {"plain ascii only", "plain ascii only"},
      {"漢字-かな/カナ", "漢字-かな/カナ"},
  };
  for (const auto& c : cases) {
    std::string encoded = EncodeHeaderValue(Sjis(c.in).c_str());
    EXPECT_EQ(RunPython(decode, encoded), c.want) << c.in << " as " << encoded;
  }
  std::string longValue;
  for (int i = 0; i < 60; ++i) longValue += "長い件名です、";
  EXPECT_EQ(RunPython(decode, EncodeHeaderValue(Sjis(longValue).c_str())), longValue);
}

// Python's encoder splits a long value into several words on folded lines; unfolded and
// decoded here, they give the original text with no space added at the splits.
TEST_F(PythonEmailOracle, DecodeWordsReadsWhatPythonWrites) {
  const std::string encode =
      "import sys, email.header\n"
      "text = open(sys.argv[1], \"rb\").read().decode(\"utf-8\")\n"
      "for charset in (\"iso-2022-jp\", \"utf-8\"):\n"
      "    h = email.header.Header(text, charset).encode()\n"
      "    sys.stdout.write(h.replace(\"\\n\", \"\") + \"\\n\")\n";
  const std::string texts[] = {
      "件名のテスト", "これはとても長い件名で、いくつかの符号化語に分けて送られるはずです。最後まで正しく読めるでしょうか",
  };
  for (const std::string& text : texts) {
    std::string lines = RunPython(encode, text);
    size_t nl = lines.find('\n');
    ASSERT_NE(nl, std::string::npos);
    std::string jisWords = lines.substr(0, nl);
    std::string utf8Words = lines.substr(nl + 1, lines.size() - nl - 2);

    auto out = std::make_unique<char[]>(jisWords.size() + 1);
    std::string decoded = JisToSjis(DecodeWords(jisWords.c_str(), out.get()));
    EXPECT_EQ(Hex(decoded), Hex(Sjis(text))) << jisWords;

    // Another charset decodes to its own bytes, which the caller treats as it will.
    auto raw = std::make_unique<char[]>(utf8Words.size() + 1);
    EXPECT_EQ(std::string(DecodeWords(utf8Words.c_str(), raw.get())), text) << utf8Words;
  }
}

}  // namespace
