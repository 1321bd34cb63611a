// The admin API: checks every text against its field's room and its form before the
// engine sees it, so a refused request changes nothing.
#include "storelib/admin.h"

#include <string.h>
#include <cstdio>
#include <ctime>
#include <random>

#include "res/vordex_texts.h"
#include "storelib/location.h"
#include "storelib/pg_engine.h"
#include "storelib/secret_box.h"
#include "text/store_tm.h"

namespace storelib {
namespace {

// kLine refuses every control character, CR, LF and TAB included; kMultiLine refuses only NUL, for
// texts whose line ends belong to them, such as the body or a joined address list.
enum class Form { kLine, kMultiLine };

// Why `text` cannot go into a field of `max` bytes, or empty when it can. A line may hold
// no control character (it would end up in a mail header); no text may hold NUL.
std::string CheckText(const char* label, const std::string& text, size_t max, Form form) {
  // The limit counts bytes, not characters, and leaves out the closing NUL: callers working from a
  // record field pass its size less one. For the 200-byte subject max is 199, so 199 bytes pass
  // and 200 are refused.
  if (text.size() > max)
    return std::string(label) + " is " + std::to_string(text.size()) +
           " bytes in Shift_JIS; at most " + std::to_string(max) + " fit";
  // The bytes must be read as unsigned. As signed char, a Shift_JIS lead byte such as 0x82 would
  // be negative, fall below 0x20 and be refused as a control character. Trail bytes start at 0x40
  // and skip 0x7F, so testing byte by byte never trips over half a character.
  for (unsigned char c : text) {
    if (c == 0) return std::string(label) + " holds a NUL byte";
    if (form == Form::kLine && (c < 0x20 || c == 0x7F))
      return std::string(label) + " holds a control character";
  }
  return {};
}

std::string CheckName(const Principal& who) {
  if (who.name.empty()) return "the name is empty";
  if (std::string why = CheckText("the name", who.name, kNameMax, Form::kLine); !why.empty())
    return why;
  // front() is defined only because the empty name was turned away above; keep that test first.
  if (who.kind == PrincipalKind::kUser && who.name.front() == '\\')
    return "a user name cannot begin with a backslash (such run names are board names)";
  return {};
}

// Line ends as the store keeps them: every LF, CR or CR LF becomes CR LF. Neither byte
// occurs inside a Shift_JIS double-byte character, so this works on the bytes.
std::string WithCrLf(const std::string& body) {
  std::string out;
  out.reserve(body.size() + body.size() / 16);
  for (size_t i = 0; i < body.size(); ++i) {
    char c = body[i];
    if (c == '\r' || c == '\n') {
      out += "\r\n";
      // A CR takes a following LF with it, so the pair gives one line end. "a\r\nb" stays as it
      // is, while "a\n\rb" gets two line ends, because an LF never swallows a CR after it.
      if (c == '\r' && i + 1 < body.size() && body[i + 1] == '\n') ++i;
    } else {
      out += c;
    }
  }
  return out;
}

// Domain for a new Message-Id: the part of the sender address after its at sign.
std::string MessageIdDomain(const std::string& address) {
  std::string domain;
  if (size_t at = address.rfind('@'); at != std::string::npos) {
    for (char c : address.substr(at + 1)) {
      bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                c == '.' || c == '-';
      if (!ok) break;
      domain += c;
    }
  }
  return domain.empty() ? "localhost" : domain;
}

// Builds "<", fourteen digits of UTC time, a dot, sixteen hex digits of random bits, "@", the
// domain and ">". The random part keeps ids made within the same second apart.
std::string NewMessageId(const std::string& address) {
  std::time_t now = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&now, &utc);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%d%H%M%S", &utc);
  std::random_device random;
  // The cast has to come before the shift: random() yields an unsigned int, and shifting a 32-bit
  // value by 32 is undefined.
  unsigned long long unique = (static_cast<unsigned long long>(random()) << 32) ^ random();
  char id[96];
  std::snprintf(id, sizeof id, "<%s.%016llx@", stamp, unique);
  return id + MessageIdDomain(address) + ">";
}

// Puts CR LF between entries and none after the last, so two addresses become "a@x\r\nb@y". An
// empty result stands for "first entry", which holds because Compose refuses empty entries before
// calling this.
std::string JoinEntries(const std::vector<std::string>& entries) {
  std::string out;
  for (const std::string& entry : entries) {
    if (!out.empty()) out += "\r\n";
    out += entry;
  }
  return out;
}

}  // namespace

std::string DescribePrincipal(const Principal& who) {
  return (who.kind == PrincipalKind::kBoard ? "board " : "user ") + who.name;
}

// Returns false every time, so a caller can record the reason and leave in one statement.
bool CStoreAdmin::Fail(const std::string& text) {
  m_error = text;
  return false;
}

// Dereferences the engine, so it may be used only once RequireOpen has passed.
bool CStoreAdmin::FailEngine() { return Fail(m_engine->Error()); }

bool CStoreAdmin::Open(const std::string& url) {
  const std::string resolved = ResolveStoreUrl(url);
  // Set before the open is tried, so the location is known even when opening fails, and kept
  // without the password so that it can be shown.
  m_location = UrlWithoutPassword(resolved);
  m_engine = OpenStoreEngine(resolved, &m_error);
  if (!m_engine) return false;
  if (!m_engine->Migrate()) {
    // The error text must be copied before reset() destroys the engine that holds it. The null
    // engine then makes RequireOpen refuse every later call.
    m_error = m_engine->Error();
    m_engine.reset();
    return false;
  }
  return true;
}

bool CStoreAdmin::RequireOpen() { return m_engine ? true : Fail("the store is not open"); }

// Includes the RequireOpen test, so callers need only this one. An engine failure and an unknown
// name both return false but leave different texts.
bool CStoreAdmin::RequirePrincipal(const Principal& who) {
  if (!RequireOpen()) return false;
  bool found = false;
  if (!m_engine->FindPrincipal(who, &found)) return FailEngine();
  return found ? true : Fail("no " + DescribePrincipal(who));
}

// Message ids are looked up across the whole store, so the run name decides ownership. Another
// principal's message gets the same answer as one that does not exist. The record is read into out
// before that test, so out may be used only when this returns true.
bool CStoreAdmin::RequireOwnMessage(const Principal& who, int64_t id, MessageData* out) {
  if (!RequirePrincipal(who)) return false;
  bool found = false;
  if (!m_engine->ReadMessage(id, out, &found)) return FailEngine();
  if (!found || out->runName != RunNameOf(who))
    return Fail("no message " + std::to_string(id) + " for " + DescribePrincipal(who));
  return true;
}

bool CStoreAdmin::ReadServers(std::string* popHost, std::string* smtpHost) {
  if (!RequireOpen()) return false;
  return m_engine->ReadServers(popHost, smtpHost) ? true : FailEngine();
}

bool CStoreAdmin::WriteServers(const std::optional<std::string>& popHost,
                               const std::optional<std::string>& smtpHost) {
  if (!RequireOpen()) return false;
  for (auto [label, host] : {std::pair{"the POP3 server", &popHost}, {"the SMTP server", &smtpHost}}) {
    // An absent host is skipped; one that is present but empty passes the check and goes on to the
    // engine. Both hosts are checked before the single write, so a bad second one leaves the first
    // unchanged too.
    if (!*host) continue;
    if (std::string why = CheckText(label, **host, kHostMax, Form::kLine); !why.empty())
      return Fail(why);
  }
  return m_engine->WriteServers(popHost, smtpHost) ? true : FailEngine();
}

bool CStoreAdmin::AddPrincipal(const Principal& who) {
  if (!RequireOpen()) return false;
  if (std::string why = CheckName(who); !why.empty()) return Fail(why);
  bool added = false;
  if (!m_engine->AddPrincipal(who, &added)) return FailEngine();
  // A duplicate is not an engine failure: the call succeeds with added still false, and the reason
  // is worded here.
  return added ? true : Fail(DescribePrincipal(who) + " already exists");
}

bool CStoreAdmin::RemovePrincipal(const Principal& who, bool force) {
  if (!RequireOpen()) return false;
  RemoveOutcome outcome{};
  int64_t messages = 0;
  // No separate look-up comes first: one engine call reports whether the principal was missing,
  // still had messages or was removed, and supplies the count for the refusal text.
  if (!m_engine->RemovePrincipal(who, force, &outcome, &messages)) return FailEngine();
  switch (outcome) {
    case RemoveOutcome::kRemoved:
      return true;
    case RemoveOutcome::kNotFound:
      return Fail("no " + DescribePrincipal(who));
    case RemoveOutcome::kHasMessages:
      return Fail(DescribePrincipal(who) + " still has " + std::to_string(messages) +
                  " message(s); remove them first or use --force");
  }
  return Fail("unexpected outcome");
}

bool CStoreAdmin::ListPrincipals(std::vector<Principal>* out) {
  if (!RequireOpen()) return false;
  return m_engine->ListPrincipals(out) ? true : FailEngine();
}

// Hands out only whether a password is set, never its sealed form.
bool CStoreAdmin::ReadAccount(const Principal& who, AccountView* out) {
  if (!RequireOpen()) return false;
  AccountData data;
  bool found = false;
  if (!m_engine->ReadAccount(who, &data, &found)) return FailEngine();
  if (!found) return Fail("no " + DescribePrincipal(who));
  *out = AccountView{data.popUser, data.popServer, data.mailAddress, data.sealedPassword.has_value()};
  return true;
}

bool CStoreAdmin::WriteAccount(const Principal& who, const AccountChange& change) {
  if (!RequirePrincipal(who)) return false;
  // The entries refer to the optionals inside change rather than copying them, which is sound
  // because change outlives the array.
  struct Check {
    const char* label;
    const std::optional<std::string>& text;
    size_t max;
  };
  const Check checks[] = {
      {"the POP3 user", change.popUser, sizeof(MailAccount::popUser) - 1},
      {"the POP3 server", change.popServer, sizeof(MailAccount::popServer) - 1},
      {"the mail address", change.mailAddress, sizeof(MailAccount::mailAddress) - 1},
      {"the password", change.password, kPasswordMax},
  };
  for (const Check& check : checks) {
    if (!check.text) continue;
    if (std::string why = CheckText(check.label, *check.text, check.max, Form::kLine); !why.empty())
      return Fail(why);
  }
  AccountUpdate update{change.popUser, change.popServer, change.mailAddress, std::nullopt};
  // Three cases stay distinct: no password in the change leaves the update's field at nullopt, an
  // empty one assigns an optional without text, and any other is sealed first. Sealing runs after
  // all the checks and before the write, so its failure changes nothing.
  if (change.password) {
    if (change.password->empty()) {
      update.sealedPassword = std::optional<std::string>();
    } else {
      std::string sealed;
      // SealPassword puts its reason straight into m_error, hence the plain return instead of
      // Fail.
      if (!SealPassword(*change.password, &sealed, &m_error)) return false;
      update.sealedPassword = std::optional<std::string>(std::move(sealed));
    }
  }
  bool found = false;
  if (!m_engine->WriteAccount(who, update, &found)) return FailEngine();
  // The principal existed at the start, but may have been removed before the write; found tells.
  return found ? true : Fail("no " + DescribePrincipal(who));
}

// A null who selects the servers' own settings, kept under kServersRunName; then only an open
// store is required.
bool CStoreAdmin::ReadTls(const Principal* who, TlsValues* out) {
  if (who ? !RequirePrincipal(*who) : !RequireOpen()) return false;
  return ReadTlsValues(*m_engine, who ? RunNameOf(*who) : std::string(kServersRunName), out)
             ? true
             : FailEngine();
}

bool CStoreAdmin::WriteTls(const Principal* who, const TlsValues& change) {
  if (who ? !RequirePrincipal(*who) : !RequireOpen()) return false;
  struct Check {
    const char* label;
    const std::optional<std::string>& text;
    size_t max;
  };
  const Check checks[] = {
      {"the POP3 TLS mode", change.popTls, kNameMax},
      {"the POP3 CA file", change.popCaFile, kPathMax},
      {"the SMTP TLS mode", change.smtpTls, kNameMax},
      {"the SMTP CA file", change.smtpCaFile, kPathMax},
      {"the SMTP user", change.smtpUser, kNameMax},
      {"the SMTP password", change.smtpPassword, kSecretMax},
  };
  for (const Check& check : checks) {
    if (!check.text) continue;
    if (std::string why = CheckText(check.label, *check.text, check.max, Form::kLine); !why.empty())
      return Fail(why);
  }
  // Works on a copy because change is const and only the password differs in what is stored: a
  // non-empty one is replaced by its sealed form, an absent or empty one passes through as it is.
  TlsValues stored = change;
  if (change.smtpPassword && !change.smtpPassword->empty()) {
    std::string sealed;
    if (!SealPassword(*change.smtpPassword, &sealed, &m_error)) return false;
    stored.smtpPassword = std::move(sealed);
  }
  // The result is held so that the sealed copy is wiped after a failed write as well as a good
  // one.
  const bool ok =
      WriteTlsValues(*m_engine, who ? RunNameOf(*who) : std::string(kServersRunName), stored);
  if (stored.smtpPassword) explicit_bzero(stored.smtpPassword->data(), stored.smtpPassword->size());
  return ok ? true : FailEngine();
}

bool CStoreAdmin::ReadValue(const Principal& who, const std::string& key,
                            std::optional<std::string>* value) {
  if (!RequirePrincipal(who)) return false;
  return m_engine->ReadValue(RunNameOf(who), key, value) ? true : FailEngine();
}

bool CStoreAdmin::WriteValue(const Principal& who, const std::string& key,
                             const std::optional<std::string>& value) {
  if (!RequirePrincipal(who)) return false;
  if (key.empty()) return Fail("the key is empty");
  if (std::string why = CheckText("the key", key, kNameMax, Form::kLine); !why.empty())
    return Fail(why);
  // A missing value skips the check and reaches the engine as nullopt, distinct from an empty
  // text.
  if (value) {
    if (std::string why = CheckText("the value", *value, kNameMax, Form::kLine); !why.empty())
      return Fail(why);
  }
  return m_engine->WriteValue(RunNameOf(who), key, value) ? true : FailEngine();
}

bool CStoreAdmin::Compose(const Principal& who, const MessageDraft& draft, int64_t* id) {
  if (!RequirePrincipal(who)) return false;
  MessageData m;
  m.runName = RunNameOf(who);
  m.folder = draft.folder.empty() ? std::string(res::kFolderOutbox) : draft.folder;
  m.subject = draft.subject;
  m.from = draft.from;
  m.messageId = draft.messageId;
  // Converted before the size check, because line ends can grow: 30000 bytes with 3000 bare LFs
  // become 33000, over the 32767 that fit.
  m.body = WithCrLf(draft.body);
  for (auto [label, entries] : {std::pair{"a To address", &draft.to},
                                {"a Cc address", &draft.cc},
                                {"a Bcc address", &draft.bcc}}) {
    for (const std::string& entry : *entries) {
      if (entry.empty()) return Fail(std::string(label) + " is empty");
      // Entries are checked one by one as single lines, since CR, LF and TAB separate addresses in
      // the stored list and one inside an entry would split it. The joined lists are measured
      // again below, where their CR LF must be allowed.
      if (std::string why = CheckText(label, entry, sizeof(MessageRecord::to) - 1, Form::kLine);
          !why.empty())
        return Fail(why);
    }
  }
  if (draft.to.empty() && draft.cc.empty() && draft.bcc.empty())
    return Fail("the message has no recipient");
  m.to = JoinEntries(draft.to);
  m.cc = JoinEntries(draft.cc);
  m.bcc = JoinEntries(draft.bcc);
  struct Check {
    const char* label;
    const std::string& text;
    size_t room;
    Form form;
  };
  const Check checks[] = {
      {"the folder name", m.folder, sizeof(MessageRecord::folder), Form::kLine},
      {"the subject", m.subject, sizeof(MessageRecord::subject), Form::kLine},
      {"the From text", m.from, sizeof(MessageRecord::from), Form::kLine},
      {"the To list", m.to, sizeof(MessageRecord::to), Form::kMultiLine},
      {"the Cc list", m.cc, sizeof(MessageRecord::cc), Form::kMultiLine},
      {"the Bcc list", m.bcc, sizeof(MessageRecord::bcc), Form::kMultiLine},
      {"the Message-Id", m.messageId, sizeof(MessageRecord::messageId), Form::kLine},
      {"the body", m.body, sizeof(MessageRecord::body), Form::kMultiLine},
  };
  for (const Check& check : checks) {
    if (std::string why = CheckText(check.label, check.text, check.room - 1, check.form);
        !why.empty())
      return Fail(why);
  }
  // An id given in the draft is kept. Otherwise the domain comes from the account's mail address,
  // not from the draft's From text.
  if (m.messageId.empty()) {
    AccountView account;
    if (!ReadAccount(who, &account)) return false;
    m.messageId = NewMessageId(account.mailAddress);
  }
  // One clock reading feeds both the local calendar date and storedAt, so the two cannot disagree.
  const std::time_t now = std::time(nullptr);
  m.date = text::LocalStoreTm(now);
  m.storedAt = static_cast<int64_t>(now);
  return m_engine->AddMessage(m, id) ? true : FailEngine();
}

bool CStoreAdmin::ListMessages(const Principal& who, const std::string* folder,
                               std::vector<MessageData>* out) {
  if (!RequirePrincipal(who)) return false;
  std::vector<int64_t> ids;
  if (!m_engine->SelectMessageIds(RunNameOf(who), folder, nullptr, &ids)) return FailEngine();
  // Cleared only once the ids are known, so a failed selection leaves the caller's list alone; a
  // failed read later on leaves it partly filled.
  out->clear();
  for (int64_t id : ids) {
    MessageData m;
    bool found = false;
    if (!m_engine->ReadMessage(id, &m, &found)) return FailEngine();
    if (found) out->push_back(std::move(m));  // gone since the ids were taken: skipped
  }
  return true;
}

bool CStoreAdmin::ReadMessage(const Principal& who, int64_t id, MessageData* out) {
  return RequireOwnMessage(who, id, out);
}

bool CStoreAdmin::ReadSource(const Principal& who, int64_t id, std::optional<std::string>* out) {
  MessageData m;
  if (!RequireOwnMessage(who, id, &m)) return false;
  return m_engine->ReadSource(id, out) ? true : FailEngine();
}

bool CStoreAdmin::MoveMessage(const Principal& who, int64_t id, const std::string& folder) {
  if (folder.empty()) return Fail("the folder name is empty");
  if (std::string why =
          CheckText("the folder name", folder, sizeof(MessageRecord::folder) - 1, Form::kLine);
      !why.empty())
    return Fail(why);
  MessageData m;
  if (!RequireOwnMessage(who, id, &m)) return false;
  bool found = false;
  if (!m_engine->MoveMessage(id, folder, &found)) return FailEngine();
  // The ownership check passed, so a message not found here disappeared between the two engine
  // calls.
  return found ? true : Fail("message " + std::to_string(id) + " was deleted meanwhile");
}

bool CStoreAdmin::DeleteMessage(const Principal& who, int64_t id) {
  MessageData m;
  if (!RequireOwnMessage(who, id, &m)) return false;
  bool found = false;
  if (!m_engine->DeleteMessage(id, &found)) return FailEngine();
  return found ? true : Fail("message " + std::to_string(id) + " was deleted meanwhile");
}

bool CStoreAdmin::RequestStop(const Principal& who) {
  if (!RequirePrincipal(who)) return false;
  return m_engine->RequestStop(RunNameOf(who)) ? true : FailEngine();
}

bool CStoreAdmin::CopyTo(const std::string& targetUrl, CopyCounts* counts) {
  *counts = CopyCounts{};
  if (!RequireOpen()) return false;
  const std::string shownTarget = UrlWithoutPassword(targetUrl);
  std::string error;
  std::unique_ptr<CStoreEngine> target = OpenStoreEngine(targetUrl, &error);
  if (!target) return Fail(error);
  if (!target->Migrate()) return Fail(target->Error());
  auto failTarget = [&] { return Fail(target->Error()); };
  // The group opens before the emptiness test, so that test and all the writes belong to one
  // transaction.
  if (!target->BeginGroup(GroupMode::kChanges)) return failTarget();
  bool empty = false;
  if (!target->IsEmpty(&empty)) return failTarget();
  if (!empty)
    return Fail("the store " + shownTarget + " is not empty; a store is copied only into an empty one");
  // The target's group rolls back if anything below fails (the engine closing ends it).
  if (!m_engine->BeginGroup(GroupMode::kSnapshot)) return FailEngine();
  // Ends the source's snapshot on every way out, early returns included. Aborting loses nothing,
  // as the source is only read.
  struct EndSnapshot {
    CStoreEngine& engine;
    ~EndSnapshot() { engine.AbortGroup(); }
  } endSnapshot{*m_engine};

  std::string popHost, smtpHost;
  if (!m_engine->ReadServers(&popHost, &smtpHost)) return FailEngine();
  if ((!popHost.empty() || !smtpHost.empty()) && !target->WriteServers(popHost, smtpHost))
    return failTarget();

  std::vector<Principal> principals;
  if (!m_engine->ListPrincipals(&principals)) return FailEngine();
  for (const Principal& who : principals) {
    AccountData account;
    bool found = false, added = false;
    if (!m_engine->ReadAccount(who, &account, &found)) return FailEngine();
    if (!target->AddPrincipal(who, &added)) return failTarget();
    // The password travels in its sealed form and is never opened during the copy.
    AccountUpdate update{account.popUser, account.popServer, account.mailAddress,
                         account.sealedPassword};
    if (!target->WriteAccount(who, update, &found)) return failTarget();
    ++counts->principals;
  }

  std::vector<StoredValue> values;
  if (!m_engine->ListValues(&values)) return FailEngine();
  for (const StoredValue& v : values) {
    if (!target->WriteValue(v.runName, v.key, v.value)) return failTarget();
    ++counts->values;
  }

  std::vector<int64_t> ids;
  if (!m_engine->AllMessageIds(&ids)) return FailEngine();
  for (int64_t id : ids) {
    MessageData message;
    bool found = false;
    if (!m_engine->ReadMessage(id, &message, &found)) return FailEngine();
    if (!found) continue;
    // The digest and the received source are fetched by calls of their own and added to the
    // message before it is handed to the target.
    if (!m_engine->ReadHeaderDigest(id, &message.headerDigest) || !m_engine->ReadSource(id, &message.source))
      return FailEngine();
    if (!target->CopyMessage(message)) return failTarget();
    ++counts->messages;
  }
  // Nothing copied is kept until this commit succeeds. The counts rise during the loops, so they
  // describe the target only when CopyTo returns true.
  return target->CommitGroup() ? true : failTarget();
}

}  // namespace storelib
