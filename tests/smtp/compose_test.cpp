// Composition of outgoing mail without a socket: address finding, the header block, the
// recipients and the DATA stream as the wire must get it.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <cstring>
#include <ctime>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "jcode/header_words.h"
#include "jcode/jis_codec.h"
#include "jcode/mail_charset.h"
#include "text/cp932.h"
#include "smtp/mail_compose.h"
#include "smtp/address.h"
#include "tests/smtp/outgoing_rows.h"
#include "tests/smtp/reader_manifest.h"
#include "tests/smtp/record_builder.h"

namespace {

using vtest::RecordBuilder;

// Every header block is composed at this time (Fri, 18 Dec 2026 08:32:56 UTC).
constexpr std::time_t kWhen = 1797582776;
// Formatted once at start-up, in the zone the process then has. Composing at kWhen gives the same
// text only while TZ is unchanged, so a test that sets TZ has to put it back.
const std::string kDateLine = "Date: " + FormatMailDate(kWhen) + "\r\n";

// Ends with the empty line that closes the header block, so in mail.data the body follows straight
// after this text.
const std::string kFixedTail =
    "X-Mailer: ovane Web-Mail\r\n"
    "Mime-Version: 1.0\r\n"
    "Content-Type: text/plain; charset=iso-2022-jp\r\n"
    "Content-Transfer-Encoding: 7bit\r\n"
    "\r\n";

// あ (0x82 0xA0) as one encoded word.
const char kSjisA[] = "\x82\xa0";
const char kWordA[] = "=?ISO-2022-JP?B?GyRCJCIbKEI=?=";

// Splits at CR LF only and drops it; a lone CR or LF stays inside its line, where a check can find
// it. "a\r\nb\r\n" gives "a" and "b", with no empty line after the last CR LF.
std::vector<std::string> WireLines(const std::string& data) {
  std::vector<std::string> lines;
  size_t at = 0;
  while (at < data.size()) {
    size_t end = data.find("\r\n", at);
    // A last line without CR LF runs to the end of the data; at then passes data.size() and the
    // loop stops.
    if (end == std::string::npos) end = data.size();
    lines.push_back(data.substr(at, end - at));
    at = end + 2;
  }
  return lines;
}

// Position of the last escape back to one-byte text on a line, or npos.
size_t LastRunClose(const std::string& line) {
  const size_t roman = line.rfind("\x1b(J"), ascii = line.rfind("\x1b(B");
  // npos is the largest size_t, so std::max would pick the escape that is missing. Both searches
  // are therefore tested before the comparison.
  if (roman == std::string::npos) return ascii;
  if (ascii == std::string::npos) return roman;
  return std::max(roman, ascii);
}

// ---------------------------------------------------------------------------------------

struct FindCase {
  const char* name;
  const char* text;
  int want;  // position of the at sign, -1 for none
};

// The trail byte of a Shift_JIS character may be 0x40, the code of "@", so a plain byte search
// would stop inside a character. In "\x81\x40@" the first two bytes are one character and the
// answer is 2. A lead byte just before the terminator must not make the search step over the
// terminator.
TEST(FindCharSjis, FindsAtSignsOutsideDoubleByteCharacters) {
  const FindCase cases[] = {
      {"plain", "taro@example.jp", 4},
      {"empty", "", -1},
      {"trail byte 0x40 is not an at sign", "\x81\x40", -1},
      {"after a double-byte character", "\x81\x40@", 2},
      {"lead byte before the terminator", "ab\x81", -1},
      {"half-width katakana is one byte", "\xb1@", 1},
  };
  for (const FindCase& c : cases) {
    const char* got = FindCharSjis(c.text, '@');
    // Null becomes -1 before any subtraction, because a null pointer has no distance from c.text.
    int pos = got == nullptr ? -1 : static_cast<int>(got - c.text);
    EXPECT_EQ(pos, c.want) << c.name;
  }
}

struct AddressCase {
  const char* name;
  std::string text;
  // Null and an empty address are different results: "<>" gives "", while an empty text gives
  // null.
  std::optional<std::string> want;  // none: null
};

// Text in angle brackets is taken first; otherwise quoted text and double-byte characters are
// passed over and the rest is copied, a trailing comment included. 511 letters and the terminator
// fill the buffer, while 512 letters give null, never a cut address. The 511-letter case has no at
// sign and is still returned, so a result is no proof that there is one.
TEST(ExtractAddress, FindsTheAddressTheWayListsAreWritten) {
  const AddressCase cases[] = {
      {"quoted name and brackets", "\"Taro Yamada\" <taro@example.jp>", "taro@example.jp"},
      {"bare address with comment", "taro@example.jp (Taro)", "taro@example.jp (Taro)"},
      {"leading spaces dropped", "   taro@example.jp", "taro@example.jp"},
      {"brackets win over earlier text", "taro@a.jp <hanako@b.jp> x", "hanako@b.jp"},
      {"unclosed bracket runs to the end", "Taro <taro@example.jp", "taro@example.jp"},
      {"quoted at sign is passed over", "\"a@b\" c@d", "c@d"},
      {"only a quoted text", "\"a@b\"", std::nullopt},
      {"unclosed quote", "\"a@b c@d", std::nullopt},
      {"double-byte name then address", "\x8e\x52\x93\x63taro@example.jp", "taro@example.jp"},
      {"double-byte only", "\x8e\x52\x93\x63", std::nullopt},
      {"tab is an ordinary byte", "\ttaro@example.jp", "\ttaro@example.jp"},
      {"empty", "", std::nullopt},
      {"spaces only", "   ", std::nullopt},
      {"empty brackets", "<>", ""},
      {"longest that fits", std::string(511, 'a'), std::string(511, 'a')},
      {"too long for the buffer", std::string(512, 'a'), std::nullopt},
  };
  for (const AddressCase& c : cases) {
    char buffer[kAddressBufferSize];
    const char* got = ExtractAddressInto(c.text.c_str(), buffer, sizeof buffer);
    std::optional<std::string> result;
    // Assigned only when not null, since a std::string can't be built from a null pointer.
    if (got != nullptr) result = got;
    EXPECT_EQ(result, c.want) << c.name;
  }
}

// ---------------------------------------------------------------------------------------

struct BodyCase {
  const char* name;
  std::string jis;
  std::string want;
};

// The server takes one full stop off each line that begins with one, so "...more" has to leave as
// "....more". Line starts are judged after lone CR and LF have become CR LF, which is why "a\n.x"
// gains a full stop too. AppendWireBody adds no final line end: "a\r\n." gives "a\r\n..", and
// closing the DATA stream is left to ComposeMail.
TEST(WireBody, MendFullStopTransparencyAndCrLfLineEnds) {
  const BodyCase cases[] = {
      {"plain text unchanged", "Hello\r\nworld", "Hello\r\nworld"},
      {"lone full stop", "a\r\n.\r\nb", "a\r\n..\r\nb"},
      {"text starting with a full stop", ".NET\r\n...more\r\n", "..NET\r\n....more\r\n"},
      {"full stop at the very start", ".\r\n", "..\r\n"},
      {"final full stop without line end", "a\r\n.", "a\r\n.."},
      {"lone LF becomes CR LF", "a\nb\n", "a\r\nb\r\n"},
      {"lone CR becomes CR LF", "a\rb", "a\r\nb"},
      {"full stop after a lone LF", "a\n.x", "a\r\n..x"},
      {"empty", "", ""},
      {"full stop inside a line unchanged", "a.b\r\n", "a.b\r\n"},
      {"Japanese run kept", "\x1b$B$\"\x1b(B\r\n", "\x1b$B$\"\x1b(B\r\n"},
  };
  for (const BodyCase& c : cases) {
    std::string got;
    AppendWireBody(c.jis, &got);
    EXPECT_EQ(got, c.want) << c.name;
  }
}

TEST(WireBody, MendNoLineOver998BytesStuffedAfterTheBreak) {
  // 998 letters fill the first wire line; the rest begins with a full stop, which the
  // server would strip unless it is doubled.
  std::string line = std::string(998, 'x') + ".tail";
  std::string got;
  AppendWireBody(line, &got);
  EXPECT_EQ(got, std::string(998, 'x') + "\r\n..tail");

  // The doubled full stop counts toward the limit, so the break has to be placed by the stuffed
  // length, not by the length of the input.
  std::string dotted = "." + std::string(998, 'y');  // 999 bytes once stuffed
  got.clear();
  AppendWireBody(dotted, &got);
  for (const std::string& l : WireLines(got)) EXPECT_LE(l.size(), kMaxWireLine);
  EXPECT_EQ(got.substr(0, 2), "..");

  // A run left open at a line end (text not from our codec) is closed there too, and an
  // odd byte inside it still leaves room for the closing escape.
  std::string open = "\x1b$B" + std::string(994, '$') + "x\r\nend";
  got.clear();
  AppendWireBody(open, &got);
  for (const std::string& l : WireLines(got)) EXPECT_LE(l.size(), kMaxWireLine) << l.size();
  // The open line is 3 + 994 + 1 = 998 bytes and fits as it stands, but the 3-byte closing escape
  // would make it 1001, so it has to break earlier. The run is closed before the CR LF and opened
  // again before "end", as the input never closed it.
  EXPECT_NE(got.find("\x1b(B\r\n\x1b$Bend"), std::string::npos);
}

TEST(WireBody, MendNoLineOver998BytesJapaneseRunClosedAndReopened) {
  // 1,500 kanji on one line: 3,000 bytes inside one run.
  std::string sjis;
  for (int i = 0; i < 1500; ++i) sjis += "\x8a\xbf";
  sjis += "\r\nend";
  CJisCodec codec;
  std::string jis = codec.SjisToJis(sjis.c_str());
  std::string got;
  AppendWireBody(jis, &got);

  std::vector<std::string> lines = WireLines(got);
  // Each wire line spends 6 bytes on its two escapes, which leaves 992 bytes or 496 kanji. 1,500
  // kanji therefore need four lines (3 x 496 = 1,488, then 12), and "end" is the fifth.
  ASSERT_GE(lines.size(), 5u);
  for (const std::string& l : lines) {
    EXPECT_LE(l.size(), kMaxWireLine);
    // Every wire line ends outside a run: the last escape on it is a one-byte one.
    size_t open = l.rfind("\x1b$B"), close = l.rfind("\x1b(B");
    if (open != std::string::npos) {
      EXPECT_TRUE(close != std::string::npos && close > open) << l.size();
    }
  }
  // The breaks lose nothing: the lines decode back to the stored text.
  std::string joined;
  // Leaves out the last line, "end". The close and reopen escapes at each break stay in the joined
  // text and must decode to nothing.
  for (size_t i = 0; i + 1 < lines.size(); ++i) joined += lines[i];
  CJisCodec back;
  // A two-byte character stays two bytes in Shift_JIS and the escapes disappear, so the output is
  // no longer than the input; the extra bytes leave room for the terminator.
  std::vector<char> out(joined.size() + 2);
  back.JisToSjis(joined.c_str(), out.data(), 1);
  EXPECT_EQ(std::string(out.data()), sjis.substr(0, 3000));
  EXPECT_EQ(lines.back(), "end");
}

// Random bodies as the codec makes them: whatever the mix of text, line ends, full stops
// and long lines, every wire line ends in CR LF and fits, and what the server keeps (one
// full stop taken from lines that begin with one) decodes to the same text.
TEST(WireBody, RandomBodiesKeepEveryRuleAndLoseNothing) {
  // The fixed seed makes a failing round come back when the test is run again, and the round
  // number in the messages tells which one it was.
  std::mt19937 random(20261218);
  // Gives 0 to n - 1; n must be above zero because it is the divisor.
  auto pick = [&](int n) { return static_cast<int>(random() % static_cast<unsigned>(n)); };
  // Pieces are joined without regard to their neighbours, so "\r" followed by "\n" becomes one CR
  // LF, and a full stop may land at a line start or in the middle of a line.
  const char* pieces[] = {"a", "Z", " ", ".", "..", "\r\n", "\n", "\r", "\x8a\xbf", "\x82\xa0",
                          "\xb1", "\xde", "0"};
  for (int round = 0; round < 300; ++round) {
    std::string sjis;
    // One round in ten aims at up to 4,000 bytes, the others at up to 300. It is a lower bound for
    // the loop, since the last piece may carry the text well past it.
    const int length = 1 + pick(round % 10 == 0 ? 4000 : 300);
    while (static_cast<int>(sjis.size()) < length) {
      sjis += pieces[pick(static_cast<int>(std::size(pieces)))];
      // Now and then adds up to 1,199 equal letters or full stops, which can pass the line limit
      // in one-byte text. With full stops the forced break falls before another one, which then
      // needs doubling.
      if (pick(50) == 0) sjis += std::string(static_cast<size_t>(pick(1200)), pick(2) ? 'x' : '.');
      if (pick(50) == 0) {
        // Up to 699 double-byte characters, 1,398 bytes, so that a forced break also falls inside
        // a two-byte run and must not split a pair.
        for (int i = pick(700); i > 0; --i) sjis += "\x88\x9f";
      }
    }
    CJisCodec codec;
    const std::string jis = codec.SjisToJis(sjis.c_str());
    std::string wire;
    AppendWireBody(jis, &wire);

    std::string kept;  // what a server keeps, without the line ends
    size_t at = 0;
    while (at < wire.size()) {
      size_t end = wire.find("\r\n", at);
      if (end == std::string::npos) end = wire.size();
      std::string line = wire.substr(at, end - at);
      ASSERT_LE(line.size(), kMaxWireLine) << "round " << round;
      // The split above takes CR LF pairs only, so a CR or LF found here is a lone one that
      // AppendWireBody let through.
      ASSERT_EQ(line.find_first_of("\r\n"), std::string::npos) << "round " << round;
      const size_t open = line.rfind("\x1b$B");
      if (open != std::string::npos) {  // every line ends outside a two-byte run
        const size_t close = LastRunClose(line);
        ASSERT_TRUE(close != std::string::npos && close > open) << "round " << round;
      }
      // Takes off one full stop, as the server does. On an empty line, line[0] reads the string's
      // terminating NUL, so no length test is needed.
      kept += line[0] == '.' ? line.substr(1) : line;
      at = end + 2;
    }
    std::string sent;
    // Line ends are dropped here as they were in kept, because the forced breaks add CR LF pairs
    // that the body never had.
    for (char c : jis) {
      if (c != '\r' && c != '\n') sent += c;
    }
    auto decoded = [](const std::string& text) {
      CJisCodec back;
      std::vector<char> out(text.size() + 2);
      back.JisToSjis(text.c_str(), out.data(), 1);
      return std::string(out.data());
    };
    // Compared after decoding, not byte by byte: a break inside a run adds a closing and an
    // opening escape to kept that sent doesn't have.
    ASSERT_EQ(decoded(kept), decoded(sent)) << "round " << round;
  }
}

// ---------------------------------------------------------------------------------------

class ComposeMailTest : public ::testing::Test {
 protected:
  // With from null the From line shows the sender address. The date is fixed so that whole header
  // blocks can be compared.
  ComposeError Compose(const char* from = nullptr) {
    ComposeOptions options;
    options.date = kWhen;
    return ComposeMail(builder.Record(), from, "sender@example.jp", options, &mail);
  }
  // Fields that were set stay set from one Compose() to the next within a test; the table loops
  // assign a new builder to start from a fresh record.
  RecordBuilder builder;
  // Reused by every Compose() in a test, so ComposeMail has to replace what an earlier call left
  // and not add to it.
  ComposedMail mail;
};

TEST_F(ComposeMailTest, DisplayNameToEmptyCcAndOneBcc) {
  builder.Set(&MessageRecord::to, "\"Taro\" <taro@example.jp>")
      .Set(&MessageRecord::bcc, "hidden@example.jp")
      .Set(&MessageRecord::subject, "Hello")
      .Set(&MessageRecord::body, "Body\r\n");
  ASSERT_EQ(Compose(), ComposeError::kNone);
  // The Bcc address is a recipient only. The exact header comparison below shows that it gets no
  // line there, and that an empty Cc gets none either.
  EXPECT_EQ(mail.recipients, (std::vector<std::string>{"taro@example.jp", "hidden@example.jp"}));
  EXPECT_EQ(mail.header,
            "To: \"Taro\" <taro@example.jp>\r\n"
            "Subject: Hello\r\n"
            "From: sender@example.jp\r\n" +
                kDateLine + kFixedTail);
  // The body already ends in CR LF, so only the closing full stop line follows it.
  EXPECT_EQ(mail.data, mail.header + "Body\r\n.\r\n");
}

struct ListCase {
  const char* name;
  const char* to;
  std::vector<std::string> wantRecipients;
  std::string wantToLines;
};

TEST_F(ComposeMailTest, AddressListEntries) {
  const ListCase cases[] = {
      {"two To lines", "a@x.jp\r\nb@y.jp", {"a@x.jp", "b@y.jp"}, "To: a@x.jp\r\nTo: b@y.jp\r\n"},
      {"separator runs and tabs", "\r\n\ta@x.jp\t\t\nb@y.jp\r\n", {"a@x.jp", "b@y.jp"},
       "To: a@x.jp\r\nTo: b@y.jp\r\n"},
      {"commas form one entry", "a@x.jp, b@y.jp", {"a@x.jp, b@y.jp"}, "To: a@x.jp, b@y.jp\r\n"},
      {"commas with brackets", "A <a@x.jp>, B <b@y.jp>", {"a@x.jp"},
       "To: A <a@x.jp>, B <b@y.jp>\r\n"},
      {"quoted at sign only", "\"a@x.jp\"", {}, "To: \"a@x.jp\"\r\n"},
      {"entry without at sign", "nobody\r\na@x.jp", {"a@x.jp"}, "To: a@x.jp\r\n"},
      {"Japanese display name", "\x82\xa0 <a@x.jp>", {"a@x.jp"},
       std::string("To: ") + kWordA + " <a@x.jp>\r\n"},
  };
  for (const ListCase& c : cases) {
    builder = RecordBuilder();
    builder.Set(&MessageRecord::to, c.to);
    ASSERT_EQ(Compose(), ComposeError::kNone) << c.name;
    EXPECT_EQ(mail.recipients, c.wantRecipients) << c.name;
    // To lines open the header block, so comparing its start is enough. A line written for
    // "nobody" would come first and fail here.
    EXPECT_EQ(mail.header.substr(0, c.wantToLines.size()), c.wantToLines) << c.name;
  }
}

TEST_F(ComposeMailTest, MessageIdLinesOnlyWithAnId) {
  // A record with nothing set still composes: the Subject line is written even when empty, while
  // To and Message-Id lines are left out.
  ASSERT_EQ(Compose(), ComposeError::kNone);
  EXPECT_EQ(mail.header, "Subject: \r\nFrom: sender@example.jp\r\n" + kDateLine + kFixedTail);

  builder.Set(&MessageRecord::messageId, "<123.456@example.jp>");
  ASSERT_EQ(Compose(), ComposeError::kNone);
  EXPECT_EQ(mail.header,
            "Subject: \r\nFrom: sender@example.jp\r\n" + kDateLine +
            "Message-Id: <123.456@example.jp>\r\n"
            "X-OVane-Id: <123.456@example.jp>\r\n" +
                kFixedTail);
}

TEST_F(ComposeMailTest, JapaneseSubjectFromOverrideAndBody) {
  builder.Set(&MessageRecord::subject, kSjisA).Set(&MessageRecord::body, "\x82\xa0\r\n.\r\n");
  ASSERT_EQ(Compose("\x82\xa0 <author@example.jp>"), ComposeError::kNone);
  EXPECT_NE(mail.header.find(std::string("Subject: ") + kWordA + "\r\n"), std::string::npos);
  EXPECT_NE(mail.header.find(std::string("From: ") + kWordA + " <author@example.jp>\r\n"),
            std::string::npos);
  // The stored "." line goes out as "..", so the single "." after it is the only one that ends the
  // DATA stream.
  EXPECT_EQ(mail.data.substr(mail.header.size()), "\x1b$B$\"\x1b(B\r\n..\r\n.\r\n");
}

// A run of CR and LF inside a value becomes one space: the four bytes between "Author" and "body"
// leave a single one. Kept as stored, the subject would start a Bcc line of its own, and the empty
// line in the From text would end the header block early.
TEST_F(ComposeMailTest, MendNoCrLfFromTheStoreStartsAHeaderLine) {
  builder.Set(&MessageRecord::subject, "Hi\r\nBcc: victim@example.jp")
      .Set(&MessageRecord::messageId, "<id@x>\nX-Evil: 1")
      .Set(&MessageRecord::to, "a@x.jp");
  ASSERT_EQ(Compose("Author\r\n\r\nbody injection"), ComposeError::kNone);
  EXPECT_EQ(mail.header,
            "To: a@x.jp\r\n"
            "Subject: Hi Bcc: victim@example.jp\r\n"
            "From: Author body injection\r\n" + kDateLine +
            "Message-Id: <id@x> X-Evil: 1\r\n"
            "X-OVane-Id: <id@x> X-Evil: 1\r\n" +
                kFixedTail);
}

// The first entry is 605 bytes, past the 511 an address may have. The second case has 1,005 bytes
// of From text without a space to fold at. Both are refused as a whole, and mail is left empty so
// that no half-composed message can be sent.
TEST_F(ComposeMailTest, MendOversizedValuesRefuseTheWholeMessage) {
  struct Case {
    const char* name;
    std::string to;
    std::string from;
    ComposeError want;
  } cases[] = {
      {"entry past the address buffer", std::string(600, 'a') + "@x.jp", "a@x.jp", ComposeError::kEntryTooLong},
      {"unbreakable From line past 998 bytes", "a@x.jp", std::string(1000, 'f') + "@x.jp",
       ComposeError::kHeaderLineTooLong},
  };
  for (const Case& c : cases) {
    builder = RecordBuilder();
    builder.Set(&MessageRecord::to, c.to).Set(&MessageRecord::body, "x");
    EXPECT_EQ(Compose(c.from.c_str()), c.want) << c.name;
    EXPECT_TRUE(mail.recipients.empty() && mail.header.empty() && mail.data.empty()) << c.name;
  }
}

TEST_F(ComposeMailTest, MendHeaderBlockPast64KiloBytesGrows) {
  std::string list;
  int n = 0;
  // An entry is 18 bytes: "u" and five digits, "@example.jp" and LF. The strict comparison leaves
  // at least one byte of the field for the terminator.
  while (list.size() + 18 < sizeof(MessageRecord::to)) {
    char entry[32];
    std::snprintf(entry, sizeof entry, "u%05d@example.jp\n", n++);
    list += entry;
  }
  builder.Set(&MessageRecord::to, list).Set(&MessageRecord::cc, list);
  ASSERT_EQ(Compose(), ComposeError::kNone);
  EXPECT_GT(mail.header.size(), 65536u);
  // The same addresses stand in To and Cc and are counted twice: duplicates are not merged.
  EXPECT_EQ(mail.recipients.size(), static_cast<size_t>(2 * n));
  // The fixed lines must still close the block, which shows that nothing was cut from its end.
  EXPECT_EQ(mail.header.substr(mail.header.size() - kFixedTail.size()), kFixedTail);
}

TEST_F(ComposeMailTest, UnterminatedFieldsStopAtTheirEnd) {
  MessageRecord& r = builder.Record();
  std::memset(r.subject, 'S', sizeof r.subject);  // no NUL inside the field
  ASSERT_EQ(Compose(), ComposeError::kNone);
  // Exactly as many letters as the field has bytes, then CR LF: the length must come from the
  // field's size, not from a terminator.
  EXPECT_NE(mail.header.find("Subject: " + std::string(sizeof r.subject, 'S') + "\r\n"),
            std::string::npos);
}

// Every row of the outgoing table, in each way it can go, read by Python's email package:
// subject, names, addresses and body as composed, and the wire rules every reader needs.
TEST(ComposedMailReader, EveryRowReadsAsComposed) {
  namespace fs = std::filesystem;
  // The process id keeps test runs that go on at the same time out of each other's files.
  const fs::path dir = fs::temp_directory_path() / ("vordex-compose-reader-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  std::ofstream manifest(dir / "manifest");
  int n = 0;
  for (const vtest::OutgoingRow& row : vtest::OutgoingRows()) {
    for (bool eightBitMime : {false, true}) {
      // Only UTF-8 rows change with the server's 8BITMIME support, so they are composed twice and
      // the other rows once.
      if (eightBitMime && row.charset != MailCharset::kUtf8) continue;
      RecordBuilder record;
      vtest::FillRecord(row, &record);
      ComposeOptions options;
      options.eightBitMime = eightBitMime;
      ComposedMail mail;
      ASSERT_EQ(ComposeMail(record.Record(), vtest::StoredText(row.from).c_str(), "gateway@example.jp", options,
                            &mail),
                ComposeError::kNone)
          << row.name;
      EXPECT_EQ(mail.charset, row.charset) << row.name;
      const fs::path eml = dir / (std::to_string(n++) + ".eml");
      // The temporary stream closes at the end of this statement, so the file is complete before
      // the reader opens it. Binary mode keeps the line ends as they are.
      std::ofstream(eml, std::ios::binary) << vtest::AsStored(mail.data);
      manifest << vtest::ManifestLine(row, eml.string(), vtest::RowEncoding(row, eightBitMime));
    }
  }
  // Closed before the check, as lines still in the stream's buffer would be missing from what the
  // reader sees.
  manifest.close();
  EXPECT_EQ(vtest::ReaderCheck(VORDEX_SOURCE_DIR_DEFAULT, (dir / "manifest").string()), 0);
  // A failed ASSERT above returns before this line and leaves the directory in place; a failed
  // reader check does not, as EXPECT carries on.
  fs::remove_all(dir);
}

// Random texts of the kinds users type (kanji, kana, half-width kana with marks, "\" and
// "~" after Japanese, digits glued to kanji, IBM and NEC characters), as subjects,
// quoted display names and bodies: the reader sees each as composed (on the ISO-2022-JP
// path half-width kana full-width, as the codec writes them).
TEST(ComposedMailReader, RandomTextsReadAsComposed) {
  namespace fs = std::filesystem;
  const char* const pieces[] = {"会議", "の件", "テスト", "ｶﾞｲﾄﾞ", "ﾊﾟｽ", "ｱｲｳ", "C:\\temp", "~/x", "2025年",
                                "v2.0版", "(案)", "Re:", "abc", "OK", "、", "。", "「引用」", "髙橋", "①", "㈱",
                                "Ⅲ", "ａｂｃ", "１２３", "データ", "ﾃﾞｰﾀ"};
  std::mt19937 random(20261218);
  auto text = [&](int words) {
    std::string t;
    for (int i = 0; i < words; ++i) {
      // A space goes between two words about two times in three. The rest are glued, so that
      // changes between Japanese and ASCII also come without a space.
      if (!t.empty() && random() % 3 != 0) t += ' ';
      t += pieces[random() % std::size(pieces)];
    }
    return t;
  };
  // What a reader sees of a text: on the ISO-2022-JP path as the codec writes it.
  auto seen = [](const std::string& utf8, MailCharset charset) {
    if (charset == MailCharset::kUtf8) return utf8;
    CJisCodec codec;
    const std::string jis = codec.SjisToJis(vtest::StoredText(utf8).c_str());
    std::vector<char> sjis(jis.size() + 2);
    CJisCodec back;
    back.JisToSjis(jis.c_str(), sjis.data(), 1);
    return text::SjisToUtf8(sjis.data());
  };
  const fs::path dir = fs::temp_directory_path() / ("vordex-compose-random-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  std::ofstream manifest(dir / "manifest");
  for (int n = 0; n < 200; ++n) {
    vtest::OutgoingRow row{};
    row.name = "random";
    const std::string name = text(1 + static_cast<int>(random() % 4));
    std::string quoted;  // the name as a quoted string: "\" and "\"" escaped
    for (char c : name) quoted += (c == '\\' || c == '"') ? std::string("\\") + c : std::string(1, c);
    row.to = {"\"" + quoted + "\" <u" + std::to_string(n) + "@example.jp>"};
    row.subject = text(1 + static_cast<int>(random() % 30));
    row.from = "taro@example.jp";
    row.body = text(5) + "\r\n" + text(12) + "\r\n";
    // One charset serves the whole message, so subject, name and body are tested together: a
    // single "①" in the body moves the subject to UTF-8 too. The From text is plain ASCII and
    // can't change the answer.
    const bool fits = FitsIso2022Jp(vtest::StoredText(row.subject + name + row.body));
    row.charset = fits ? MailCharset::kIso2022Jp : MailCharset::kUtf8;
    row.readerTo = {{seen(name, row.charset), "u" + std::to_string(n) + "@example.jp"}};
    row.readerFrom = {{"", "taro@example.jp"}};
    row.readerSubject = seen(row.subject, row.charset);
    row.readerBody = seen(row.body, row.charset);
    RecordBuilder record;
    vtest::FillRecord(row, &record);
    ComposedMail mail;
    // Composed without options, which is why the manifest line below is written for a server
    // without 8BITMIME.
    ASSERT_EQ(ComposeMail(record.Record(), "taro@example.jp", "taro@example.jp", &mail), ComposeError::kNone);
    ASSERT_EQ(mail.charset, row.charset) << row.subject;
    const fs::path eml = dir / (std::to_string(n) + ".eml");
    std::ofstream(eml, std::ios::binary) << vtest::AsStored(mail.data);
    manifest << vtest::ManifestLine(row, eml.string(), vtest::RowEncoding(row, false));
  }
  manifest.close();
  EXPECT_EQ(vtest::ReaderCheck(VORDEX_SOURCE_DIR_DEFAULT, (dir / "manifest").string()), 0);
  fs::remove_all(dir);
}

// The header form of address entries: ASCII as written; a name that needs encoding is
// encoded whole, quotes dropped; a name before a bare address goes before it in angle
// brackets; a comment is encoded inside its parentheses; an address that is not ASCII
// goes as text, never as raw 8-bit bytes.
TEST(AppendAddressEntry, HeaderFormsOfEntries) {
  const std::string kana = "\x82\xa0";  // あ
  const std::string word = kWordA;
  struct Case {
    const char* name;
    std::string entry;
    std::string want;
  } cases[] = {
      {"ASCII as written", "\"Taro (Sales)\"  <t@x.jp>", "\"Taro (Sales)\"  <t@x.jp>"},
      {"quoted name, quotes dropped", "\"" + kana + " (a)\" <a@x.jp>",
       "=?ISO-2022-JP?B?GyRCJCIbKEIgKGEp?= <a@x.jp>"},
      {"name glued to the bracket", kana + "<a@x.jp>", word + " <a@x.jp>"},
      {"name before a bare address", kana + " a@x.jp", word + " <a@x.jp>"},
      {"comment after a bare address", "a@x.jp (" + kana + ")", "a@x.jp (" + word + ")"},
      {"comment after brackets", "<a@x.jp> (" + kana + ")", "<a@x.jp> (" + word + ")"},
      {"comma list", "A <a@x.jp>, " + kana + " <b@x.jp>", "A <a@x.jp>, " + word + " <b@x.jp>"},
      {"comma inside a quoted name", "\"" + kana + ", x\" <a@x.jp>", "=?ISO-2022-JP?B?GyRCJCIbKEIsIHg=?= <a@x.jp>"},
      {"address that is not ASCII", "<" + kana + "@x.jp>", "=?ISO-2022-JP?B?PBskQiQiGyhCQHguanA+?="},
  };
  // Each entry starts with an empty HeaderPieces, because AppendAddressEntry adds to what is
  // there. A comma splits the list only outside quotes: in "あ, x" it is encoded as part of the
  // name.
  for (const Case& c : cases) {
    HeaderPieces pieces;
    AppendAddressEntry(c.entry, MailCharset::kIso2022Jp, &pieces);
    EXPECT_EQ(JoinPieces(pieces), c.want) << c.name;
  }
}

TEST(FormatMailDate, Rfc5322FormInTheLocalZone) {
  const char* saved = std::getenv("TZ");
  // Copied before the first setenv, which may overwrite or free the text getenv pointed to. After
  // that, saved only tells whether TZ was set at all.
  const std::string before = saved ? saved : "";
  struct Case {
    const char* zone;
    const char* want;
  } cases[] = {
      {"JST-9", "Fri, 18 Dec 2026 17:32:56 +0900"},
      {"UTC0", "Fri, 18 Dec 2026 08:32:56 +0000"},
      {"<-0330>3:30", "Fri, 18 Dec 2026 05:02:56 -0330"},
  };
  // setenv changes only the environment; tzset makes the C library take it up. POSIX zone offsets
  // count westward, so "JST-9" is nine hours ahead: 08:32:56 becomes 17:32:56 +0900. "3:30" is
  // behind, which gives 05:02:56 -0330.
  for (const Case& c : cases) {
    ::setenv("TZ", c.zone, 1);
    ::tzset();
    EXPECT_EQ(FormatMailDate(kWhen), c.want) << c.zone;
  }
  // An unset TZ must become unset again, since an empty TZ means UTC and not the system's zone.
  if (saved) {
    ::setenv("TZ", before.c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();
}

// The whole string has to be the id, so text after ">" fails. Dots may not come first, last or
// doubled on the sides tested, exactly one at sign is needed, and bytes outside ASCII are refused.
// The domain may be an address in square brackets or a single label, as in "<x@y>".
TEST(IsValidMessageId, AngleBracketsDotAtomAtDomain) {
  struct Case {
    const char* id;
    bool valid;
  } cases[] = {
      {"<123.456@example.jp>", true},
      {"<a+b=c@[192.0.2.1]>", true},
      {"<x@y>", true},
      {"123.456@example.jp", false},
      {"<123.456>", false},
      {"<.a@b>", false},
      {"<a..b@c>", false},
      {"<a@b.>", false},
      {"<a b@c>", false},
      {"<a@b@c>", false},
      {"<\xe3\x81\x82@b>", false},
      {"<a@b> x", false},
      {"<@b>", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsValidMessageId(c.id), c.valid) << c.id;
}

// UTF-8 bodies: base64 in lines of 76; as 8bit, a line over 998 bytes breaks between
// characters, never inside one.
TEST_F(ComposeMailTest, Utf8BodiesBase64LinesAndEightBitBreaks) {
  std::string line;
  for (int i = 0; i < 400; ++i) line += "\x87\x40";  // ① is three bytes in UTF-8
  builder.Set(&MessageRecord::to, "a@x.jp").Set(&MessageRecord::body, line + "\r\n");
  ASSERT_EQ(Compose(), ComposeError::kNone);
  EXPECT_EQ(mail.charset, MailCharset::kUtf8);
  std::vector<std::string> lines = WireLines(mail.data.substr(mail.header.size()));
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines.back(), ".");
  // The body is 1,202 bytes in UTF-8 and 57 bytes fill a line of 76, so the last base64 line is
  // short. The bound skips that line and the closing full stop.
  for (size_t i = 0; i + 2 < lines.size(); ++i) EXPECT_EQ(lines[i].size(), 76u) << i;

  ComposeOptions options;
  options.date = kWhen;
  options.eightBitMime = true;
  ASSERT_EQ(ComposeMail(builder.Record(), nullptr, "sender@example.jp", options, &mail), ComposeError::kNone);
  EXPECT_TRUE(mail.eightBit);
  EXPECT_NE(mail.header.find("Content-Transfer-Encoding: 8bit\r\n"), std::string::npos);
  lines = WireLines(mail.data.substr(mail.header.size()));
  // 1,200 bytes break into 996 and 204, and the third line is the closing full stop.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].size(), 996u);  // 332 characters; a 333rd would pass 998
  std::string joined = lines[0] + lines[1];
  EXPECT_EQ(joined, text::SjisToUtf8(line));
}

}  // namespace
