// The incoming phase of a run: log in to the POP3 mailbox, check whether it changed since
// the last complete walk, walk its messages (new ones into the inbox, expired server copies
// of stored ones deleted), log out. Each failure goes to the failure policy, which says
// whether the walk goes on: a message that fails on its own (refused, no room to spool it)
// is skipped, while a lost server or a failed store ends the walk. A walk that skipped a
// message or ended early leaves the mailbox unseen, so the next run walks it again and
// nothing is lost.
//
// A server that lists UIDL spares the walk the header of every message it has met before:
// the record of server ids gives such a message's key, and only its stored copy is looked
// up. A message it has not met is read with RETR alone, its key taken from its header. The
// new messages of a walk are committed in groups; the mailbox is marked seen only after the
// last one.

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "mime/message_text.h"
#include "net/host_text.h"
#include "pop3/pop3_client.h"
#include "pop3/pop3_pipeline.h"
#include "pop3/pop3_protocol.h"
#include "res/vordex_texts.h"
#include "store/store.h"
#include "text/decimal.h"
#include "text/store_tm.h"
#include "toolkit/stop_request.h"
#include "toolkit/vx_assert.h"
#include "view/failure_policy.h"
#include "view/halvern_view.h"

static_assert(CPop3Client::kStatusCommand == ID_POP_MESSAGE_SEND);
static_assert(CPop3Client::kTextCommand == ID_POP_TEXT_SEND);

namespace {

constexpr int kHeaderCapacity = 32767;  // the record's header field
constexpr int kBodyCapacity = 32767;    // the record's body field
constexpr int kDefaultBoardKeep = 30;   // days, for a board without "Mail\Keep"
// New messages are stored in groups, one transaction each, once a group holds this many
// messages or is this old, whichever comes first: a crash loses at most one group, whose
// messages are still on the server. The group waits in memory, so no store lock is held
// while the server is slow.
constexpr int kGroupMessages = 50;
constexpr uint64_t kGroupMs = 200;
// With PIPELINING, the RETRs of a run of messages new to the record go this many ahead of
// their responses.
constexpr int kRetrWindow = 16;
// A message this large (its source is kept in the waiting group) is committed at once.
constexpr size_t kGroupBytes = 1 << 20;
constexpr int kSourceLimitDefault = 25 * 1024 * 1024;  // bytes, without "Mail\SourceLimit"
constexpr uint64_t kSpoolBodyMin = 65536;  // body bytes spooled at least, for the reader's text
// Between messages the walk asks the store whether a stop was requested from outside
// (`vordexctl stop`) at most this often; the process's own stop request (a signal) is seen
// after every message. A stop so ends the walk within this time, and a walk through many
// messages met before spends no store query on each.
constexpr uint64_t kStopCheckMs = 20;

// Decimal value of a per-user setting: blanks, a sign, digits; 0 without digits; the
// given default when the value is unset.
int ValueOr(const char* runName, const char* key, int unset) {
  const char* text = UserValueGet(runName, key);
  if (!text) return unset;
  return text::ClampedDecimal(text);
}

// The uids of a mailbox's listing in message order (message n at n - 1), in one block of
// text: a listing of 20,000 costs its bytes and an offset each.
class CUidList {
 public:
  void Clear() {
    m_text.clear();
    m_ends.clear();
  }
  void Reserve(size_t count, size_t bytes) {
    m_ends.reserve(count);
    m_text.reserve(bytes);
  }
  void Add(std::string_view uid) {
    m_text.append(uid);
    m_ends.push_back(static_cast<uint32_t>(m_text.size()));
  }
  bool Empty() const { return m_ends.empty(); }
  size_t Size() const { return m_ends.size(); }
  std::string_view operator[](size_t i) const {
    const uint32_t begin = i == 0 ? 0 : m_ends[i - 1];
    return std::string_view(m_text).substr(begin, m_ends[i] - begin);
  }

 private:
  std::string m_text;
  std::vector<uint32_t> m_ends;  // where each uid ends in m_text
};

// Looks strings up by string_view too.
struct TextHash {
  using is_transparent = void;
  size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
};

// What one run's walk has to remember across its handlers (one run per process).
struct Walk {
  // The user's settings the walk applies to each message, read as it begins.
  int keep = 0;              // days a message's server copy is kept; 0: for good
  long long sourceLimit = 0;  // bytes of a message's source kept beside it; 0: none
  int skipped = 0;     // messages skipped because they failed on their own
  int deleted = 0;     // DELEs the server accepted
  // Stored copies waiting in the delete folder whose server copies were marked with DELE.
  // They go only once the server has acknowledged QUIT: a session that ends without it
  // keeps every server copy, and the stored copy must then stay with it, or the next walk
  // would take the message for a new one.
  std::vector<std::string> deleteAfterQuit;
  // Such copies left by an earlier session that did not see them through (killed after
  // QUIT, or QUIT not acknowledged), kept in the store: each one the server still holds
  // stays, and those a whole walk did not meet are gone from the server and go too.
  std::vector<std::string> pending;
  // Keys of messages deleted from the store whose server copies were marked with DELE:
  // forgotten once QUIT has carried that out.
  std::vector<std::string> forgetAfterQuit;
  // A server copy whose keep period is over, met while RETRs were in flight: its DELE
  // waits until the window is empty (sent ahead, its reply would come after theirs).
  struct DueDeletion {
    int number = 0;
    std::string key;
    bool deletedFromStore = false;  // known by its deleted key only
    bool inDeleteFolder = false;    // its stored copy waits in the delete folder
  };
  std::vector<DueDeletion> dueDeletions;

  // With UIDL: each message's uid by number (from 1), and what the record of server ids
  // gives each uid it holds. uids empty: the walk reads every header, as without UIDL.
  CUidList uids;
  struct Known {
    std::string key;
    // Its key had a stored copy as the walk began (the record says so as it is read), and
    // no keep period applies: nothing is to be done with the message.
    bool stored = false;
    bool listed = false;  // the server still lists its uid
  };
  std::unordered_map<std::string, Known, TextHash, std::equal_to<>> known;
  // With PIPELINING too: the RETRs sent ahead, and the last message number asked for.
  std::unique_ptr<CPop3Pipeline> window;
  int asked = 0;
  bool windowFailed = false;  // the session failed inside the window: nothing more to read
  // New messages and uids to be recorded that wait for the next group commit, the keys of
  // those messages, and when the first of them came.
  struct Filed {
    std::string folder, subject, from, messageId, header, body;
    StoreTm date{};
    int number = 0;
    std::string digest;  // of its header
    bool other = false;  // stored under a key of its own beside another message's id
    bool keepSource = false;
    std::string source;  // the message as sent, when kept
    size_t sourceSize = 0;
  };
  std::vector<Filed> group;
  std::vector<StoreServerId> groupUids;
  std::unordered_map<std::string, std::string> groupKeys;  // key -> its header digest
  uint64_t groupBegun = 0;
  uint64_t stopCheckedAt = 0;  // when the walk last asked the store for a stop request
  // The record each message of the walk is read into, and the one each filed message is
  // handed to the store in: made once for the walk (they are large), and only the fields
  // in use cleared for each message.
  std::unique_ptr<MessageRecord> record;
  std::unique_ptr<MessageRecord> stored;
};
Walk g_walk;

// Empties the record's texts and date for the next message (the rest of each field's room
// is never read: every text is read through its NUL).
void ClearRecord(MessageRecord& record) {
  for (char* text : {record.folder, record.subject, record.from, record.to, record.cc, record.bcc, record.messageId,
                     record.header, record.body})
    text[0] = '\0';
  record.date = StoreTm{};
}

// Puts a text read from a record field of this room back into one: it fits, and it keeps
// its NUL unless it filled the room (the store cuts such a field itself).
template <size_t kRoom>
void PutField(char (&field)[kRoom], const std::string& text) {
  VX_ASSERT(text.size() <= kRoom, "a text read from a field fits the field");
  std::memcpy(field, text.data(), text.size());
  if (text.size() < kRoom) field[text.size()] = '\0';
}

// Deletes the stored copies of these keys that lie in the delete folder of `runName`. (A
// query is by folder or by Message-Id, not both: it is by Message-Id, and the folder of
// each match is looked at.)
void DeleteStoredCopies(const char* runName, const std::vector<std::string>& keys) {
  for (const std::string& messageId : keys) {
    FolderQueryOpen(runName, nullptr, messageId.c_str(), 0);
    char folder[256] = {};
    StoreTm stored{};
    for (; FolderQueryFind(folder, 0, &stored); FolderQueryNext()) {
      if (std::strcmp(folder, res::kFolderDeletePending) == 0) MessageDelete(-1);
    }
    FolderQueryClose();
    DeletedKeyForget(runName, messageId.c_str());  // its server copy is gone as well
  }
}

// The pending removals as the store keeps them: each key in hexadecimal (a key may hold
// any byte but LF), separated by blanks.
std::vector<std::string> ReadPendingRemovals(const char* runName) {
  std::vector<std::string> keys;
  const char* text = UserValueGet(runName, res::kKeyPendingRemovals);
  std::string key;
  for (const char* p = text; p && *p; ++p) {
    if (*p == ' ') {
      if (!key.empty()) keys.push_back(key);
      key.clear();
    } else if (std::isxdigit(static_cast<unsigned char>(p[0])) && std::isxdigit(static_cast<unsigned char>(p[1]))) {
      key += static_cast<char>(std::stoi(std::string(p, 2), nullptr, 16));
      ++p;
    }
  }
  if (!key.empty()) keys.push_back(key);
  return keys;
}

// Keeps these removals in the store until a later walk settles them (none: the key goes).
void WritePendingRemovals(const char* runName, const std::vector<std::string>& keys) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text;
  for (const std::string& key : keys) {
    if (!text.empty()) text += ' ';
    for (unsigned char c : key) {
      text += kHex[c >> 4];
      text += kHex[c & 15];
    }
  }
  if (keys.empty() && !UserValueGet(runName, res::kKeyPendingRemovals)) return;
  UserValueSetText(runName, res::kKeyPendingRemovals, keys.empty() ? nullptr : text.c_str());
}

// Ends the folder query of one message on every path.
struct FolderQueryGuard {
  ~FolderQueryGuard() { FolderQueryClose(); }
};

// The server settings, read from the store: the POP3 host for an account without one.
bool ReadServerSettings(ServerSettings* settings) {
  if (!SettingsBegin()) return false;
  const bool read = SettingsReadServers(settings) != 0;
  SettingsEnd();
  return read;
}

// --- Failure reports for the failure policy ---

// The reason the client's last reply wait gives.
std::string Pop3WaitReason(const CPop3Client& pop3) {
  return ReplyReason(pop3.m_nLastWait, pop3.m_strLastReply, pop3.m_nLoginTimeout);
}

FailureReport Pop3Report(const std::string& server, FailureKind kind, const std::string& step,
                         const std::string& reason) {
  FailureReport report;
  report.site = FailureSite::kPop3;
  report.kind = kind;
  report.where = ServerText(server, pop3::kDefaultPort);
  report.step = step;
  report.reason = reason;
  return report;
}

// Why Login gave 0. The reason is the server's reply or the system's, never what was sent;
// a server that echoes the password has it blotted out all the same.
FailureReport LoginFailure(const CPop3Client& pop3, const std::string& server, const char* password) {
  FailureReport report;
  switch (pop3.m_nLoginFailure) {
    case CPop3Client::kLoginNoHost:
      report = Pop3Report(server, FailureKind::kUnreachable, "connect", "no POP3 server is set");
      break;
    case CPop3Client::kLoginBadAccount:
      report = Pop3Report(server, FailureKind::kLoginRefused, "log-in",
                          "the account's user name or password holds a line break");
      break;
    case CPop3Client::kLoginUnreachable:
      report = Pop3Report(server, tk::StopRequested() ? FailureKind::kStopRequested : FailureKind::kUnreachable,
                          pop3.m_nLastError == kConnectNoHost ? "name lookup" : "connect", pop3.m_strConnectReason);
      break;
    default: {
      FailureKind kind = pop3.m_nLastWait == ReplyResult::kReplied ? FailureKind::kLoginRefused
                                                                   : FailureKind::kUnreachable;
      if (pop3.m_nLastWait == ReplyResult::kStopped) kind = FailureKind::kStopRequested;
      report = Pop3Report(server, kind, "log-in", Pop3WaitReason(pop3));
      break;
    }
  }
  const size_t secretLength = password != nullptr ? strnlen(password, sizeof(MailAccount::popPassword)) : 0;
  if (secretLength > 0) {
    const std::string secret(password, secretLength);
    for (size_t at; (at = report.reason.find(secret)) != std::string::npos;) report.reason.replace(at, secretLength, "***");
  }
  return report;
}

// Why Top or Retr of message n gave no message.
FailureReport MessageFailure(const CPop3Client& pop3, const char* command, int n) {
  const std::string step = std::string(command) + " " + std::to_string(n);
  const std::string server = pop3.m_strHost;
  switch (pop3.m_nMessageFailure) {
    case CPop3Client::kMessageRefused:
      return Pop3Report(server, FailureKind::kMessageRefused, step, pop3.m_strLastReply);
    case CPop3Client::kMessageNoSpool:
      return Pop3Report(server, FailureKind::kMessageRefused, step,
                        std::string("it could not be written to a temporary file: ") + std::strerror(pop3.m_nSpoolError));
    case CPop3Client::kMessageStopped:
      return Pop3Report(server, FailureKind::kStopRequested, step, "");
    case CPop3Client::kMessageTimedOut:
      return Pop3Report(server, FailureKind::kLost, step,
                        "the response did not end within " + std::to_string(pop3.m_nCommandTimeout) + " s");
    case CPop3Client::kMessageTooLarge:
      return Pop3Report(server, FailureKind::kLost, step, "the response grew far beyond the mailbox's size");
    case CPop3Client::kMessageLost:
      return Pop3Report(server, FailureKind::kLost, step, "the server closed the connection");
    default:
      return Pop3Report(server, FailureKind::kLost, step, Pop3WaitReason(pop3));
  }
}

// A failure of the walk told to the failure policy, which says what the walk does next.
FailureNext ReportPop3(CHalvernView& view, FailureKind kind, const std::string& step, const std::string& reason) {
  return view.ReportFailure(Pop3Report(view.m_pPop3->m_strHost, kind, step, reason));
}

FailureNext ReportStore(CHalvernView& view, const std::string& step) {
  return view.ReportFailure(StoreFailureReport(step));
}

// A TOP or RETR of the current message that gave no message, with the message's key and
// subject when its header is known.
FailureNext ReportMessageFailure(CHalvernView& view, const char* command, const MessageRecord* record) {
  FailureReport report = MessageFailure(*view.m_pPop3, command, view.m_nMsgNo);
  if (record) {
    report.messageId.assign(record->messageId, strnlen(record->messageId, sizeof record->messageId));
    report.subject.assign(record->subject, strnlen(record->subject, sizeof record->subject));
  }
  return view.ReportFailure(report);
}

// The key the message is stored and found under: its Message-Id; for a message without
// one a digest of its header, and for one longer than the record's room a digest of the
// Message-Id, so that two ids equal in their first bytes stay two messages. `cutId`
// receives the id cut to the room, the key such a message had before (empty when none).
void SetMessageKey(CPop3Client& pop3, MessageRecord& record, std::string* cutId) {
  const char* messageId = pop3.GetHeader("Message-Id: ", nullptr);
  const size_t room = sizeof record.messageId - 1;
  const size_t length = std::strlen(messageId);
  cutId->clear();
  char derived[kDerivedIdSize];
  if (messageId[std::strspn(messageId, " \t")] == '\0') {
    DerivedMessageId(pop3.m_strHeader.data(), pop3.m_strHeader.size(), derived);
    StoreCopyText(record.messageId, derived, static_cast<int>(room));
  } else if (length > room) {
    DerivedMessageId(messageId, length, derived);
    StoreCopyText(record.messageId, derived, static_cast<int>(room));
    cutId->assign(messageId, room);
  } else {
    StoreCopyText(record.messageId, messageId, static_cast<int>(room));
  }
}

// Looks the message up under its key, and a long Message-Id also under the cut key that
// stored copies from before digest keys have. The query stays open for the caller.
bool FindStored(const char* runName, const MessageRecord& record, const std::string& cutId, char* folder,
                StoreTm* stored) {
  FolderQueryOpen(runName, nullptr, record.messageId, 0);
  if (FolderQueryFind(folder, 0, stored)) return true;
  if (cutId.empty()) return false;
  FolderQueryClose();
  FolderQueryOpen(runName, nullptr, cutId.c_str(), 0);
  return FolderQueryFind(folder, 0, stored) != 0;
}

// A message deleted from the store is known by its deleted key: 1 with the date it was
// stored (its folder is none), 0 when it is not, -1 when the store failed.
int FindDeletedKey(const char* runName, const MessageRecord& record, char* folder, StoreTm* stored) {
  folder[0] = '\0';
  return DeletedKeyFind(runName, record.messageId, stored);
}

// Fetches a message the store does not have and adds it to the inbox, with its header
// digest and, when it came whole within the user's limit, its source. The body is what
// the message says to a reader (mime/), cut to the record's room. On a failure the message
// is not stored at all (the next run fetches it again rather than keep a truncated copy
// for good), and the failure policy says what follows.
FailureNext FileMessage(CHalvernView& view, MessageRecord& record, const char* digest, bool other);
bool CommitGroup(CHalvernView& view);

// Reads the user's settings that the walk applies to every message.
void ReadWalkSettings(CHalvernView& view) {
  const char* name = view.m_strName.c_str();
  g_walk.keep = ValueOr(name, res::kKeyKeep, view.m_bBoard ? kDefaultBoardKeep : 0);
  g_walk.sourceLimit = ValueOr(name, res::kKeySourceLimit, kSourceLimitDefault);
}

// The spool's limit for a RETR: the user's limit for a kept source, and at least what the
// reader's text needs.
uint64_t SpoolLimit(long long sourceLimit) {
  return std::max<uint64_t>(kSpoolBodyMin, static_cast<uint64_t>(std::max(0LL, sourceLimit)));
}
// Sets the next RETRs' limits: the whole message spooled up to the spool limit, the body
// taken from the spooled message rather than the reader's lines.
void SetRetrLimits(CHalvernView& view) {
  CPop3Client& pop3 = *view.m_pPop3;
  pop3.m_nSpoolBodyLimit = SpoolLimit(g_walk.sourceLimit);
  pop3.m_nBodyTextLimit = 0;
}

FailureNext FetchNewMessage(CHalvernView& view, MessageRecord& record, const char* digest, bool other) {
  CPop3Client& pop3 = *view.m_pPop3;
  view.m_strState = res::kStateDataRead;
  view.m_strRecvText = record.header;
  view.ShowFields();
  StoreCopyText(record.subject, pop3.GetHeader("Subject: ", nullptr), sizeof record.subject - 1);
  StoreCopyText(record.from, pop3.GetHeader("From: ", nullptr), sizeof record.from - 1);
  pop3.ParseDate(&record.date);

  SetRetrLimits(view);
  if (!pop3.Retr(view.m_nMsgNo)) return ReportMessageFailure(view, "RETR", &record);
  return FileMessage(view, record, digest, other);
}

// Files the message that the last RETR read whole into the inbox: it waits for the walk's
// next group commit (at once when it is large, so the waiting group stays small).
FailureNext FileMessage(CHalvernView& view, MessageRecord& record, const char* digest, bool other) {
  CPop3Client& pop3 = *view.m_pPop3;
  const long long sourceLimit = g_walk.sourceLimit;
  const uint64_t spoolLimit = SpoolLimit(sourceLimit);
  std::string message = pop3.m_spool.Contents();  // as the sender wrote it, unstuffed
  view.m_strRecvText = mime::ComposeBody(mime::MessageReaderText(message), kBodyCapacity);
  StoreCopyText(record.body, view.m_strRecvText.c_str(), kBodyCapacity);
  view.ShowFields();

  if (g_walk.group.empty() && g_walk.groupUids.empty()) g_walk.groupBegun = tk::GetTickCount64();
  Walk::Filed filed;
  const auto text = [](const char* field, size_t room) { return std::string(field, strnlen(field, room)); };
  filed.folder = res::kFolderInbox;
  filed.subject = text(record.subject, sizeof record.subject);
  filed.from = text(record.from, sizeof record.from);
  filed.messageId = text(record.messageId, sizeof record.messageId);
  filed.header = text(record.header, sizeof record.header);
  filed.body = text(record.body, sizeof record.body);
  filed.date = record.date;
  filed.number = view.m_nMsgNo;
  filed.digest = digest;
  filed.other = other;
  filed.sourceSize = message.size();
  // A spool that reached its limit may lack the message's end: such a source is not kept.
  filed.keepSource = sourceLimit > 0 && static_cast<long long>(message.size()) <= sourceLimit &&
                     message.size() < spoolLimit;
  const bool large = message.size() >= kGroupBytes;
  if (filed.keepSource) filed.source = std::move(message);
  g_walk.groupKeys.emplace(filed.messageId, filed.digest);
  g_walk.group.push_back(std::move(filed));
  if (large && !CommitGroup(view)) return ReportStore(view, "filing a received message");
  return FailureNext::kNextMessage;
}

// Stores the waiting group in one transaction: its messages, then its uids. False when the
// store failed; nothing of the group is then kept.
bool CommitGroup(CHalvernView& view) {
  if (g_walk.group.empty() && g_walk.groupUids.empty()) return true;
  if (!g_walk.stored) g_walk.stored = std::make_unique<MessageRecord>();
  MessageRecord* record = g_walk.stored.get();
  const char* name = view.m_strName.c_str();
  const bool begun = StoreGroupBegin() != 0;
  bool stored = begun;
  for (size_t i = 0; stored && i < g_walk.group.size(); ++i) {
    const Walk::Filed& filed = g_walk.group[i];
    ClearRecord(*record);
    StoreCopyText(record->folder, filed.folder.c_str(), sizeof record->folder - 1);
    StoreCopyText(record->subject, filed.subject.c_str(), sizeof record->subject - 1);
    StoreCopyText(record->from, filed.from.c_str(), sizeof record->from - 1);
    PutField(record->messageId, filed.messageId);
    PutField(record->header, filed.header);
    PutField(record->body, filed.body);
    record->date = filed.date;
    stored = MessageAddReceived(record, filed.digest.c_str(), filed.keepSource ? filed.source.data() : nullptr,
                                filed.sourceSize) != 0;
  }
  for (size_t i = 0; stored && i < g_walk.groupUids.size(); ++i)
    stored = ServerIdPut(name, g_walk.groupUids[i].uid.c_str(), g_walk.groupUids[i].messageId.c_str()) != 0;
  if (begun) stored = StoreGroupCommit() != 0 && stored;
  if (stored) {
    for (const Walk::Filed& filed : g_walk.group)
      view.TraceNumber(filed.other ? res::kTraceOtherMessage : res::kTraceMessageSet, filed.number);
  }
  g_walk.group.clear();
  g_walk.groupUids.clear();
  g_walk.groupKeys.clear();
  return stored;
}

// After each message: the waiting group is committed once it is full or old enough.
bool CommitFullGroup(CHalvernView& view) {
  const size_t waiting = g_walk.group.size() + g_walk.groupUids.size();
  if (waiting == 0) return true;
  if (waiting < static_cast<size_t>(kGroupMessages) && tk::GetTickCount64() - g_walk.groupBegun < kGroupMs) return true;
  return CommitGroup(view);
}

// Marks the server copy of message `due.number` for deletion; its stored copy in the
// delete folder, or its deleted key, goes once the server has carried that out.
FailureNext DeleteServerCopy(CHalvernView& view, const Walk::DueDeletion& due) {
  CPop3Client& pop3 = *view.m_pPop3;
  if (!pop3.Dele(due.number)) {
    view.TraceNumber(res::kTraceDeleteError, due.number);
    const bool replied = pop3.m_nLastWait == ReplyResult::kReplied;
    return ReportPop3(view, replied ? FailureKind::kCommandRefused : FailureKind::kLost,
                      "DELE " + std::to_string(due.number),
                      ReplyReason(pop3.m_nLastWait, pop3.m_strLastReply, pop3.m_nCommandTimeout));
  }
  ++g_walk.deleted;
  if (due.deletedFromStore) {
    g_walk.forgetAfterQuit.push_back(due.key);
    view.TraceNumber(res::kTraceDelete, due.number);
  } else if (due.inDeleteFolder) {
    g_walk.deleteAfterQuit.push_back(due.key);
    view.TraceNumber(res::kTraceDeleteBoth, due.number);
  } else {
    view.TraceNumber(res::kTraceDelete, due.number);
  }
  return FailureNext::kNextMessage;
}

// The DELEs that waited for the window, once it is empty. False: the walk ends.
bool SendDueDeletions(CHalvernView& view) {
  std::vector<Walk::DueDeletion> due;
  due.swap(g_walk.dueDeletions);
  for (const Walk::DueDeletion& deletion : due) {
    if (DeleteServerCopy(view, deletion) != FailureNext::kNextMessage) return false;
  }
  return true;
}

// A stored message, or one deleted from the store, whose keep period is over: its server
// copy is deleted, at once or, while RETRs are in flight, once the window is empty.
FailureNext ApplyKeepPeriod(CHalvernView& view, const char* folder, const StoreTm& stored,
                            const MessageRecord& record, bool deletedFromStore) {
  const int keep = g_walk.keep;
  if (keep <= 0) return FailureNext::kNextMessage;
  const StoreTm now = text::LocalStoreTm(std::time(nullptr));
  if (StoreDayNumber(&stored) + static_cast<long long>(keep) >= StoreDayNumber(&now)) return FailureNext::kNextMessage;
  Walk::DueDeletion due;
  due.number = view.m_nMsgNo;
  due.key.assign(record.messageId, strnlen(record.messageId, sizeof record.messageId));
  due.deletedFromStore = deletedFromStore;
  due.inDeleteFolder = !deletedFromStore && std::strcmp(folder, res::kFolderDeletePending) == 0;
  if (g_walk.window && g_walk.window->InFlight() > 0) {
    g_walk.dueDeletions.push_back(std::move(due));
    return FailureNext::kNextMessage;
  }
  return DeleteServerCopy(view, due);
}

// Every message on the server was met: the pending removals not among them have left the
// server, so their stored copies go.
void SettlePendingRemovals(CHalvernView& view) {
  DeleteStoredCopies(view.m_strName.c_str(), g_walk.pending);
  g_walk.pending.clear();
}

// The walk went through every message: the mailbox is marked seen with what it holds once
// this session's DELEs are carried out, which a second STAT tells (a POP3 session sees
// its mailbox as it was at log-in, less what it deleted). A walk that skipped a message
// leaves the mailbox unseen, so the next run tries that message again.
void MarkMailboxSeen(CHalvernView& view) {
  CPop3Client& pop3 = *view.m_pPop3;
  int count = pop3.m_nStatCount;
  int size = pop3.m_nStatSize;
  if (g_walk.skipped > 0) {
    count = size = -1;
  } else if (g_walk.deleted > 0) {
    const int expected = count - g_walk.deleted;
    size = -1;
    count = pop3.Stat(&size);
    if (count != expected || pop3.m_nStatSize < 0) count = size = -1;
  }
  UserValueSetInt(view.m_strName.c_str(), res::kKeyLastCount, count);
  UserValueSetInt(view.m_strName.c_str(), res::kKeyLastSize, size);
  if (g_walk.skipped == 0) SettlePendingRemovals(view);
}

// --- The record of server ids and the store group ---

// The key the record gives the header the last TOP read: the check that the record and the
// server still speak of the same messages.
std::string HeaderKey(CPop3Client& pop3) {
  auto record = std::make_unique<MessageRecord>();
  std::string cutId;
  SetMessageKey(pop3, *record, &cutId);
  return std::string(record->messageId, strnlen(record->messageId, sizeof record->messageId));
}

// The server's uids of all `count` messages into the walk's list. False when the listing
// failed, or gave a uid to no message or to two: then it is of no use.
bool ListUidsOnce(CPop3Client& pop3, int count) {
  std::vector<ServerUid> listing;
  bool refused = false;
  if (!ListUids(pop3, count, &listing, &refused) || static_cast<int>(listing.size()) != count) return false;
  size_t bytes = 0;
  for (const ServerUid& entry : listing) bytes += entry.uid.size();
  g_walk.uids.Reserve(listing.size(), bytes);
  for (const ServerUid& entry : listing) g_walk.uids.Add(entry.uid);
  std::vector<ServerUid>().swap(listing);  // let it go before more is held
  std::vector<std::string_view> sorted;
  sorted.reserve(g_walk.uids.Size());
  for (size_t i = 0; i < g_walk.uids.Size(); ++i) sorted.push_back(g_walk.uids[i]);
  std::sort(sorted.begin(), sorted.end());
  return std::adjacent_find(sorted.begin(), sorted.end()) == sorted.end();
}

// Asks the server for its unique ids when it offers them and sets up the walk with them and
// the record: a record that cannot be read, or that gives the last message it knows
// another key than the message's header does (a server that hands out ids again), is
// dropped and built anew. Without UIDL, or when the listing fails, the walk reads every
// header.
void PrepareUidWalk(CHalvernView& view, int count) {
  CPop3Client& pop3 = *view.m_pPop3;
  const char* name = view.m_strName.c_str();
  g_walk.uids.Clear();
  g_walk.known.clear();
  if (!AskCapabilities(pop3) || !ExtensionsOf(pop3.m_capabilities).uidl) return;
  if (!ListUidsOnce(pop3, count)) {
    g_walk.uids.Clear();
    return;
  }
  std::vector<StoreServerId> record;
  bool trusted = ServerIdsRead(name, &record) != 0;
  g_walk.known.reserve(record.size());
  // Without a keep period a known message whose key has a stored copy needs nothing more.
  for (StoreServerId& entry : record)
    g_walk.known.emplace(std::move(entry.uid), Walk::Known{std::move(entry.messageId), g_walk.keep <= 0 && entry.stored});
  std::vector<StoreServerId>().swap(record);
  for (size_t i = 0; i < g_walk.uids.Size(); ++i) {
    if (const auto it = g_walk.known.find(g_walk.uids[i]); it != g_walk.known.end()) it->second.listed = true;
  }
  for (int n = count; trusted && n >= 1; --n) {
    const auto it = g_walk.known.find(g_walk.uids[static_cast<size_t>(n - 1)]);
    if (it == g_walk.known.end()) continue;
    char header[kHeaderCapacity + 1];
    trusted = pop3.Top(n, header, kHeaderCapacity) && HeaderKey(pop3) == it->second.key;
    break;
  }
  if (!trusted) {
    g_walk.known.clear();
    ServerIdForget(name, nullptr);
  }
  if (ExtensionsOf(pop3.m_capabilities).pipelining) g_walk.window = std::make_unique<CPop3Pipeline>(pop3, kRetrWindow);
}

// True when the walk reads message n with RETR alone: the record does not hold its uid.
bool UnknownToRecord(int n) {
  return !g_walk.uids.Empty() && n >= 1 && n <= static_cast<int>(g_walk.uids.Size()) &&
         !g_walk.known.count(g_walk.uids[static_cast<size_t>(n - 1)]);
}

// RETR of message n, through the window when there is one: the window is first filled
// with the RETRs of the messages after n that are new to the record too, up to the first
// one that is not (a known message may need a DELE, which must not wait behind them).
// 1 with the message read whole, as Retr gives it; 0 with m_nMessageFailure saying why.
int RetrUnknown(CHalvernView& view, int n) {
  CPop3Client& pop3 = *view.m_pPop3;
  SetRetrLimits(view);
  if (!g_walk.window) return pop3.Retr(n);
  CPop3Pipeline& window = *g_walk.window;
  if (window.InFlight() == 0) g_walk.asked = n - 1;
  for (int k = g_walk.asked + 1; window.HasRoom() && UnknownToRecord(k); ++k) {
    if (!window.Ask({CPop3Pipeline::Kind::kRetr, k})) {
      g_walk.windowFailed = true;
      return 0;
    }
    g_walk.asked = k;
  }
  CPop3Pipeline::Request done;
  CPop3Pipeline::Outcome outcome = CPop3Pipeline::Outcome::kOk;
  if (!window.Answer(&done, &outcome)) {
    g_walk.windowFailed = true;
    return 0;
  }
  VX_ASSERT(done.number == n, "the window's responses come in the walk's order");
  pop3.m_nMessageFailure = outcome == CPop3Pipeline::Outcome::kOk        ? CPop3Client::kMessageOk
                           : outcome == CPop3Pipeline::Outcome::kRefused ? CPop3Client::kMessageRefused
                                                                          : CPop3Client::kMessageNoSpool;
  return outcome == CPop3Pipeline::Outcome::kOk ? 1 : 0;
}

// The responses still in the window when the walk ends early are read and let go, so
// that QUIT's reply is QUIT's; a session that fails meanwhile is out of step.
void DrainWindow() {
  if (!g_walk.window) return;
  CPop3Pipeline::Request done;
  CPop3Pipeline::Outcome outcome;
  while (!g_walk.windowFailed && g_walk.window->InFlight() > 0 && g_walk.window->Answer(&done, &outcome)) {
  }
  g_walk.window.reset();
}

// The walk met every message: the uids the record holds that the server no longer lists
// are dropped.
void DropGoneUids(const char* runName) {
  if (g_walk.uids.Empty()) return;
  for (const auto& [uid, known] : g_walk.known) {
    if (!known.listed) ServerIdForget(runName, uid.c_str());
  }
}

// What DecideMessage does with a message the store does not know.
enum class IfNew {
  kFile,   // the last RETR read it: file it
  kFetch,  // the last TOP read its header: RETR it and file it
  kLeave,  // nothing was read: say so (*isNew), and do nothing
};

// True once a stop is requested: the process's own at once, one from outside within
// kStopCheckMs.
bool WalkStopRequested() {
  if (tk::StopRequested()) return true;
  const uint64_t now = tk::GetTickCount64();
  if (g_walk.stopCheckedAt != 0 && now - g_walk.stopCheckedAt < kStopCheckMs) return false;
  g_walk.stopCheckedAt = now;
  return StoreStopRequested() != 0;
}

// A message under this key is still on the server: a pending removal of its stored copy
// stays pending.
void MetOnServer(const char* key) {
  if (!g_walk.pending.empty()) std::erase(g_walk.pending, std::string(key));
}

// Looks up the stored copy, or the deleted key, of the message under the key in `record`
// and acts on it: a known one has its keep period applied, a new one is handled as `ifNew`
// says.
FailureNext DecideMessage(CHalvernView& view, MessageRecord& record, const std::string& cutId, IfNew ifNew,
                          bool* isNew = nullptr) {
  MetOnServer(record.messageId);
  FolderQueryGuard query;
  char folder[256] = {};
  StoreTm stored{};
  const char* name = view.m_strName.c_str();
  CPop3Client& pop3 = *view.m_pPop3;
  // Filed by this walk and waiting for its group counts as stored (today: nothing is due).
  const auto waiting = g_walk.groupKeys.find(std::string(record.messageId));
  bool found = waiting != g_walk.groupKeys.end() || FindStored(name, record, cutId, folder, &stored);
  // With the header read: a stored message with this Message-Id but another header is
  // another message, looked up and stored under a key of its own. (A key from the record
  // is already that key.)
  char digest[kHeaderDigestSize] = {};
  bool other = false;
  if (ifNew != IfNew::kLeave) {
    HeaderDigest(pop3.m_strHeader.data(), pop3.m_strHeader.size(), digest);
    char storedDigest[kHeaderDigestSize] = {};
    if (waiting != g_walk.groupKeys.end()) {
      StoreCopyText(storedDigest, waiting->second.c_str(), sizeof storedDigest - 1);
    } else if (found) {
      FolderQueryDigest(storedDigest, sizeof storedDigest);
    }
    if (found && storedDigest[0] && std::strcmp(storedDigest, digest) != 0) {
      char key[kDerivedIdSize];
      OtherMessageId(record.messageId, digest, key);
      StoreCopyText(record.messageId, key, sizeof record.messageId - 1);
      if (g_walk.groupKeys.count(std::string(record.messageId))) return FailureNext::kNextMessage;
      FolderQueryOpen(name, nullptr, record.messageId, 0);
      found = FolderQueryFind(folder, 0, &stored) != 0;
      other = !found;
    } else if (waiting != g_walk.groupKeys.end()) {
      return FailureNext::kNextMessage;
    }
  } else if (waiting != g_walk.groupKeys.end()) {
    return FailureNext::kNextMessage;
  }
  const int deleted = found || other ? 0 : FindDeletedKey(name, record, folder, &stored);
  if (deleted < 0) return ReportStore(view, "looking up a deleted message");
  if (!found && !deleted) {
    if (ifNew == IfNew::kFile) return FileMessage(view, record, digest, other);
    if (ifNew == IfNew::kFetch) return FetchNewMessage(view, record, digest, other);
    *isNew = true;
    return FailureNext::kNextMessage;
  }
  return ApplyKeepPeriod(view, folder, stored, record, deleted > 0);
}

// A message whose uid the record does not hold: RETR alone, its key from its header.
FailureNext ReadUnknownMessage(CHalvernView& view, MessageRecord& record) {
  CPop3Client& pop3 = *view.m_pPop3;
  view.m_strState = res::kStateDataRead;
  view.ShowFields();
  if (!RetrUnknown(view, view.m_nMsgNo)) return ReportMessageFailure(view, "RETR", nullptr);
  const std::string& header = pop3.m_reader.Header();
  pop3.m_strHeader = header;
  StoreCopyText(record.header, header.c_str(), kHeaderCapacity);
  std::string cutId;
  SetMessageKey(pop3, record, &cutId);
  StoreCopyText(record.subject, pop3.GetHeader("Subject: ", nullptr), sizeof record.subject - 1);
  StoreCopyText(record.from, pop3.GetHeader("From: ", nullptr), sizeof record.from - 1);
  pop3.ParseDate(&record.date);
  return DecideMessage(view, record, cutId, IfNew::kFile);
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

  if (!OpenRunUser()) {
    StartExitTimer();
    return;
  }

  g_walk = Walk{};
  g_walk.pending = ReadPendingRemovals(m_strName.c_str());
  int loggedIn = 0;
  std::unique_ptr<MailAccount> account(new (std::nothrow) MailAccount());
  if (account && UserAccountGet(0, account.get()) && account->popUser[0]) {
    ServerSettings settings{};
    if (!ReadServerSettings(&settings)) {
      ReportStore(*this, "reading the server settings");
    } else {
      if (!m_pPop3) m_pPop3 = std::make_unique<CPop3Client>();
      if (SetUpTls(*m_pPop3)) {
        loggedIn = m_pPop3->Login(this, settings, account->popServer, account->popUser, account->popPassword);
        if (!loggedIn && !ReportTlsFailure(*m_pPop3)) {
          const std::string server = account->popServer[0] ? account->popServer : settings.popHost;
          ReportFailure(LoginFailure(*m_pPop3, server, account->popPassword));
        }
      }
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
  if (count <= 0 && m_pPop3->m_nStatCount == 0 && !m_pPop3->m_strLastReply.empty()) {
    // No count: refused, cut off, or one that no mailbox has.
    const CPop3Client& pop3 = *m_pPop3;
    const bool replied = pop3.m_nLastWait == ReplyResult::kReplied;
    FailureKind kind = replied ? FailureKind::kCommandRefused : FailureKind::kLost;
    if (pop3.m_nLastWait == ReplyResult::kStopped) kind = FailureKind::kStopRequested;
    ReportPop3(*this, kind, "STAT",
               replied && pop3::IsPositive(pop3.m_strLastReply.c_str())
                   ? "no usable count in " + pop3.m_strLastReply
                   : ReplyReason(pop3.m_nLastWait, pop3.m_strLastReply, pop3.m_nCommandTimeout));
  }

  const char* name = m_strName.c_str();
  const int lastCount = ValueOr(name, res::kKeyLastCount, -1);
  const int lastSize = ValueOr(name, res::kKeyLastSize, -1);
  // A reply without a size (-1) never counts as unchanged: the mailbox is walked.
  const bool unchanged = size >= 0 && lastCount == count && lastSize == size;
  if (count <= 0 || unchanged) {
    UserValueSetInt(name, res::kKeyLastCount, count);
    UserValueSetInt(name, res::kKeyLastSize, size);
    if (count == 0 && m_pPop3->m_nStatSize >= 0) SettlePendingRemovals(*this);  // an empty mailbox
    PostMessage(tk::WM_COMMAND, ID_POP3_END, 0);
    return;
  }
  // Marked unseen until the walk completes (MarkMailboxSeen writes the real values then),
  // so a walk that breaks off is done again by the next run.
  UserValueSetInt(name, res::kKeyLastCount, -1);
  UserValueSetInt(name, res::kKeyLastSize, -1);
  m_nMsgNo = 1;
  // A stop requested meanwhile: no walk begins; the next run does it.
  if (StoreStopRequested()) {
    PostMessage(tk::WM_COMMAND, ID_POP3_END, 0);
    return;
  }
  ReadWalkSettings(*this);
  PrepareUidWalk(*this, count);
  PostMessage(tk::WM_COMMAND, StoreStopRequested() ? ID_POP3_END : ID_POP3_RECEIVE, 0);
}

void CHalvernView::OnPop3Receive() {
  if (!m_pPop3) return;  // given after the phase ended: nothing to walk
  if (m_nMsgLeft <= 0) {
    if (!SendDueDeletions(*this)) {
      PostMessage(tk::WM_COMMAND, ID_POP3_END, 0);
      return;
    }
    if (g_walk.skipped == 0) DropGoneUids(m_strName.c_str());
    // The mailbox is seen only once every message of the walk is in the store for good.
    if (!CommitGroup(*this)) {
      ReportStore(*this, "filing a received message");
    } else {
      MarkMailboxSeen(*this);
    }
    PostMessage(tk::WM_COMMAND, ID_POP3_END, 0);
    return;
  }
  auto endWalk = [this] { PostMessage(tk::WM_COMMAND, ID_POP3_END, 0); };

  if (!g_walk.record) g_walk.record.reset(new (std::nothrow) MessageRecord);
  if (!g_walk.record) return endWalk();
  MessageRecord* record = g_walk.record.get();
  ClearRecord(*record);
  m_strState = res::kStateHeaderRead;
  m_strRecvText.clear();
  ShowFields();
  TraceNumber(res::kTracePopRead, m_nMsgNo);

  FailureNext next = FailureNext::kNextMessage;
  m_pPop3->m_nMessageFailure = CPop3Client::kMessageOk;  // a message met through the record asks nothing
  const std::optional<std::string_view> uid =
      g_walk.uids.Empty() ? std::nullopt : std::optional(g_walk.uids[static_cast<size_t>(m_nMsgNo - 1)]);
  const auto known = uid ? g_walk.known.find(*uid) : g_walk.known.end();
  bool decided = false;
  if (uid && known == g_walk.known.end()) {
    next = ReadUnknownMessage(*this, *record);
    decided = true;
  } else if (uid) {
    // Known: its stored copy (or deleted key) decides, without its header; a message whose
    // stored copy is gone is walked as without the record.
    StoreCopyText(record->messageId, known->second.key.c_str(), sizeof record->messageId - 1);
    bool isNew = false;
    if (known->second.stored) {
      MetOnServer(record->messageId);
    } else {
      next = DecideMessage(*this, *record, "", IfNew::kLeave, &isNew);
    }
    decided = !isNew;
  }
  if (decided) {
    // Handled through its uid.
  } else if (!m_pPop3->Top(m_nMsgNo, record->header, kHeaderCapacity)) {
    next = ReportMessageFailure(*this, "TOP", nullptr);
  } else {
    std::string cutId;
    SetMessageKey(*m_pPop3, *record, &cutId);
    next = DecideMessage(*this, *record, cutId, IfNew::kFetch);
  }
  if (next != FailureNext::kNextMessage) return endWalk();
  if (m_pPop3->m_nMessageFailure != CPop3Client::kMessageOk) {
    ++g_walk.skipped;
  } else if (uid && (known == g_walk.known.end() || known->second.key != record->messageId)) {
    if (g_walk.group.empty() && g_walk.groupUids.empty()) g_walk.groupBegun = tk::GetTickCount64();
    g_walk.groupUids.push_back({std::string(*uid), std::string(record->messageId, strnlen(record->messageId, sizeof record->messageId))});
  }
  if (!CommitFullGroup(*this) && ReportStore(*this, "filing a received message") != FailureNext::kNextMessage)
    return endWalk();

  --m_nMsgLeft;
  ++m_nMsgNo;
  if (WalkStopRequested()) return endWalk();
  PostMessage(tk::WM_COMMAND, ID_POP3_RECEIVE, 0);
}

void CHalvernView::OnPop3End() {
  // A walk that ended early keeps what it stored whole; its mailbox stays unseen.
  if (!CommitGroup(*this)) ReportStore(*this, "filing a received message");
  if (m_pPop3) DrainWindow();
  if (m_pPop3) {
    const char* name = m_strName.c_str();
    // Recorded before QUIT, so that a run killed between QUIT and the removals leaves them
    // for the next walk to settle.
    std::vector<std::string> unsettled = g_walk.pending;
    unsettled.insert(unsettled.end(), g_walk.deleteAfterQuit.begin(), g_walk.deleteAfterQuit.end());
    WritePendingRemovals(name, unsettled);
    const bool quit = m_pPop3->Logout() != 0;
    m_pPop3.reset();
    if (quit) {
      DeleteStoredCopies(name, g_walk.deleteAfterQuit);
      WritePendingRemovals(name, g_walk.pending);
      for (const std::string& key : g_walk.forgetAfterQuit) DeletedKeyForget(name, key.c_str());
    }
    g_walk.deleteAfterQuit.clear();
    g_walk.forgetAfterQuit.clear();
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
