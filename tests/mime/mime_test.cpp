// The reader's view of received mail: tables of header values and of whole messages as
// mailers write them, each checked, as UTF-8, against what the sender wrote.
#include <gtest/gtest.h>

#include <string>

#include "mime/charset.h"
#include "mime/header_text.h"
#include "mime/html_text.h"
#include "mime/message_text.h"
#include "text/cp932.h"

namespace {

// Stored CP932 text as UTF-8, through the toolbox (iconv), not the library under test.
std::string Utf8(const std::string& cp932) { return text::SjisToUtf8(cp932); }

// One row of the header table. `in` is the raw header value, which may hold encoded words, escapes
// or bare eight-bit bytes, and `want` is the text a reader should see.
struct TextCase {
  const char* name;
  std::string in;
  std::string want;  // UTF-8
};

// Words are not converted one by one. In the row split over two words, 5Q== gives E5 and vow=
// gives BE 8C, and only the joined E5 BE 8C is 後. The split JIS run likewise leaves its first word
// with the run still open, so the second word's 24 24 reads as い only if that state carries over.
TEST(DecodeHeaderText, EveryWordInItsOwnCharset) {
  // Blanks and folds between two adjacent words vanish, while a blank next to plain text stays. A
  // character with no CP932 form comes out as 〓, and a word with an unknown encoding letter or no
  // terminator is left as written.
  const TextCase cases[] = {
      {"ISO-2022-JP B", "=?ISO-2022-JP?B?GyRCJCIbKEo=?=", "あ"},
      {"two charsets side by side", "=?ISO-2022-JP?B?GyRCJE4bKEI=?= =?UTF-8?B?5b6M5Y2K?=", "の後半"},
      {"UTF-8 Q with underscore", "=?utf-8?q?=E5=B1=B1_x?=", "山 x"},
      {"EUC-JP", "=?EUC-JP?B?t+/Mvg==?=", "件名"},
      {"Shift_JIS", "=?Shift_JIS?B?jlKTYw==?=", "山田"},
      {"windows-31j alias", "=?windows-31j?B?jlKTYw==?=", "山田"},
      {"ISO-8859-1 without a CP932 form", "=?ISO-8859-1?Q?caf=E9?=", "caf〓"},
      {"UTF-8 character split over two words", "=?UTF-8?B?5Q==?=\r\n =?UTF-8?B?vow=?=", "後"},
      {"JIS run split over two words", "=?ISO-2022-JP?B?GyRCJCI=?= =?ISO-2022-JP?B?JCQbKEI=?=", "あい"},
      {"NEC character inside ISO-2022-JP", "=?ISO-2022-JP?B?GyRCLSEbKEI=?=", "①"},
      {"text around a word", "Re: =?UTF-8?B?5bGx?= test", "Re: 山 test"},
      {"blank between a word and text kept", "=?UTF-8?B?5bGx?= x =?UTF-8?B?5bGx?=", "山 x 山"},
      {"RFC 2231 language in the charset", "=?UTF-8*ja?B?5bGx?=", "山"},
      {"raw UTF-8", "日本語", "日本語"},
      {"raw Shift_JIS", "\x93\xfa\x96\x7b", "日本"},
      {"raw ISO-2022-JP", "\x1b$B$\"\x1b(B!", "あ!"},
      {"emoji has no CP932 form", "=?UTF-8?B?8J+YgA==?=ok", "〓ok"},
      {"invalid UTF-8 in a UTF-8 word", "=?UTF-8?B?/w==?=", "〓"},
      {"unknown charset read as unlabelled", "=?x-nonesuch?B?5bGx?=", "山"},
      {"unknown letter stays", "=?UTF-8?X?abc?=", "=?UTF-8?X?abc?="},
      {"unterminated word stays", "=?UTF-8?B?5bGx", "=?UTF-8?B?5bGx"},
      {"Q zero byte dropped", "=?US-ASCII?Q?a=00b?=", "ab"},
  };
  // The decoder returns CP932, so the result goes through Utf8 before it is compared with the
  // UTF-8 literal.
  for (const auto& c : cases) EXPECT_EQ(Utf8(mime::DecodeHeaderText(c.in)), c.want) << c.name;
}

// The CP932 wave dash 0x8160 reads back through iconv as U+FF5E, whichever form it came in.

// Messages the way mailers write them (LF line ends as Python's email package does, CR LF
// as most others); the stored text ends its lines in CR LF.
std::string Header(const std::string& contentType, const std::string& encoding = "") {
  // Builds a complete header block for a test message, so a case only has to append its body.
  std::string h = "From: a@example.jp\r\nSubject: s\r\nMIME-Version: 1.0\r\n";
  // An empty argument leaves its header line out altogether, rather than writing a line with no
  // value.
  if (!contentType.empty()) h += "Content-Type: " + contentType + "\r\n";
  if (!encoding.empty()) h += "Content-Transfer-Encoding: " + encoding + "\r\n";
  // The extra CR LF is the blank line that ends the header. Whatever the caller appends next is
  // body, including the first boundary line of a multipart.
  return h + "\r\n";
}

TEST(MessageReaderText, BodiesInEveryEncodingAndStructure) {
  // The two parts carry different text, 本文です against HTML, so the expected value shows which one
  // was chosen.
  const std::string alternative =
      Header("multipart/alternative; boundary=\"b1\"") +
      "--b1\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: base64\r\n\r\n"
      "5pys5paH44Gn44GZ\r\n--b1\r\nContent-Type: text/html; charset=utf-8\r\n\r\n<p>HTML</p>\r\n--b1--\r\n";
  // Style, title and script contents must disappear, the two spaces collapse to one, and the
  // paragraph end, the br and the list items each start a new line.
  const std::string htmlOnly =
      Header("multipart/alternative; boundary=b2") +
      "--b2\r\nContent-Type: text/html; charset=utf-8\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\n"
      "<html><head><style>p{}</style><title>t</title></head><body><p>=E4=B8=80&amp;  two</p>"
      "line<br>next<script>x()</script><ul><li>a</li><li>b</li></ul></body></html>\r\n--b2--\r\n";
  // The sizes test rounding up: 1,368 base64 characters are 1368 / 4 * 3 = 1,026 bytes, listed as
  // 2 KB, and the 3 bytes of AAAA as 1 KB. One file name uses the RFC 2231 form and the other an
  // encoded word. The second text part comes after both attachments, yet its text must join the
  // first.
  const std::string mixed =
      Header("multipart/mixed; boundary=\"m\"") +
      "--m\r\nContent-Type: text/plain; charset=ISO-2022-JP\r\n\r\n\x1b$B$\"\x1b(B\r\n"
      "--m\r\nContent-Type: application/pdf\r\nContent-Disposition: attachment;\r\n"
      " filename*=utf-8''%E8%A6%8B%E7%A9%8D%E6%9B%B8.pdf\r\nContent-Transfer-Encoding: base64\r\n\r\n" +
      std::string(1368, 'A') + "\r\n" +  // 1,026 bytes
      "--m\r\nContent-Type: image/png; name=\"=?ISO-2022-JP?B?GyRCJTUlJCVIGyhC?=.png\"\r\n"
      "Content-Transfer-Encoding: base64\r\n\r\nAAAA\r\n"
      "--m\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n後\r\n--m--\r\n";
  // The inner message has its own header and charset. Its body follows the outer text, its Subject
  // does not appear, and it is not listed as an attachment.
  const std::string forwarded =
      Header("multipart/mixed; boundary=f") +
      "--f\r\nContent-Type: text/plain\r\n\r\nsee below\r\n"
      "--f\r\nContent-Type: message/rfc822\r\n\r\nSubject: inner\r\nContent-Type: text/plain; charset=utf-8\r\n"
      "Content-Transfer-Encoding: 8bit\r\n\r\n中身\r\n--f--\r\n";
  // In the line-end row, CR LF, a lone LF and a lone CR each end one line. After d come CR, CR LF,
  // LF and CR, so d is followed by three empty lines.
  const struct {
    const char* name;
    std::string message;
    // `attachments` holds one CR LF-terminated line for each attachment, and is empty when nothing
    // should be listed.
    std::string text, attachments;  // UTF-8
  } cases[] = {
      {"no MIME, ISO-2022-JP", "Subject: s\r\n\r\n\x1b$B$\"\x1b(B\r\n..\r\n", "あ\r\n..\r\n", ""},
      {"no MIME, raw Shift_JIS", "Subject: s\r\n\r\n\x93\xfa\r\n", "日\r\n", ""},
      {"no MIME, raw UTF-8", "Subject: s\n\n日本\n", "日本\r\n", ""},
      {"every kind of line end, and none at the end", "Subject: s\r\n\r\na\nb\r\nc\rd\r\r\n\n\re",
       "a\r\nb\r\nc\r\nd\r\n\r\n\r\n\r\ne\r\n", ""},
      {"a lone CR as the last byte", "Subject: s\r\n\r\na\r\nb\r", "a\r\nb\r\n", ""},
      {"UTF-8 base64", Header("text/plain; charset=utf-8", "base64") + "5pys5paH\r\n", "本文\r\n", ""},
      {"UTF-8 quoted-printable", Header("text/plain; charset=\"UTF-8\"", "quoted-printable") + "=E5=B1=B1=\r\n=E7=94=B0\r\n",
       "山田\r\n", ""},
      {"UTF-8 8bit", Header("text/plain; charset=utf-8", "8bit") + "〜です\n", "～です\r\n", ""},
      {"EUC-JP", Header("text/plain; charset=euc-jp", "base64") + "y9zKuKTHpLk=\r\n", "本文です\r\n", ""},
      {"Shift_JIS base64", Header("text/plain; charset=Shift_JIS", "base64") + "jlKTYw==\r\n", "山田\r\n", ""},
      {"ISO-2022-JP base64", Header("text/plain; charset=iso-2022-jp", "base64") + "GyRCJCIbKEI=\r\n", "あ\r\n", ""},
      {"half-width kana by ESC ( I", Header("text/plain; charset=iso-2022-jp") + "\x1b(I6@6E\x1b(B.\r\n", "ｶﾀｶﾅ.\r\n", ""},
      {"alternative: the plain part", alternative, "本文です\r\n", ""},
      {"alternative without plain: the HTML as text", htmlOnly, "一& two\r\nline\r\nnext\r\na\r\nb\r\n", ""},
      {"mixed: text parts in order, then attachments", mixed, "あ\r\n後\r\n",
       "[添付] 見積書.pdf (application/pdf, 2 KB)\r\n[添付] サイト.png (image/png, 1 KB)\r\n"},
      {"attached message: its text", forwarded, "see below\r\n中身\r\n", ""},
      {"no blank line after the header", "Subject: s\r\nFrom: a\r\n", "", ""},
      // One text part and nothing to undo is read without the full parse; these are not.
      {"a single text part as an attachment",
       "Subject: s\r\nContent-Type: text/plain; name=a.txt\r\nContent-Disposition: attachment\r\n\r\nx\r\n", "",
       "[添付] a.txt (text/plain, 1 KB)\r\n"},
      {"a single HTML part", "Subject: s\r\nContent-Type: text/html; charset=utf-8\r\n\r\n<b>太字</b>\r\n", "太字\r\n", ""},
  };
  for (const auto& c : cases) {
    const mime::ReaderText got = mime::MessageReaderText(c.message);
    EXPECT_EQ(Utf8(got.text), c.text) << c.name;
    EXPECT_EQ(Utf8(got.attachments), c.attachments) << c.name;
  }
}

// The attachment line takes its 5 bytes of the limit first, and the text gets what remains, cut
// back to a whole character.
TEST(ComposeBody, TextCutAtACharacterAndAttachmentLinesKept) {
  mime::ReaderText reader;
  reader.text = std::string(9, 'x') + "\x82\xa0\x82\xa0";  // x9 あ あ
  reader.attachments = "[a]\r\n";
  // 17 - 5 leaves 12 bytes. Byte 12 is the first half of the second あ, so the text stops at 11.
  EXPECT_EQ(mime::ComposeBody(reader, 17), std::string(9, 'x') + "\x82\xa0" + "[a]\r\n");
  // 16 - 5 leaves 11, which the nine x and one あ fill exactly.
  EXPECT_EQ(mime::ComposeBody(reader, 16), std::string(9, 'x') + "\x82\xa0" + "[a]\r\n");
  // 15 - 5 leaves 10, one byte short of the first あ, so only the nine x remain.
  EXPECT_EQ(mime::ComposeBody(reader, 15), std::string(9, 'x') + "[a]\r\n");
  EXPECT_EQ(mime::ComposeBody(reader, 3), "xxx");  // no line cut in half: the text fills the room
}

// The label is a hint: UTF-8 bytes under us-ascii still read as UTF-8. The unlabelled B6 C0 cannot
// be UTF-8, since B6 is a continuation byte, and must come out as half-width kana although it is
// also a well-formed EUC-JP pair.
TEST(Charset, LabelsAndUnlabelledText) {
  const struct {
    const char* name;
    std::string bytes;
    const char* charset;
    // UTF-8 as iconv reads the CP932 back, so the Mac wave dash and minus are expected in their
    // full-width forms, not as they went in.
    std::string want;
  } cases[] = {
      {"US-ASCII label with UTF-8 bytes", "山", "us-ascii", "山"},
      {"quoted label", "山", "\"UTF-8\"", "山"},
      {"Mac wave dash and minus", "〜−", "utf-8", "～－"},
      {"ISO-8859-1", "caf\xe9", "ISO-8859-1", "caf〓"},
      {"windows-1252 letters with CP932 forms", "\x93q\x94", "windows-1252", "“q”"},
      {"unlabelled Shift_JIS with kana", "\xb6\xc0", "", "ｶﾀ"},
      // Characters met before convert from the table: the same as the first time.
      {"characters met again, with and without a CP932 form", "山☃a山☃a", "utf-8", "山〓a山〓a"},
      {"a byte that is not UTF-8 after converted characters", "山\xff山a", "utf-8", "山〓山a"},
      {"a character beyond the BMP", "😀山😀", "utf-8", "〓山〓"},
  };
  // A bad byte costs one 〓 and conversion resumes at the next byte, as 山 FF 山a shows.
  for (const auto& c : cases) EXPECT_EQ(Utf8(mime::ToCp932(c.bytes, c.charset)), c.want) << c.name;
}

}  // namespace
