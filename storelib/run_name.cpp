// Run names: parsing, the principal, the caption.
#include "storelib/run_name.h"

#include <cstdio>

#include "res/vordex_texts.h"

namespace storelib {

// Both sizeof values count a NUL, so these cancel out: 246 for the name plus 9 for " - Vordex"
// gives exactly 255.
static_assert(RunName::kMaxLength + sizeof res::kCaptionFormat - sizeof "%s" <= 255,
              "the caption of the longest run name must fit in 255 bytes");

std::optional<RunName> RunName::Parse(std::string_view text, Refusal* why) {
  std::optional<Refusal> refusal;
  if (text.empty()) refusal = Refusal::kEmpty;
  else if (text.size() > kMaxLength) refusal = Refusal::kTooLong;
  if (refusal) {
    if (why != nullptr) *why = *refusal;
    return std::nullopt;
  }
  return RunName(std::string(text));
}

// Does not go through Parse, so neither refusal applies to the principal's name.
RunName RunName::Of(const Principal& who) {
  return RunName(who.kind == PrincipalKind::kBoard ? res::kBoardPrefix + who.name : who.name);
}

bool RunName::IsBoard() const { return m_text.starts_with(res::kBoardPrefix); }

std::optional<Principal> RunName::GetPrincipal() const {
  // "\Board\News" gives the board "News". This test has to precede the one for a lone backslash,
  // which board names would also match.
  if (IsBoard())
    return Principal{PrincipalKind::kBoard, m_text.substr(std::string_view(res::kBoardPrefix).size())};
  if (m_text.starts_with('\\')) return std::nullopt;
  return Principal{PrincipalKind::kUser, m_text};
}

std::string RunName::Caption() const {
  char caption[kMaxLength + 16];
  std::snprintf(caption, sizeof caption, res::kCaptionFormat, m_text.c_str());
  return caption;
}

}  // namespace storelib
