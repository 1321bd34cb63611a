// The admin API over the store, for vordexctl: users and boards, accounts, server names,
// values and messages, with every text checked against the room its record field has.
//
// Texts are Shift_JIS bytes (vordexctl converts at its edge). Every operation returns
// true on success; on false, Error() holds a one-line reason and nothing was changed.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "storelib/engine.h"
#include "storelib/tls_settings.h"

namespace storelib {

inline constexpr size_t kNameMax = 255;  // user and board names, value keys and values
inline constexpr size_t kHostMax = sizeof(ServerSettings::popHost) - 1;
inline constexpr size_t kPasswordMax = sizeof(MailAccount::popPassword) - 1;
inline constexpr size_t kPathMax = 1023;  // a CA file's path

// What vordexctl shows of an account: the password only as set or unset.
struct AccountView {
  std::string popUser;
  std::string popServer;
  std::string mailAddress;
  bool passwordSet = false;
};

// Account fields to change; unset fields stay as stored. An empty password clears it.
struct AccountChange {
  std::optional<std::string> popUser;
  std::optional<std::string> popServer;
  std::optional<std::string> mailAddress;
  std::optional<std::string> password;
};

// A message to put into a folder. Recipients are one entry per element; the body's line
// ends become CR LF. An empty Message-Id gets a new unique one.
struct MessageDraft {
  std::string folder;
  std::vector<std::string> to;
  std::vector<std::string> cc;
  std::vector<std::string> bcc;
  std::string subject;
  std::string from;
  std::string messageId;
  std::string body;
};

// What a copy of a whole store carried.
struct CopyCounts {
  size_t principals = 0;
  size_t values = 0;
  size_t messages = 0;
};

class CStoreAdmin {
 public:
  // Opens (creating or migrating) the store by the location rules; `url` may be empty.
  bool Open(const std::string& url);
  // The store's URL as it may be shown (without any password).
  const std::string& Location() const { return m_location; }
  const std::string& Error() const { return m_error; }

  bool ReadServers(std::string* popHost, std::string* smtpHost);
  bool WriteServers(const std::optional<std::string>& popHost,
                    const std::optional<std::string>& smtpHost);

  // TLS and the submission log-in of the servers (who null) or of one account (its own,
  // which override the servers'). Read: the values as stored, the password only sealed
  // (its presence tells whether one is set). Write: the set fields, "" removing one; the
  // password is given plain and sealed here.
  bool ReadTls(const Principal* who, TlsValues* out);
  bool WriteTls(const Principal* who, const TlsValues& change);

  bool AddPrincipal(const Principal& who);
  // Refuses while the principal still has messages, unless force.
  bool RemovePrincipal(const Principal& who, bool force);
  bool ListPrincipals(std::vector<Principal>* out);

  bool ReadAccount(const Principal& who, AccountView* out);
  bool WriteAccount(const Principal& who, const AccountChange& change);

  bool ReadValue(const Principal& who, const std::string& key, std::optional<std::string>* value);
  bool WriteValue(const Principal& who, const std::string& key,
                  const std::optional<std::string>& value);

  bool Compose(const Principal& who, const MessageDraft& draft, int64_t* id);
  // The principal's messages, all or those in one folder, in the order they were stored.
  bool ListMessages(const Principal& who, const std::string* folder,
                    std::vector<MessageData>* out);
  bool ReadMessage(const Principal& who, int64_t id, MessageData* out);
  // The whole received message kept beside message `id`; unset when none was kept.
  bool ReadSource(const Principal& who, int64_t id, std::optional<std::string>* out);
  bool MoveMessage(const Principal& who, int64_t id, const std::string& folder);
  bool DeleteMessage(const Principal& who, int64_t id);

  // Asks the running gateway for this principal's run name to stop after its message.
  bool RequestStop(const Principal& who);

  // Copies the whole store into the store at `targetUrl` (made first when missing), which
  // must be empty: users and boards, accounts with their sealed passwords as they are (the
  // key file serves both), server names, values, and messages under their ids. One
  // snapshot of this store, one transaction in the target: all of it or nothing.
  bool CopyTo(const std::string& targetUrl, CopyCounts* counts);

 private:
  bool Fail(const std::string& text);
  bool FailEngine();
  bool RequireOpen();
  bool RequirePrincipal(const Principal& who);
  bool RequireOwnMessage(const Principal& who, int64_t id, MessageData* out);

  std::unique_ptr<CStoreEngine> m_engine;
  std::string m_location;
  std::string m_error;
};

// A one-line name for messages: "user NAME" or "board NAME" (the name as stored).
std::string DescribePrincipal(const Principal& who);

}  // namespace storelib
