// What the terminal sends, as the keys the terminal frontend acts on.
#include "toolkit/tty_keys.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using tk::TtyKey;

// Feeds raw terminal bytes to DecodeTtyKeys and compares the whole key list, so a missing, extra
// or reordered key fails. One read may hold several keys, and bytes that are no key add nothing.
struct KeysCase {
  const char* label;
  std::string bytes;
  std::vector<TtyKey> want;
};

TEST(TtyKeys, DecodesMenuKeysAndSkipsTheRest) {
  // The escape before the digit 1 is a literal of its own, since a hex escape would take the digit
  // in as well.
  const KeysCase cases[] = {
      {"f10", "\x1b[21~", {{TtyKey::kF10}}},
      {"arrows_csi_and_ss3", "\x1b[A\x1bOB", {{TtyKey::kArrow, 'A'}, {TtyKey::kArrow, 'B'}}},
      {"alt_letter_lowered", "\x1bH", {{TtyKey::kAltLetter, 'h'}}},
      {"escape_alone", "\x1b", {{TtyKey::kEscape}}},
      {"escape_then_digit", "\x1b" "1", {{TtyKey::kEscape}}},
      {"enter_cr_and_lf", "\r\n", {{TtyKey::kEnter}, {TtyKey::kEnter}}},
      {"letters_lowered", "aX", {{TtyKey::kLetter, 'a'}, {TtyKey::kLetter, 'x'}}},
      {"other_bytes_are_no_key", "1 \x7f\xe3\x81\x82", {}},
      {"keys_in_one_read", "\x1b[21~\x1b[B\r", {{TtyKey::kF10}, {TtyKey::kArrow, 'B'}, {TtyKey::kEnter}}},
  };
  for (const KeysCase& c : cases) EXPECT_EQ(tk::DecodeTtyKeys(c.bytes), c.want) << c.label;
}

}  // namespace
