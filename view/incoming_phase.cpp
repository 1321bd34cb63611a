// The incoming phase of a run: log in to the POP3 mailbox, check whether it changed since
// the last complete walk, walk its messages (new ones into the inbox, expired server copies
// of stored ones deleted), log out. Every failure ends the walk early; the mailbox is then
// not marked as seen, so the next run walks it again and nothing is skipped or lost.
#include <strings.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "mime/message_text.h"
#include "pop3/pop3_client.h"
#include "res/vordex_texts.h"
#include "store/store.h"
#include "view/halvern_view.h"

static_assert(CPop3Client::kStatusCommand == ID_POP_MESSAGE_SEND);
static_assert(CPop3Client::kTextCommand == ID_POP_TEXT_SEND);

namespace {

constexpr int kChunkCapacity = 32767;   // RETR chunks and the header field
constexpr long kFileLimit = 65536;      // chunks starting this far into the body are not kept...
constexpr int kSourceLimitDefault = 25 * 1024 * 1024;  // ...unless the kept source needs more
constexpr int kDefaultBoardKeep = 30;   // days, for a board without "Mail\Keep"

// Decimal value of a per-user setting: blanks, a sign, digits; 0 without digits; the
// given default when the value is unset.
int ValueOr(const char* runName, const char* key, int unset) {
  const char* text = UserValueGet(runName, key);
  if (!text) return unset;
  const long long value = std::strtoll(text, nullptr, 10);
  return static_cast<int>(std::clamp<long long>(value, INT_MIN, INT_MAX));
}

StoreTm LocalNow() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  StoreTm tm{};
  tm.tm_sec = local.tm_sec;
  tm.tm_min = local.tm_min;
  tm.tm_hour = local.tm_hour;
  tm.tm_mday = local.tm_mday;
  tm.tm_mon = local.tm_mon;
  tm.tm_year = local.tm_year;
  tm.tm_wday = local.tm_wday;
  tm.tm_yday = local.tm_yday;
  tm.tm_isdst = local.tm_isdst;
  return tm;
}

// Stored copies waiting in the delete folder whose server copies were marked with DELE in
// this session. They go only once the server has acknowledged QUIT: a session that ends
// without it keeps every server copy, and the stored copy must then stay with it, or the
// next walk would take the message for a new one. One run per process: one list.
std::vector<std::string> g_deleteAfterQuit;

// Deletes the stored copies of g_deleteAfterQuit from the delete folder of `runName`.
void DeleteStoredCopies(const char* runName) {
  for (const std::string& messageId : g_deleteAfterQuit) {
    FolderQueryOpen(runName, res::kFolderDeletePending, messageId.c_str(), 0);
    char folder[256] = {};
    StoreTm stored{};
    if (FolderQueryFind(folder, 0, &stored)) MessageDelete(-1);
    FolderQueryClose();
  }
  g_deleteAfterQuit.clear();
}

// Ends the folder query of one message on every path.
struct FolderQueryGuard {
  ~FolderQueryGuard() { FolderQueryClose(); }
};

// Finds where the header ends in a message streamed chunk by chunk: the first empty line,
// or an empty first line (a message without a header).
class HeaderEndScanner {
 public:
  bool Ended() const { return m_ended; }
  void Feed(const char* data, size_t length) {
    if (m_ended) return;
    std::string window = m_tail;
    window.append(data, length);
    m_ended = window.find("\n\r\n") != std::string::npos || window.find("\n\n") != std::string::npos;
    m_tail = window.substr(window.size() > 2 ? window.size() - 2 : 0);
  }

 private:
  std::string m_tail = "\n";  // the line before the message has ended
  bool m_ended = false;
};

// The message in `file` as the sender wrote it: the whole file, dot-stuffing undone.
std::string ReadMessage(std::FILE* file) {
  std::string message;
  std::rewind(file);
  bool lineStart = true;
  // The file is this thread's alone: no per-character locking.
  for (int c; (c = getc_unlocked(file)) != EOF;) {
    if (lineStart && c == '.') {
      const int next = getc_unlocked(file);
      if (next != '.') message.push_back('.');
      if (next == EOF) break;
      c = next;
    }
    message.push_back(static_cast<char>(c));
    lineStart = c == '\n';
  }
  return message;
}

}  // namespace

void CHalvernView::OnPop3Start() {
  m_strUserName = m_strName;
  m_strState = res::kStatePopWait;
  ShowFields();
  if (m_strName.empty()) {
    StartExitTimer();
    return;
  }

  const char* name = m_strName.c_str();
  const size_t prefixLength = std::strlen(res::kBoardPrefix);
  int opened;
  if (name[0] == '\\') {
    if (std::strncmp(name, res::kBoardPrefix, prefixLength) != 0) {
      StartExitTimer();
      return;
    }
    m_bBoard = 1;
    opened = UserOpen(0, name + prefixLength, res::kBoardKind);
  } else {
    opened = UserOpen(0, name, nullptr);
  }
  if (!opened) {
    StartExitTimer();
    return;
  }

  g_deleteAfterQuit.clear();
  int loggedIn = 0;
  std::unique_ptr<MailAccount> account(new (std::nothrow) MailAccount());
  if (account && UserAccountGet(0, account.get()) && account->popUser[0]) {
    if (!m_pPop3) m_pPop3 = std::make_unique<CPop3Client>();
    loggedIn = m_pPop3->Login(this, account->popServer, account->popUser, account->popPassword);
    const int failure = m_pPop3->m_nLoginFailure;
    if (!loggedIn && (failure == CPop3Client::kLoginUnreachable ||
                      failure == CPop3Client::kLoginRefused)) {
      NoteServerFailure();
    }
  }
  if (account) explicit_bzero(account->popPassword, sizeof account->popPassword);
  UserClose();

  if (loggedIn) {
    // A stop requested while logging in: log out at once, the mailbox untouched.
    PostMessage(tk::WM_COMMAND, StoreStopRequested() ? ID_POP3_END : ID_POP3_COUNT, 0);
  } else {
    StartExitTimer();
  }
}

void CHalvernView::OnPop3Count() {
  if (!m_pPop3) return;
  int size = -1;
  const int count = m_pPop3->Stat(&size);
  m_nMsgLeft = count;
  TraceNumber(res::kTracePopCount, count);

  const char* name = m_strName.c_str();
  const int lastCount = ValueOr(name, res::kKeyLastCount, -1);
  const int lastSize = ValueOr(name, res::kKeyLastSize, -1);
  // A reply without a size (-1) never counts as unchanged: the mailbox is walked.
  const bool unchanged = size >= 0 && lastCount == count && lastSize == size;
  if (count <= 0 || unchanged) {
    UserValueSetInt(name, res::kKeyLastCount, count);
    UserValueSetInt(name, res::kKeyLastSize, size);
    PostMessage(tk::WM_COMMAND, ID_POP3_END, 0);
    return;
  }
  // Marked unseen until the walk completes (OnPop3Receive writes the real values then),
  // so a walk that breaks off is done again by the next run.
  UserValueSetInt(name, res::kKeyLastCount, -1);
  UserValueSetInt(name, res::kKeyLastSize, -1);
  m_nMsgNo = 1;
  // A stop requested meanwhile: no walk begins; the next run does it.
  PostMessage(tk::WM_COMMAND, StoreStopRequested() ? ID_POP3_END : ID_POP3_RECEIVE, 0);
}

void CHalvernView::OnPop3Receive() {
  if (!m_pPop3) return;  // given after the phase ended: nothing to walk
  const char* name = m_strName.c_str();
  if (m_nMsgLeft <= 0) {
    // The walk is complete: the mailbox as the count check saw it has been seen.
    UserValueSetInt(name, res::kKeyLastCount, m_pPop3->m_nStatCount);
    UserValueSetInt(name, res::kKeyLastSize, m_pPop3->m_nStatSize);
    PostMessage(tk::WM_COMMAND, ID_POP3_END, 0);
    return;
  }
  auto endWalk = [this] { PostMessage(tk::WM_COMMAND, ID_POP3_END, 0); };

  std::unique_ptr<MessageRecord> record(new (std::nothrow) MessageRecord());
  if (!record) return endWalk();
  m_strState = res::kStateHeaderRead;
  m_strRecvText.clear();
  ShowFields();
  TraceNumber(res::kTracePopRead, m_nMsgNo);
  if (!m_pPop3->Top(m_nMsgNo, record->header, kChunkCapacity)) return endWalk();

  // The key the message is stored and found under: its Message-Id, or for a message
  // without one a digest of its header; cut to the record's field, as it is stored.
  const char* messageId = m_pPop3->GetHeader("Message-Id: ", nullptr);
  if (messageId[std::strspn(messageId, " \t")] == '\0') {
    char derived[kDerivedIdSize];
    DerivedMessageId(m_pPop3->m_strHeader.data(), m_pPop3->m_strHeader.size(), derived);
    StoreCopyText(record->messageId, derived, sizeof record->messageId - 1);
  } else {
    StoreCopyText(record->messageId, messageId, sizeof record->messageId - 1);
  }

  FolderQueryGuard query;
  char folder[256] = {};
  StoreTm stored{};
  FolderQueryOpen(name, nullptr, record->messageId, 0);
  int found = FolderQueryFind(folder, 0, &stored);
  // A stored message with this Message-Id but another header is another message: it is
  // looked up, and stored, under a key of its own.
  char digest[kHeaderDigestSize];
  HeaderDigest(m_pPop3->m_strHeader.data(), m_pPop3->m_strHeader.size(), digest);
  char storedDigest[kHeaderDigestSize] = {};
  bool other = false;
  if (found && FolderQueryDigest(storedDigest, sizeof storedDigest) && storedDigest[0] &&
      std::strcmp(storedDigest, digest) != 0) {
    char key[kDerivedIdSize];
    OtherMessageId(record->messageId, digest, key);
    StoreCopyText(record->messageId, key, sizeof record->messageId - 1);
    FolderQueryOpen(name, nullptr, record->messageId, 0);
    found = FolderQueryFind(folder, 0, &stored);
    other = !found;
  }

  if (!found) {
    m_strState = res::kStateDataRead;
    m_strRecvText = record->header;
    ShowFields();
    StoreCopyText(record->subject, m_pPop3->GetHeader("Subject: ", nullptr), sizeof record->subject - 1);
    StoreCopyText(record->from, m_pPop3->GetHeader("From: ", nullptr), sizeof record->from - 1);
    m_pPop3->ParseDate(&record->date);

    std::FILE* file = m_pPop3->m_spool.Begin();
    if (!file) return endWalk();  // without the file the body would be lost
    static char chunk[kChunkCapacity + 1];
    int n = m_pPop3->Retr(m_nMsgNo, chunk, kChunkCapacity);
    m_strRecvText = chunk;
    ShowFields();
    // The whole header is kept, however long, so that the body can be found after it.
    HeaderEndScanner header;
    const long long sourceLimit = ValueOr(name, res::kKeySourceLimit, kSourceLimitDefault);
    const long long fileLimit = std::max<long long>(kFileLimit, sourceLimit);
    long long bodyWritten = 0;
    bool whole = true;  // every chunk went into the file
    while (n > 0) {
      whole = whole && bodyWritten < fileLimit;
      if (bodyWritten < fileLimit) {
        std::fwrite(chunk, 1, static_cast<size_t>(n), file);
        if (header.Ended()) bodyWritten += n;
        header.Feed(chunk, static_cast<size_t>(n));
      }
      if (m_pPop3->m_bRetrEnd) break;
      n = m_pPop3->RetrNext(chunk, kChunkCapacity);
    }
    // A message cut off (time-out, connection lost) is not stored: the next run fetches
    // it again instead of keeping a truncated copy for good.
    if (!m_pPop3->m_bRetrEnd || std::fflush(file) != 0 || std::ferror(file)) {
      return endWalk();
    }
    // What the message says to a reader, cut to the record's room; the message itself is
    // kept beside the record when it came whole and within the limit.
    const std::string message = ReadMessage(file);
    m_strRecvText = mime::ComposeBody(mime::MessageReaderText(message), kChunkCapacity);
    StoreCopyText(record->body, m_strRecvText.c_str(), kChunkCapacity);
    ShowFields();

    StoreCopyText(record->folder, res::kFolderInbox, sizeof record->folder - 1);
    const bool keep = whole && sourceLimit > 0 && static_cast<long long>(message.size()) <= sourceLimit;
    if (!MessageAddReceived(record.get(), digest, keep ? message.data() : nullptr, message.size())) return endWalk();
    TraceNumber(other ? res::kTraceOtherMessage : res::kTraceMessageSet, m_nMsgNo);
  } else {
    const int boardDefault = strncasecmp(name, res::kBoardPrefix, 6) == 0 ? kDefaultBoardKeep : 0;
    const int keep = ValueOr(name, res::kKeyKeep, boardDefault);
    const StoreTm now = LocalNow();
    if (keep > 0 && StoreDayNumber(&stored) + static_cast<long long>(keep) < StoreDayNumber(&now)) {
      if (!m_pPop3->Dele(m_nMsgNo)) {
        TraceNumber(res::kTraceDeleteError, m_nMsgNo);
      } else if (std::strcmp(folder, res::kFolderDeletePending) == 0) {
        g_deleteAfterQuit.emplace_back(record->messageId);
        TraceNumber(res::kTraceDeleteBoth, m_nMsgNo);
      } else {
        TraceNumber(res::kTraceDelete, m_nMsgNo);
      }
    }
  }

  --m_nMsgLeft;
  ++m_nMsgNo;
  if (StoreStopRequested()) return endWalk();
  PostMessage(tk::WM_COMMAND, ID_POP3_RECEIVE, 0);
}

void CHalvernView::OnPop3End() {
  if (m_pPop3) {
    const bool quit = m_pPop3->Logout() != 0;
    m_pPop3.reset();
    if (quit) DeleteStoredCopies(m_strName.c_str());
    g_deleteAfterQuit.clear();
  }
  StartExitTimer();
}

void CHalvernView::OnPopMessageSend() {
  if (!m_pPop3) return;
  m_strState = m_pPop3->m_strStatus;
  ShowFields();
}

void CHalvernView::OnPopTextSend() {
  if (!m_pPop3) return;
  m_strRecvText = m_pPop3->m_strText;
  ShowFields();
}
