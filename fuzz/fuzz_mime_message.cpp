// Fuzz target: a whole received message in, the stored record out. The header fields go
// through GetHeader and ParseDate, the body through the reader's text of the message
// (MIME structure, transfer encodings, charsets, HTML) cut to the record's room. Nothing
// may crash, and every text must fit its field with its NUL, hold no NUL of its own and
// end on a character boundary; the attachment lines stay whole lines at the body's end.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "jcode/jis_codec.h"
#include "mime/message_text.h"
#include "pop3/pop3_client.h"

namespace {

void Require(bool condition) {
  if (!condition) std::abort();
}

// The text fits `room` bytes (NUL included) and does not end in a lone lead byte.
void RequireFits(std::string_view text, size_t room) {
  Require(text.size() < room);
  Require(text.find('\0') == std::string_view::npos);
  size_t i = 0;
  while (i < text.size()) i += CJisCodec::IsSjisLeadByte(static_cast<unsigned char>(text[i])) ? 2 : 1;
  Require(i == text.size());
}

void CopyField(char* field, size_t room, std::string_view text) {
  RequireFits(text, room);
  std::memcpy(field, text.data(), text.size());
  field[text.size()] = '\0';
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static CPop3Client client;
  static MessageRecord record;
  const std::string_view message(reinterpret_cast<const char*>(data), size);
  const size_t end = message.find("\r\n\r\n");
  client.m_strHeader.assign(message.substr(0, end == std::string_view::npos ? size : end + 4));

  for (const char* name : {"Subject: ", "From: ", "Message-Id: "}) RequireFits(client.GetHeader(name, nullptr), kHeaderValueMax);
  client.ParseDate(&record.date);
  Require(record.date.tm_mon >= 0 && record.date.tm_mon <= 11);

  const mime::ReaderText reader = mime::MessageReaderText(message);
  const std::string body = mime::ComposeBody(reader, sizeof record.body - 1);
  CopyField(record.body, sizeof record.body, body);
  // The attachment lines, when they fit, end the body whole.
  if (reader.attachments.size() < sizeof record.body) Require(body.ends_with(reader.attachments));
  return 0;
}
