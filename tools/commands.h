// vordexctl's commands over the store's admin API. Each takes its parsed arguments (UTF-8
// as given), converts them to Shift_JIS, acts, prints UTF-8, and returns the exit status.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vordexctl {

enum ExitStatus { kExitOk = 0, kExitFailure = 1, kExitUsage = 2 };

// NAME [--board]: a user, or the board NAME whose run name is "\Board\" + NAME.
struct Target {
  std::string name;
  bool board = false;
};

struct ComposeArgs {
  std::vector<std::string> to, cc, bcc;
  std::optional<std::string> subject, from, messageId, bodyFile;
};

struct AccountArgs {
  std::optional<std::string> popUser, popServer, address;
  bool passwordStdin = false;
};

class CCommands {
 public:
  explicit CCommands(std::string storeUrl) : m_storeUrl(std::move(storeUrl)) {}

  int Init();
  int Servers(const std::optional<std::string>& pop, const std::optional<std::string>& smtp);
  int UserAdd(const Target& target);
  int UserRemove(const Target& target, bool force);
  int UserList(bool json);
  int Account(const Target& target, const AccountArgs& args);
  int Value(const Target& target, const std::string& key, const std::optional<std::string>& value,
            bool unset);
  int Compose(const Target& target, const ComposeArgs& args);
  int List(const Target& target, const std::optional<std::string>& folder, bool json);
  int Show(const Target& target, int64_t id, bool json, const std::optional<std::string>& raw);
  int Move(const Target& target, int64_t id, const std::string& folder);
  int Delete(const Target& target, int64_t id);
  int Stop(const Target& target);
  int Copy(const std::string& targetUrl);

 private:
  std::string m_storeUrl;
};

// The fields that `show --raw` can write.
const std::vector<std::string>& RawFieldNames();

}  // namespace vordexctl
