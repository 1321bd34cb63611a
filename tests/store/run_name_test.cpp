// Run names: what parses, the principal each names, the caption, and back from a principal.
#include "storelib/run_name.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

using storelib::Principal;
using storelib::PrincipalKind;
using storelib::RunName;

// Refusal and principal are separate because a name can parse and still name no principal, as `\x`
// does.
struct RunNameCase {
  const char* label;
  std::string text;
  // Unset means the text must parse; otherwise Parse must report exactly this reason.
  std::optional<RunName::Refusal> refusal;
  bool board;
  std::optional<Principal> principal;
};

TEST(RunName, ParsesWholeAndNamesItsPrincipal) {
  const RunNameCase cases[] = {
      {"user", "alice", {}, false, Principal{PrincipalKind::kUser, "alice"}},
      {"blanks_and_quotes_kept", " \"al ice\" ", {}, false, Principal{PrincipalKind::kUser, " \"al ice\" "}},
      {"board", "\\Board\\news", {}, true, Principal{PrincipalKind::kBoard, "news"}},
      {"board_prefix_is_case_sensitive", "\\board\\news", {}, false, std::nullopt},
      {"backslash_but_no_board", "\\x", {}, false, std::nullopt},
      {"prefix_only", "\\Board\\", {}, true, Principal{PrincipalKind::kBoard, ""}},
      {"longest", std::string(RunName::kMaxLength, 'n'), {}, false,
       Principal{PrincipalKind::kUser, std::string(RunName::kMaxLength, 'n')}},
      {"too_long", std::string(RunName::kMaxLength + 1, 'n'), RunName::Refusal::kTooLong, false, {}},
      {"empty", "", RunName::Refusal::kEmpty, false, {}},
  };
  for (const RunNameCase& c : cases) {
    SCOPED_TRACE(c.label);
    RunName::Refusal why{};
    const auto name = RunName::Parse(c.text, &why);
    // ASSERT, not EXPECT: the lines below dereference the name or the expected refusal, and one of
    // them is empty on a mismatch.
    ASSERT_EQ(name.has_value(), !c.refusal.has_value());
    if (!name) {
      EXPECT_EQ(why, *c.refusal);
      continue;
    }
    EXPECT_EQ(name->Text(), c.text);
    EXPECT_EQ(name->IsBoard(), c.board);
    EXPECT_EQ(name->GetPrincipal(), c.principal);
    EXPECT_EQ(name->Caption(), c.text + " - Vordex");
    // The suffix adds nine characters, so the `longest` case passes only while kMaxLength is at
    // most 246.
    EXPECT_LE(name->Caption().size(), 255u);
    // The way back is checked only where a principal exists; `\board\news` parses but has none to
    // start from.
    if (c.principal) {
      EXPECT_EQ(RunName::Of(*c.principal).Text(), c.text);
    }
  }
}

}  // namespace
