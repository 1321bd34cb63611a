// CPop3MessageReader fed every response of a table whole, one byte at a time and split at
// every point: the result (status, header, body text, spool copy, bytes taken) must be
// the same each way, and while the end marker has not come it must still be reading.
#include "pop3/message_reader.h"

#include <gtest/gtest.h>
#include <stdio.h>

#include <cstdio>
#include <string>
#include <vector>

#include "jcode/jis_codec.h"

namespace {

using namespace std::string_literals;
using Status = CPop3MessageReader::Status;

// Rows are positional. Status and limits come last and have defaults, so a row that completes
// within the default limits stops after spool.
struct ReaderCase {
  const char* name;
  std::string input;  // what follows the status line, end marker included, perhaps more
  std::string header;
  std::string body;
  std::string spool;
  Status status = Status::kComplete;  // after the whole input (kReading: cut off then)
  CPop3MessageReader::Limits limits = {};
};

struct Outcome {
  Status status;
  std::string header, body, spool;
  uint64_t taken;
  size_t consumed;  // bytes Feed took in all
  bool operator==(const Outcome&) const = default;
};

std::string Contents(std::FILE* file) {
  // Switching an update stream from writing to reading needs a reposition; rewind does that and
  // flushes what the reader wrote.
  std::rewind(file);
  std::string text;
  // c is an int so that a 0xFF byte is not mistaken for EOF. Appending byte by byte keeps the NULs
  // that one row expects in the spool.
  for (int c; (c = std::fgetc(file)) != EOF;) text += static_cast<char>(c);
  return text;
}

// Feeds `input` in the pieces that `cuts` (ascending positions) make; after each piece
// the reader must be reading unless the response is over.
Outcome Feed(const ReaderCase& c, const std::vector<size_t>& cuts) {
  std::FILE* spool = std::tmpfile();
  CPop3MessageReader reader;
  reader.Begin(c.limits, spool);
  size_t consumed = 0;
  size_t from = 0;
  std::vector<size_t> ends = cuts;
  // The end of the input closes the last piece, so no cuts means one piece, and a cut at 3 in 10
  // bytes gives 0-3 and 3-10.
  ends.push_back(c.input.size());
  for (size_t to : ends) {
    const size_t took = reader.Feed(c.input.data() + from, to - from);
    consumed += took;
    if (took < to - from) {
      EXPECT_NE(reader.GetStatus(), Status::kReading) << c.name << ": took less while reading";
    }
    if (reader.GetStatus() == Status::kReading) {
      EXPECT_EQ(reader.Taken(), consumed) << c.name;
    }
    // Bytes that Feed left are skipped, not offered again. Pieces after the end are still fed and
    // must give 0, or consumed would run ahead of Taken.
    from = to;
  }
  // Input that ends without a marker leaves the reader in kReading; CutOff turns that into the
  // kCutOff two rows expect. A response already over keeps its status.
  if (reader.GetStatus() == Status::kReading) reader.CutOff();
  Outcome o{reader.GetStatus(), reader.Header(), reader.BodyText(), Contents(spool), reader.Taken(), consumed};
  std::fclose(spool);
  return o;
}

// What one codec for the whole body makes of these lines.
std::string Converted(const std::vector<std::string>& lines) {
  // The codec lives outside the loop so that a JIS run opened in one line can hold in the next: in
  // the row that uses this, the second line has no escape before its $".
  CJisCodec codec;
  std::string out;
  for (const std::string& line : lines) {
    std::vector<char> buffer(line.size() + 3);
    codec.JisToSjis(line.c_str(), buffer.data(), 0);
    out += buffer.data();
  }
  return out;
}

std::vector<ReaderCase> Cases() {
  // The row with NUL bytes needs the s suffix: as plain literals its strings would end at the
  // first \0.
  std::vector<ReaderCase> cases = {
      {"header and body", "Subject: a\r\n\r\nbody\r\n.\r\n", "Subject: a\r\n\r\n", "body\r\n",
       "Subject: a\r\n\r\nbody\r\n"},
      {"doubled stops are undone, lone ones kept", "S: a\r\n\r\n..x\r\n.y\r\n..\r\n...\r\n.\r\n", "S: a\r\n\r\n",
       ".x\r\n.y\r\n.\r\n..\r\n", "S: a\r\n\r\n.x\r\n.y\r\n.\r\n..\r\n"},
      {"lookalike end markers", "S: a\r\n\r\nx.\r\n. \r\n.\rx\r\n.\n\r\n.\r\n", "S: a\r\n\r\n",
       "x.\r\n. \r\n.\rx\r\n.\n\r\n", "S: a\r\n\r\nx.\r\n. \r\n.\rx\r\n.\n\r\n"},
      {"empty response", ".\r\n", "", "", ""},
      {"header without blank line", "Subject: a\r\nFrom: b\r\n.\r\n", "Subject: a\r\nFrom: b\r\n", "",
       "Subject: a\r\nFrom: b\r\n"},
      {"a bare LF LF is no blank line", "Subject: a\n\nX-b: c\r\n\r\nbody\r\n.\r\n",
       "Subject: a\n\nX-b: c\r\n\r\n", "body\r\n", "Subject: a\n\nX-b: c\r\n\r\nbody\r\n"},
      {"empty first line: no header", "\r\nbody\r\n.\r\n", "\r\n", "body\r\n", "\r\nbody\r\n"},
      {"NUL bytes dropped from header and body, kept in the spool", "X: a\0b\r\n\0\r\none\0two\r\n.\r\n"s,
       "X: ab\r\n\r\n", "onetwo\r\n", "X: a\0b\r\n\0\r\none\0two\r\n"s},
      {"what follows the end marker is not taken", "S: a\r\n\r\nb\r\n.\r\n+OK 1 2\r\n", "S: a\r\n\r\n", "b\r\n",
       "S: a\r\n\r\nb\r\n"},
      {"one codec for the whole body", "S: j\r\n\r\n\x1b$B$\"\r\n$\"\x1b(B\r\n.\r\n", "S: j\r\n\r\n",
       Converted({"\x1b$B$\"\r\n", "$\"\x1b(B\r\n"}), "S: j\r\n\r\n\x1b$B$\"\r\n$\"\x1b(B\r\n"},
      {"cut off in the body: whole lines only", "S: a\r\n\r\none\r\nhalf a li", "S: a\r\n\r\n", "one\r\n",
       "S: a\r\n\r\none\r\nhalf a li",
       Status::kCutOff},
      {"cut off inside a lookalike marker", "S: a\r\n\r\nb\r\n.\r", "S: a\r\n\r\n", "b\r\n", "S: a\r\n\r\nb\r\n",
       Status::kCutOff},
  };
  ReaderCase tooLarge{"size bound reached before the marker", "S: a\r\n\r\n0123456789\r\n.\r\n", "S: a\r\n\r\n",
                      "", "S: a\r\n\r\n0123", Status::kTooLarge};
  // The header takes 8 bytes, so a bound of 12 leaves 4 for the body: the spool ends in 0123, and
  // the body text stays empty because no line was finished.
  tooLarge.limits.response = 12;
  cases.push_back(tooLarge);
  ReaderCase bodyText{"body text stops after the line that reaches its bound",
                      "S: a\r\n\r\n0123456\r\nabc\r\n.\r\n", "S: a\r\n\r\n", "0123456\r\n",
                      "S: a\r\n\r\n0123456\r\nabc\r\n"};
  // The first line is 9 bytes with its CRLF, which passes 8 and is still kept whole; abc is then
  // left out of the body text but not of the spool.
  bodyText.limits.bodyText = 8;
  cases.push_back(bodyText);
  ReaderCase spoolBody{"spool keeps the header whole and the body up to its bound",
                       "Subject: long\r\n\r\nbody\r\n.\r\n", "Subj", "body\r\n", "Subject: long\r\n\r\nbod"};
  spoolBody.limits.spoolBody = 3;
  // This bound shortens what Header() returns to Subj; the spool still gets the full header, then
  // bod under its own bound of 3.
  spoolBody.limits.header = 4;
  cases.push_back(spoolBody);
  ReaderCase longLine{"a long body line is converted in pieces", "S: a\r\n\r\n" + std::string(9000, 'x') + "\r\n.\r\n",
                      "S: a\r\n\r\n", std::string(9000, 'x') + "\r\n", "S: a\r\n\r\n" + std::string(9000, 'x') + "\r\n"};
  cases.push_back(longLine);
  return cases;
}

TEST(MessageReader, SameResultWholeByteByByteAndAtEverySplit) {
  for (const ReaderCase& c : Cases()) {
    // Only this run is checked against the table. The others are compared with it, so a failure
    // there points to how the input was cut.
    const Outcome whole = Feed(c, {});
    EXPECT_EQ(whole.status, c.status) << c.name;
    EXPECT_EQ(whole.header, c.header) << c.name;
    EXPECT_EQ(whole.body, c.body) << c.name;
    EXPECT_EQ(whole.spool, c.spool) << c.name;
    EXPECT_EQ(whole.taken, whole.consumed) << c.name;

    std::vector<size_t> everyByte;
    for (size_t i = 1; i < c.input.size(); ++i) everyByte.push_back(i);
    EXPECT_TRUE(Feed(c, everyByte) == whole) << c.name << ": one byte at a time";
    // Long inputs: every split near the start and the end is enough.
    for (size_t i = 1; i < c.input.size(); ++i) {
      // For the 9,013-byte row this leaves 64 splits at each end, 128 in all; inputs of up to 129
      // bytes are split everywhere.
      if (i > 64 && i + 64 < c.input.size()) continue;
      EXPECT_TRUE(Feed(c, {i}) == whole) << c.name << ": split at " << i;
    }
  }
}

TEST(MessageReader, SpoolThatCannotBeWrittenIsReportedAndTheResponseStillReadThrough) {
  std::FILE* full = std::fopen("/dev/full", "w");
  if (!full) GTEST_SKIP() << "no /dev/full";
  CPop3MessageReader reader;
  reader.Begin({}, full);
  // stdio can hold a short write in its buffer, where the device's refusal would not show yet;
  // 10,000 body bytes outgrow the usual buffer.
  const std::string input = "S: a\r\n\r\n" + std::string(10000, 'x') + "\r\n.\r\n";
  EXPECT_EQ(reader.Feed(input.data(), input.size()), input.size());
  EXPECT_EQ(reader.GetStatus(), Status::kComplete);
  EXPECT_TRUE(reader.SpoolFailed());
  std::fclose(full);
}

TEST(MessageReader, BeginStartsAfresh) {
  CPop3MessageReader reader;
  reader.Begin({}, nullptr);
  const std::string first = "S: a\r\n\r\n\x1b$Bhalf";
  reader.Feed(first.data(), first.size());
  reader.CutOff();
  reader.Begin({}, nullptr);
  const std::string second = "S: b\r\n\r\n$\"\r\n.\r\n";
  EXPECT_EQ(reader.Feed(second.data(), second.size()), second.size());
  EXPECT_EQ(reader.GetStatus(), Status::kComplete);
  EXPECT_EQ(reader.Header(), "S: b\r\n\r\n");
  EXPECT_EQ(reader.BodyText(), "$\"\r\n") << "no run carried over from the last message";
  // Both inputs are 15 bytes long, so a count carried over would give 30.
  EXPECT_EQ(reader.Taken(), second.size());
}

}  // namespace
