// What a received message says to a reader, as CP932 text for the stored body. The MIME
// structure is followed with GMime: each text part's transfer encoding (base64,
// quoted-printable) is undone and its charset converted (see charset.h); of a
// multipart/alternative the text/plain part is taken, else the text/html one as text;
// the parts of multipart/mixed and of an attached message/rfc822 in order; every other
// part is an attachment, listed as one line "[添付] NAME (TYPE, N KB)" with its file name
// decoded (RFC 2231 and encoded words). Line ends are CR LF. Nothing fails: what GMime
// cannot read is taken as one unlabelled text.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace mime {

struct ReaderText {
  std::string text;         // the text parts, each ending in a line end
  std::string attachments;  // one line per attachment
};

// `message`: the whole message as received (dot-stuffing undone), header included.
ReaderText MessageReaderText(std::string_view message);
// The text cut to fit `room` bytes with the attachment lines after it, never cutting a
// character; the attachment lines keep their room first, so a long text never hides them.
std::string ComposeBody(const ReaderText& reader, size_t room);

}  // namespace mime
