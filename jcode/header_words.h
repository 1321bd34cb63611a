// Outgoing header values as RFC 2047 encoded words, folded onto continuation lines.
// The unit encoded is always whole: a white-space-delimited word, a run of such words
// (the white space between them encoded with them, since a reader drops white space
// between adjacent encoded words), or a whole display-name phrase. Each encoded word is
// at most 75 characters and complete in itself: a long text is split at character
// boundaries, and in ISO-2022-JP every word starts and ends in ASCII. The first piece of
// a field never moves off the field name's line.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "jcode/mail_charset.h"

// The longest encoded word (RFC 2047) and the line length folding aims at (RFC 5322).
inline constexpr size_t kMaxEncodedWord = 75;
inline constexpr size_t kFoldColumn = 78;
// The length the encoder keeps its words within: "Subject: " and one word fill a line
// of 78, so the first word of a field never needs a line of its own.
inline constexpr size_t kWordLength = kFoldColumn - 9;
static_assert(kWordLength <= kMaxEncodedWord);

// One piece of a header value: `text` preceded by the white space that separates it from
// the piece before. A line may fold only at such white space.
struct HeaderPiece {
  std::string space;
  std::string text;
};
using HeaderPieces = std::vector<HeaderPiece>;

// True when a white-space-delimited word cannot stand as it is: it holds a byte outside
// printable ASCII, or "=?" (it would read as an encoded word).
bool NeedsEncodedWord(std::string_view word);

// The Shift_JIS text as one or more complete encoded words in `charset`.
std::vector<std::string> EncodedWords(std::string_view sjis, MailCharset charset);

// Appends `sjis` as encoded words: the first preceded by `space`, each further one by one
// space (a fold point; readers drop it).
void AppendEncodedPhrase(std::string_view sjis, MailCharset charset, std::string_view space,
                         HeaderPieces* out);

// Appends unstructured text (a Subject): words that can stand stay as they are, each run
// of words that cannot is encoded as one phrase.
void AppendUnstructured(std::string_view sjis, MailCharset charset, HeaderPieces* out);

// The value as one line, unfolded.
std::string JoinPieces(const HeaderPieces& pieces);

// Appends "name: value" CR LF, folded before a piece wherever the line would otherwise
// pass 78 characters. False (nothing appended) when a line would still be over `maxLine`
// bytes without its CR LF.
bool AppendFoldedField(std::string_view name, const HeaderPieces& pieces, size_t maxLine,
                       std::string* out);
