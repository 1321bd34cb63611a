// One unfolded header value as CP932 text: every MIME encoded word (RFC 2047, B or Q)
// decoded in its own charset, adjacent words of one charset joined before conversion
// (so a character or an ISO-2022-JP run split over two words survives), the white space
// between two words dropped; the bytes outside words read as raw ISO-2022-JP when they
// hold its escapes, else as UTF-8 when valid, else as Shift_JIS. Nothing fails: a
// malformed word stays as the text it is.
#pragma once

#include <string>
#include <string_view>

namespace mime {

std::string DecodeHeaderText(std::string_view value);

}  // namespace mime
