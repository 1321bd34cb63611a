// Fuzz target: a multi-line POP3 response through CPop3MessageReader. The first input
// byte picks the piece size (1 to 16 bytes, or all at once) and small limits or the real
// ones; the rest is the response. Fed in pieces it must give exactly what it gives fed
// whole; the header stays within its bound and holds no NUL; the reader takes no byte
// after the response is over, and it is still reading only when every byte was taken.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "pop3/message_reader.h"

namespace {

struct Result {
  CPop3MessageReader::Status status;
  std::string header, body, spool;
  uint64_t taken;
  size_t consumed;
  bool operator==(const Result&) const = default;
};

Result Read(const char* data, size_t size, size_t piece, const CPop3MessageReader::Limits& limits) {
  std::FILE* spool = std::tmpfile();
  if (!spool) std::abort();
  CPop3MessageReader reader;
  reader.Begin(limits, spool);
  size_t consumed = 0;
  for (size_t at = 0; at < size; at += piece) {
    const size_t length = at + piece <= size ? piece : size - at;
    const size_t took = reader.Feed(data + at, length);
    if (took > length) std::abort();
    if (took < length && reader.GetStatus() == CPop3MessageReader::Status::kReading) std::abort();
    consumed += took;
  }
  if (reader.GetStatus() == CPop3MessageReader::Status::kReading) {
    if (consumed != size) std::abort();
    reader.CutOff();
  }
  if (reader.Taken() != consumed || reader.Header().size() > limits.header) std::abort();
  if (reader.Header().find('\0') != std::string::npos) std::abort();
  std::string text;
  std::rewind(spool);
  for (int c; (c = std::fgetc(spool)) != EOF;) text += static_cast<char>(c);
  std::fclose(spool);
  return {reader.GetStatus(), reader.Header(), reader.BodyText(), text, reader.Taken(), consumed};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t piece = (data[0] & 0x0f) + 1;
  CPop3MessageReader::Limits limits;
  if (data[0] & 0x10) {
    limits.header = 16;
    limits.bodyText = 32;
    limits.spoolBody = 8;
    limits.response = (data[0] >> 5) * 37u;
  }
  const char* text = reinterpret_cast<const char*>(data + 1);
  const Result whole = Read(text, size - 1, size, limits);
  if (!(Read(text, size - 1, piece, limits) == whole)) std::abort();
  return 0;
}
