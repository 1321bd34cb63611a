// The incoming-side fixture (see pop3_fixture.h).
#include "tests/e2e/pop3_fixture.h"

#include <sqlite3.h>

#include <algorithm>

#include "res/vordex_texts.h"

namespace e2e {

using vtest::ScriptedPeer;

// The id goes into both the record and the Message-Id line, which is how a stored copy is matched
// to the mail it came from. The header keeps its closing blank line; code that adds a header line
// inserts it two bytes before the end.
PopMail MakePopMail(const std::string& id, const std::string& subject, const std::string& body) {
  return {id,
          "From: sender@example.jp\r\nSubject: " + subject + "\r\nMessage-Id: " + id +
              "\r\nDate: Wed, 05 Dec 2001 10:20:30 +0900\r\n\r\n",
          body};
}

// Built on first call, so namespace-scope constants in other sources can use it during their own
// initialization. The second body has a line starting with a dot, which must be stuffed when
// served.
const std::vector<PopMail>& TwoMessages() {
  static const std::vector<PopMail> mailbox = {
      MakePopMail("<m1@example.jp>", "first", "one\r\nline two\r\n"),
      MakePopMail("<m2@example.jp>", "second", "two\r\n.dotted\r\nlast\r\n"),
  };
  return mailbox;
}

// Doubles a dot at the start of the text or after a line feed: "two\r\n.dotted\r\n" becomes
// "two\r\n..dotted\r\n". The end marker is left to the caller, so the text must end with a line
// end for the marker to stand alone.
std::string Stuff(const std::string& text) {
  std::string out;
  bool lineStart = true;
  for (char c : text) {
    if (lineStart && c == '.') out += '.';
    out += c;
    lineStart = c == '\n';
  }
  return out;
}

// The size is counted before stuffing; an empty mailbox gives "+OK 0 0".
std::string StatReply(const std::vector<PopMail>& mailbox) {
  size_t size = 0;
  for (const auto& m : mailbox) size += m.Text().size();
  return "+OK " + std::to_string(mailbox.size()) + " " + std::to_string(size) + "\r\n";
}

// The name and password must match those SetPopHost writes to the account.
ScriptedPeer& PopLogin(ScriptedPeer& peer) {
  return peer.Send("+OK ready\r\n").ExpectLine("USER taro").Send("+OK\r\n").ExpectLine("PASS secret")
      .Send("+OK in\r\n");
}

// With CAPA refused, the scripts go on without UIDL and recognize messages by their TOP headers.
ScriptedPeer& PopNoCapa(ScriptedPeer& peer) { return peer.ExpectLine("CAPA").Send("-ERR unknown command\r\n"); }

ScriptedPeer& PopStat(ScriptedPeer& peer, const std::vector<PopMail>& mailbox) {
  return PopNoCapa(peer.ExpectLine("STAT").Send(StatReply(mailbox)));
}

// Ids follow position (u1, u2), not content, so a different mail at the same position gets the
// same id.
ScriptedPeer& PopStatUids(ScriptedPeer& peer, const std::vector<PopMail>& mailbox) {
  std::string listing = "+OK\r\n";
  for (size_t n = 1; n <= mailbox.size(); ++n) listing += std::to_string(n) + " u" + std::to_string(n) + "\r\n";
  return peer.ExpectLine("STAT").Send(StatReply(mailbox)).ExpectLine("CAPA")
      .Send("+OK\r\nTOP\r\nUIDL\r\nPIPELINING\r\nUSER\r\n.\r\n").ExpectLine("UIDL").Send(listing + ".\r\n");
}

std::string RetrResponse(const PopMail& mail) { return "+OK\r\n" + Stuff(mail.Text()) + ".\r\n"; }

ScriptedPeer& PopTop(ScriptedPeer& peer, int n, const PopMail& mail) {
  return peer.ExpectLine("TOP " + std::to_string(n) + " 0").Send("+OK\r\n" + Stuff(mail.header) + ".\r\n");
}

ScriptedPeer& PopRetr(ScriptedPeer& peer, int n, const PopMail& mail) {
  return peer.ExpectLine("RETR " + std::to_string(n)).Send(RetrResponse(mail));
}

ScriptedPeer& PopQuit(ScriptedPeer& peer) {
  return peer.ExpectLine("QUIT").Send("+OK bye\r\n").ExpectClientClose();
}

// A failed assertion here leaves only this helper; the calling test goes on.
void PopRun::AddPopUser(const std::string& popHost) {
  ASSERT_TRUE(m_admin.AddPrincipal(kUser)) << m_admin.Error();
  SetPopHost(popHost);
}

// Also used between runs, since a new peer has its own address.
void PopRun::SetPopHost(const std::string& popHost) {
  storelib::AccountChange change;
  change.popUser = "taro";
  change.popServer = popHost;
  change.password = "secret";
  ASSERT_TRUE(m_admin.WriteAccount(kUser, change)) << m_admin.Error();
}

void PopRun::Preload(const PopMail& mail, const char* folder, int daysAgo) {
  storelib::MessageDraft draft;
  draft.folder = folder;
  draft.to = {"taro@example.jp"};
  draft.subject = "stored";
  draft.messageId = mail.id;
  int64_t rowId = 0;
  ASSERT_TRUE(m_admin.Compose(kUser, draft, &rowId)) << m_admin.Error();
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(m_store.c_str(), &db), SQLITE_OK);
  // Ages the row behind the admin interface, directly in the SQLite file: 40 days moves stored_at
  // back 3,456,000 seconds.
  const std::string sql = "UPDATE message SET stored_at = stored_at - " + std::to_string(daysAgo * 86400LL) +
                          " WHERE id = " + std::to_string(rowId);
  EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(db);
}

std::vector<storelib::MessageData> PopRun::Inbox() {
  std::vector<storelib::MessageData> messages;
  const std::string inbox = res::kFolderInbox;
  EXPECT_TRUE(m_admin.ListMessages(kUser, &inbox, &messages)) << m_admin.Error();
  return messages;
}

std::vector<std::string> PopRun::InboxIds() {
  std::vector<std::string> ids;
  for (const auto& m : Inbox()) ids.push_back(m.messageId);
  return ids;
}

// Checks only what is stored, so an empty inbox passes; missing messages show up in the InboxIds
// comparisons.
void PopRun::ExpectStoredWhole(const std::vector<PopMail>& mailbox) {
  for (const auto& stored : Inbox()) {
    auto mail = std::find_if(mailbox.begin(), mailbox.end(),
                             [&](const PopMail& m) { return m.id == stored.messageId; });
    // Must stop here on a miss, because the lines below dereference the iterator.
    ASSERT_NE(mail, mailbox.end()) << "stored but never served: " << stored.messageId;
    EXPECT_EQ(stored.header, mail->header) << mail->id;
    EXPECT_EQ(stored.body, mail->body) << mail->id << " stored cut off";
  }
}

void PopRun::ExpectNextRunStoresTheRest(const std::vector<PopMail>& mailbox) {
  const std::vector<std::string> before = InboxIds();
  ScriptedPeer peer;
  PopNoCapa(PopLogin(peer).ExpectLine("STAT").Send("+OK " + std::to_string(mailbox.size()) + "\r\n"));
  std::vector<std::string> want = before;
  for (size_t i = 0; i < mailbox.size(); ++i) {
    const int n = static_cast<int>(i) + 1;
    PopTop(peer, n, mailbox[i]);
    // Every header is served, but RETR is scripted only for absent ids: with m1 stored, the script
    // is TOP 1, TOP 2, RETR 2. Fetching m1 again would depart from it.
    if (std::find(before.begin(), before.end(), mailbox[i].id) == before.end()) {
      PopRetr(peer, n, mailbox[i]);
      want.push_back(mailbox[i].id);
    }
  }
  PopQuit(peer);
  peer.Start();
  SetPopHost(peer.HostWithPort());
  const ProcessResult r = RunVordex();
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(peer.Finish()) << peer.FailureText();
  EXPECT_EQ(InboxIds(), want) << "each message stored once";
  ExpectStoredWhole(mailbox);
  EXPECT_EQ(StoreIntegrity(m_store), "ok");
}

}  // namespace e2e
