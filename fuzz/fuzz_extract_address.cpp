// Fuzz target: address extraction over any bytes, through CSmtpClient::ExtractAddress (its
// own buffer) and ExtractAddressInto with buffers of every small size. The result is null
// or points into the buffer at a NUL-terminated text that is a piece of the input as it
// stood; a text that does not fit is refused, never cut; both entry points agree.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "smtp/address.h"
#include "smtp/smtp_client.h"

namespace {

void Require(bool condition) {
  if (!condition) std::abort();
}

// Extracts from text with a heap buffer of exactly `room` bytes and checks the result.
// True, with *address set, when an address was found.
bool ExtractChecked(const std::string& text, size_t room, std::string* address) {
  const std::unique_ptr<char[]> buffer(new char[room == 0 ? 1 : room]);
  const char* found = ExtractAddressInto(text.c_str(), buffer.get(), room);
  const size_t length = std::strlen(text.c_str());  // the text as a C string
  if (length >= room) {
    Require(found == nullptr);  // refused, not cut
    return false;
  }
  if (found == nullptr) return false;
  Require(found >= buffer.get() && found < buffer.get() + room);
  const size_t offset = static_cast<size_t>(found - buffer.get());
  const void* end = std::memchr(found, '\0', room - offset);
  Require(end != nullptr);
  const size_t foundLength = static_cast<size_t>(static_cast<const char*>(end) - found);
  // The address is the input's own bytes at the same place.
  Require(offset + foundLength <= length);
  Require(std::memcmp(found, text.c_str() + offset, foundLength) == 0);
  // Not behind a '<' (which may also be the second byte of a double-byte character): the
  // address starts at the first byte that is no blank and opens no quoted name.
  if (offset == 0 || text[offset - 1] != '<') {
    Require(foundLength > 0 && found[0] != ' ' && found[0] != '"');
  }
  address->assign(found, foundLength);
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);

  const char* viaClient = CSmtpClient::ExtractAddress(text.c_str());
  std::string address;
  const bool found = ExtractChecked(text, kAddressBufferSize, &address);
  Require((viaClient != nullptr) == found);
  if (found) Require(address == viaClient);

  // Smaller rooms give the same address as long as the text fits, and null once it does not.
  const size_t length = std::strlen(text.c_str());
  for (size_t room : {size_t{0}, size_t{1}, length, length + 1, length + 2}) {
    if (room > kAddressBufferSize) continue;
    std::string other;
    const bool otherFound = ExtractChecked(text, room, &other);
    if (length < room) {
      Require(otherFound == found && other == address);
    }
  }
  return 0;
}
