// Whole runs against a real Dovecot on a loopback port, with mailboxes a real server may
// hold: thousands of messages, one of 10 MB, a message without a header, a header of
// folded lines only, encoded words that cannot be decoded. Each message is stored once,
// a second run finds nothing new, and nothing on the server is deleted.
#include <iconv.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "jcode/jis_codec.h"
#include "res/vordex_texts.h"
#include "tests/e2e/dovecot_fixture.h"
#include "tests/peer/scripted_peer.h"
#include "tests/smtp/outgoing_rows.h"
#include "tests/smtp/reader_manifest.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;

std::string Convert(const std::string& text, const char* to) {
  iconv_t cd = iconv_open(to, "UTF-8");
  EXPECT_NE(cd, reinterpret_cast<iconv_t>(-1));
  std::string out(text.size() * 4 + 16, '\0');
  char* in = const_cast<char*>(text.data());
  size_t inLeft = text.size();
  char* o = out.data();
  size_t outLeft = out.size();
  EXPECT_NE(iconv(cd, &in, &inLeft, &o, &outLeft), static_cast<size_t>(-1));
  iconv(cd, nullptr, nullptr, &o, &outLeft);
  iconv_close(cd);
  out.resize(out.size() - outLeft);
  return out;
}



std::string Plain(const std::string& id, const std::string& subject, const std::string& body) {
  return "From: sender@example.jp\nSubject: " + subject + "\nMessage-ID: " + id +
         "\nDate: Tue, 1 Dec 2026 09:30:00 +0900\n\n" + body;
}

TEST_P(DovecotMailbox, FiveThousandMessagesAreEachStoredOnce) {
  constexpr int kCount = 5000;
  std::vector<std::string> texts;
  for (int i = 0; i < kCount; ++i) {
    texts.push_back(Plain("<bulk" + std::to_string(i) + "@example.jp>", "bulk " + std::to_string(i),
                          "message " + std::to_string(i) + "\n"));
  }
  Seed(texts);
  ExpectRunOk(150000);  // a sanitized build on a busy or small machine takes its time
  const auto inbox = Inbox();
  ASSERT_EQ(inbox.size(), static_cast<size_t>(kCount));
  std::set<std::string> ids;
  for (const auto& m : inbox) {
    ids.insert(m.messageId);
    const std::string n = m.messageId.substr(5, m.messageId.find('@') - 5);  // "<bulkN@"
    EXPECT_EQ(m.body, "message " + n + "\r\n") << m.messageId;
  }
  EXPECT_EQ(ids.size(), static_cast<size_t>(kCount)) << "each once";
  // Unchanged now: the second run stores nothing.
  ExpectRunOk();
  EXPECT_EQ(Inbox().size(), static_cast<size_t>(kCount));
  EXPECT_EQ(ServerCount(), static_cast<size_t>(kCount));
}

// A 10 MB Japanese message: stored once, its body the first 32,767 bytes at most, cut
// between characters; the whole message was retrieved (a second run does not fetch it).
TEST_P(DovecotMailbox, TenMegabyteMessageIsStoredWithItsBodyCutBetweenCharacters) {
  const std::string line = "日本語の本文です。これは大きなメッセージの一行です。\n";
  std::string body;
  while (body.size() < 10u * 1024 * 1024) body += line;
  std::string jis;
  const std::string jisLine = Convert(line, "ISO-2022-JP");
  for (size_t n = 0; n < body.size() / line.size(); ++n) jis += jisLine;
  Seed({"From: big@example.jp\nSubject: big\nMessage-ID: <big@example.jp>\n"
        "Content-Type: text/plain; charset=ISO-2022-JP\n\n" + jis});
  ExpectRunOk();
  const auto inbox = Inbox();
  ASSERT_EQ(inbox.size(), 1u);
  const std::string sjisLine = Convert(line, "CP932");
  std::string want;
  for (char c : sjisLine) want += c == '\n' ? std::string("\r\n") : std::string(1, c);
  std::string wantBody;
  while (wantBody.size() < 40000) wantBody += want;
  const std::string& stored = inbox[0].body;
  EXPECT_LE(stored.size(), 32767u);
  EXPECT_GE(stored.size(), 32766u) << "cut only to keep a character whole";
  EXPECT_EQ(stored, wantBody.substr(0, stored.size()));
  size_t boundary = 0;
  while (boundary < stored.size()) {
    boundary += CJisCodec::IsSjisLeadByte(static_cast<unsigned char>(wantBody[boundary])) ? 2 : 1;
  }
  EXPECT_EQ(boundary, stored.size()) << "ends inside a character";
  ExpectRunOk();
  EXPECT_EQ(Inbox().size(), 1u);
}

struct OddHeader {
  const char* name;
  std::string text;     // as seeded (LF line ends)
  std::string subject;  // as stored
  std::string body;     // as stored
};

TEST_P(DovecotMailbox, OddHeadersAreStoredOnceWithTheirBodies) {
  const OddHeader cases[] = {
      {"no header at all", "\nOnly a body.\nSecond line.\n", "", "Only a body.\r\nSecond line.\r\n"},
      {"folded lines only", " folded one\n\tfolded two\n\nbody of folded\n", "", "body of folded\r\n"},
      // The bytes of a word in an unknown charset are taken as they are.
      {"unknown charset", "Subject: =?X-UNKNOWN?B?SGVsbG8=?=\nMessage-ID: <cs@x>\n\nbody cs\n",
       "Hello", "body cs\r\n"},
      {"bad base64", "Subject: =?ISO-2022-JP?B?!!**?=\nMessage-ID: <b64@x>\n\nbody b64\n",
       "", "body b64\r\n"},  // letters outside the alphabet decode to nothing
      {"unclosed word", "Subject: =?ISO-2022-JP?B?GyRCJCIbKEI\nMessage-ID: <open@x>\n\nbody open\n",
       "=?ISO-2022-JP?B?GyRCJCIbKEI", "body open\r\n"},
  };
  std::vector<std::string> texts;
  for (const auto& c : cases) texts.push_back(c.text);
  Seed(texts);
  ExpectRunOk();
  const auto inbox = Inbox();
  ASSERT_EQ(inbox.size(), std::size(cases));
  for (const auto& c : cases) {
    bool found = false;
    for (const auto& m : inbox) {
      if (m.body != c.body) continue;
      found = true;
      EXPECT_EQ(m.subject, c.subject) << c.name;
    }
    EXPECT_TRUE(found) << c.name << ": body not stored whole";
  }
  ExpectRunOk();
  EXPECT_EQ(Inbox().size(), std::size(cases)) << "found again, not stored twice";
  EXPECT_EQ(ServerCount(), std::size(cases));
}

// A message file the server cannot read: Dovecot refuses that one message, which is
// skipped and named while every other message is stored; once the file is readable again
// the next run stores it too, each message once.
TEST_P(DovecotMailbox, MendUnreadableMessageIsSkippedAndStoredByTheNextRun) {
  std::vector<std::string> texts;
  for (int i = 0; i < 4; ++i) {
    texts.push_back(Plain("<part" + std::to_string(i) + "@example.jp>", "part " + std::to_string(i), "body\n"));
  }
  Seed(texts);
  // The sizes in the file name (,S= and the CR LF size ,W=) let the server count the
  // mailbox without reading the file, so it fails only when the message is asked for.
  const std::string seeded = m_maildir + "/new/seed1.vordex-test";
  const std::string& text = texts[1];
  const size_t wire = text.size() + static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
  const std::string blocked = seeded + ",S=" + std::to_string(text.size()) + ",W=" + std::to_string(wire);
  fs::rename(seeded, blocked);
  fs::permissions(blocked, fs::perms::none);
  const ProcessResult r = RunProcess(VordexArgs({}, 20), m_env, 25000);
  EXPECT_EQ(r.status, 6) << r.err;
  EXPECT_NE(r.err.find(": message refused at RETR "), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("(tried again next run)"), std::string::npos) << r.err;
  auto ids = InboxIds();
  EXPECT_EQ(ids.size(), 3u) << r.err;
  EXPECT_EQ(std::count(ids.begin(), ids.end(), "<part1@example.jp>"), 0);

  for (const char* sub : {"new", "cur"}) {
    for (const auto& entry : fs::directory_iterator(m_maildir + "/" + sub)) {
      fs::permissions(entry.path(), fs::perms::owner_read | fs::perms::owner_write);
    }
  }
  ExpectRunOk();
  ids = InboxIds();
  EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()).size(), 4u);
  EXPECT_EQ(ids.size(), 4u) << "each once";
  EXPECT_EQ(ServerCount(), 4u);
}

// The whole way of a message: composed with vordexctl, sent by a run to the SMTP sink, put
// into the Dovecot mailbox as the sink received it, fetched by the next run. What the
// inbox holds is what was composed, as a reader sees it (half-width kana full-width on
// the ISO-2022-JP path). The sink lists 8BITMIME, so the UTF-8 rows travel as 8bit.
TEST_P(DovecotMailbox, ComposedMailComesBackThroughTheRealServers) {
  const std::string sinkScript = std::string(VORDEX_SOURCE_DIR_DEFAULT) + "/tests/servers/smtp_sink";
  const std::string sink = m_dir + "/sink";
  int sinkPort = 0;
  bool sinkStarted = false;
  for (int attempt = 0; attempt < 5 && !sinkStarted; ++attempt) {
    sinkPort = vtest::FreeLoopbackPort();
    sinkStarted = RunProcess({sinkScript, "start", std::to_string(sinkPort), sink}, {}, 20000).status == 0;
  }
  if (!sinkStarted) GTEST_SKIP() << "the SMTP sink (python3-aiosmtpd) could not be started";
  struct SinkStop {
    const std::string& script;
    const std::string& folder;
    ~SinkStop() { RunProcess({script, "stop", folder}, {}, 20000); }
  } stopSink{sinkScript, sink};
  storelib::AccountChange change;
  change.mailAddress = kSender;
  ASSERT_TRUE(m_admin.WriteAccount(kUser, change)) << m_admin.Error();
  SetSmtpHost("127.0.0.1:" + std::to_string(sinkPort));

  std::vector<const vtest::OutgoingRow*> rows;
  for (const vtest::OutgoingRow& row : vtest::OutgoingRows()) {
    rows.push_back(&row);
    const std::string bodyFile = m_dir + "/body.txt";
    std::ofstream(bodyFile, std::ios::binary) << row.body;
    std::vector<std::string> args = {"compose", "taro", "--subject", row.subject, "--body-file", bodyFile};
    for (const std::string& to : row.to) args.insert(args.end(), {"--to", to});
    for (const std::string& cc : row.cc) args.insert(args.end(), {"--cc", cc});
    const ProcessResult composed = RunVordexctl(args);
    ASSERT_EQ(composed.status, 0) << row.name << ": " << composed.err;
  }
  ExpectRunOk();
  EXPECT_TRUE(Outbox().empty());
  // The sent copies hold the same Message-Ids; the fetch would take the mail as stored.
  std::vector<storelib::MessageData> sent;
  const std::string sentFolder = res::kFolderSent;
  ASSERT_TRUE(m_admin.ListMessages(kUser, &sentFolder, &sent)) << m_admin.Error();
  ASSERT_EQ(sent.size(), rows.size());
  for (const auto& m : sent) ASSERT_TRUE(m_admin.DeleteMessage(kUser, m.id)) << m_admin.Error();

  std::vector<std::string> received;
  for (size_t n = 1; n <= rows.size(); ++n) {
    char stem[16];
    std::snprintf(stem, sizeof stem, "%06zu", n);
    std::ifstream in(sink + "/" + stem + ".eml", std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), {});
    ASSERT_FALSE(text.empty()) << "message " << n << " did not reach the sink";
    std::string unix;  // the maildir holds LF line ends
    for (size_t at = 0; at < text.size(); ++at) {
      if (!(text[at] == '\r' && at + 1 < text.size() && text[at + 1] == '\n')) unix += text[at];
    }
    received.push_back(unix);
  }
  Seed(received);
  ExpectRunOk();

  const auto inbox = Inbox();
  ASSERT_EQ(inbox.size(), rows.size());
  for (const vtest::OutgoingRow* row : rows) {
    const std::string subject = vtest::StoredText(row->SeenSubject());
    auto found = std::find_if(inbox.begin(), inbox.end(),
                              [&](const storelib::MessageData& m) { return m.subject == subject; });
    ASSERT_NE(found, inbox.end()) << row->name << ": no message with the subject as composed";
    // A body stored with CR LF; SMTP ends a last line that had no line end.
    std::string body = vtest::StoredText(row->SeenBody());
    if (!body.empty() && body.back() != '\n') body += "\r\n";
    EXPECT_EQ(found->body, body) << row->name;
    EXPECT_EQ(found->from, kSender) << row->name;
  }
}

INSTANTIATE_TEST_SUITE_P(Engines, DovecotMailbox, ::testing::Values("sqlite", "postgresql"),
                         [](const auto& param) { return param.param; });

}  // namespace
}  // namespace e2e
