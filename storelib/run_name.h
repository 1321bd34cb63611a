// A run name: the whole text one run serves, a user name or "\Board\" and a board name
// (Shift_JIS). It knows its length limit, which principal it names, and the caption that
// holds its single-instance lock.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "storelib/engine.h"

namespace storelib {

class RunName {
 public:
  // Bytes of Shift_JIS at most: the caption, the name and " - Vordex", fits in 255.
  static constexpr size_t kMaxLength = 246;

  enum class Refusal { kEmpty, kTooLong };

  // The text taken whole, blanks and quotation marks included. Empty optional when it is
  // empty or longer than kMaxLength (`why` says which, when given).
  static std::optional<RunName> Parse(std::string_view text, Refusal* why = nullptr);
  // The run name of a user or board.
  static RunName Of(const Principal& who);

  const std::string& Text() const { return m_text; }
  // Begins with "\Board\".
  bool IsBoard() const;
  // The user or board it names; none for a name that begins with "\" but not with
  // "\Board\", which names neither and opens nothing.
  std::optional<Principal> GetPrincipal() const;
  // "<name> - Vordex": the caption of the run's main window, and its lock.
  std::string Caption() const;

 private:
  explicit RunName(std::string text) : m_text(std::move(text)) {}
  std::string m_text;
};

}  // namespace storelib
