// Address texts (a sender or one recipient entry), the way the store's address lists are
// written: "Name" <addr>, Name <addr>, addr (comment), or a bare address. Finding the
// mail address in one, and writing one as a header value. Shift_JIS aware: a double-byte
// character is never taken apart.
#pragma once

#include <cstddef>
#include <string_view>

#include "jcode/header_words.h"
#include "jcode/mail_charset.h"

// Room of an address buffer; texts of this length or longer are not looked at.
inline constexpr size_t kAddressBufferSize = 512;

// Copies `text` into `buffer` (`size` bytes) and returns the address inside the copy:
// - the text after the first "<" outside a quoted name, up to the first ">" after it
//   (or to the end), whatever came before it;
// - else everything from the first byte that is not a space, not inside a double-quoted
//   name and not part of a double-byte character, to the end (a comment included).
// Only the space counts as a blank. Null when the scan finds no start, or when the text
// does not fit the buffer (nothing is cut).
const char* ExtractAddressInto(const char* text, char* buffer, size_t size);

// The header form of one address entry (one or more mailboxes separated by commas) in
// `charset`: a display-name phrase that needs encoding becomes encoded words as a whole,
// its quotes dropped; a name written before a bare address goes before it in angle
// brackets; a comment is encoded inside its parentheses; ASCII stays as written.
void AppendAddressEntry(std::string_view entry, MailCharset charset, HeaderPieces* out);
