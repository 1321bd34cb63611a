// RunConvert: each direction end to end through FILE streams, and its errors.
#include "tools/convert.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "tests/jcode/jcode_test_util.h"

using jtest::Bytes;
using jtest::Hex;
using jtest::kCloseB;
using jtest::kCloseJ;
using jtest::kOpen;

namespace {

// Outcome of one run: `status` is 0 on success, 1 for bad input or a failed write, and 2 for an
// unknown direction.
struct ConvertResult {
  int status;
  std::string out;
  std::string err;
};

// Rewinds first because the stream still stands at its end after being written. Appending by count
// keeps NUL bytes.
std::string ReadAll(std::FILE* f) {
  std::rewind(f);
  std::string s;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
  return s;
}

ConvertResult Convert(const std::string& direction, const std::string& input) {
  std::FILE* in = std::tmpfile();
  std::FILE* out = std::tmpfile();
  std::FILE* err = std::tmpfile();
  std::fwrite(input.data(), 1, input.size(), in);
  std::rewind(in);
  // The order of the members matters: a braced list is evaluated left to right, so RunConvert has
  // finished writing before either stream is read back.
  ConvertResult run{RunConvert(direction, in, out, err), ReadAll(out), ReadAll(err)};
  std::fclose(in);
  std::fclose(out);
  std::fclose(err);
  return run;
}

TEST(RunConvert, EachDirection) {
  // Two kanji: 0x8C8F maps to JIS 0x376F and 0x96BC to 0x4C3E. Output closes a run with kCloseB,
  // while input closed with kCloseJ is accepted too.
  const std::string kanji = Bytes({0x8C, 0x8F, 0x96, 0xBC});
  struct Case {
    const char* direction;
    std::string in;
    std::string want;
  } cases[] = {
      {"sjis-to-jis", kanji + "\r\n.\r\n", kOpen + Bytes({0x37, 0x6F, 0x4C, 0x3E}) + kCloseB + "\r\n.\r\n"},
      {"jis-to-sjis", kOpen + Bytes({0x37, 0x6F, 0x4C, 0x3E}) + kCloseJ + "\n", kanji + "\n"},
      {"encode-header", kanji + " test\n", "=?ISO-2022-JP?B?GyRCN29MPhsoQg==?= test\n"},
      {"decode-header", "=?iso-2022-jp?B?GyRCN29MPhsoSg==?= test", kanji + " test"},
      {"decode-header", "", ""},
  };
  for (const auto& c : cases) {
    ConvertResult run = Convert(c.direction, c.in);
    EXPECT_EQ(run.status, 0) << c.direction << ": " << run.err;
    EXPECT_EQ(Hex(run.out), Hex(c.want)) << c.direction;
    EXPECT_EQ(run.err, "");
  }
}

TEST(RunConvert, LargeInputPassesWhole) {
  std::string text;
  // Each 3-byte unit opens and closes its own run, so 300,000 bytes grow to about 900,000 in JIS.
  for (int i = 0; i < 100000; ++i) text += Bytes({0x82, 0xA0, 'a'});
  const std::string kanjiLine = Bytes({0x8C, 0x8F, 0x96, 0xBC});
  ConvertResult there = Convert("sjis-to-jis", text);
  ASSERT_EQ(there.status, 0);
  ConvertResult back = Convert("jis-to-sjis", there.out);
  EXPECT_EQ(back.status, 0);
  EXPECT_EQ(back.out, text);

  // Runs end in ASCII: a backslash and a tilde after Japanese come back as themselves.
  const std::string paths = kanjiLine + "\r\nC:\\temp ~/x\r\n" + kanjiLine + "\\~";
  ConvertResult jis = Convert("sjis-to-jis", paths);
  // The round trip alone could miss a run closed with ESC ( J, since jis-to-sjis takes that close
  // as well.
  EXPECT_EQ(jis.out.find("\x1b(J"), std::string::npos);
  EXPECT_EQ(Convert("jis-to-sjis", jis.out).out, paths);
}

TEST(RunConvert, Errors) {
  ConvertResult unknown = Convert("utf8-to-jis", "x");
  EXPECT_EQ(unknown.status, 2);
  EXPECT_EQ(unknown.out, "");
  EXPECT_NE(unknown.err.find("unknown direction 'utf8-to-jis'"), std::string::npos) << unknown.err;
  EXPECT_NE(unknown.err.find("decode-header"), std::string::npos);

  // The explicit length 5 keeps the NUL inside the string; its zero-based offset is 2.
  ConvertResult nul = Convert("sjis-to-jis", std::string("ab\0cd", 5));
  EXPECT_EQ(nul.status, 1);
  EXPECT_EQ(nul.out, "");
  EXPECT_NE(nul.err.find("offset 2"), std::string::npos) << nul.err;
}

TEST(RunConvert, FailedWriteIsReported) {
  std::FILE* in = std::tmpfile();
  std::fputs("text", in);
  std::rewind(in);
  // Writes to this device fail as if the disk were full. Four bytes fit in the stdio buffer, so
  // the error may surface only when the stream is flushed, and RunConvert must see it before
  // returning.
  std::FILE* full = std::fopen("/dev/full", "w");
  if (!full) GTEST_SKIP() << "/dev/full is missing";
  std::FILE* err = std::tmpfile();
  EXPECT_EQ(RunConvert("sjis-to-jis", in, full, err), 1);
  EXPECT_NE(ReadAll(err).find("cannot write"), std::string::npos);
  std::fclose(in);
  std::fclose(full);
  std::fclose(err);
}

}  // namespace
