// Fuzz target: a received header block as TOP leaves it, read the way the incoming phase
// reads it: the four fields by GetHeader (into the static buffer and into a buffer of
// exactly the documented room), the Date by ParseDate, and the key for a missing
// Message-Id. Results must stay inside their buffers and the Date fields in range.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "pop3/header_fields.h"
#include "pop3/pop3_client.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static CPop3Client client;
  client.m_strHeader.assign(reinterpret_cast<const char*>(data), size);
  for (const char* name : {"Message-Id: ", "Subject: ", "From: ", "Date: "}) {
    const char* value = client.GetHeader(name, nullptr);
    if (std::strlen(value) >= kHeaderValueMax) std::abort();
    auto own = std::make_unique<char[]>(kHeaderValueMax);
    value = client.GetHeader(name, own.get());
    if (std::strlen(value) >= kHeaderValueMax) std::abort();
  }
  StoreTm tm;
  client.ParseDate(&tm);
  if (tm.tm_mon < 0 || tm.tm_mon > 11 || tm.tm_sec < 0 || tm.tm_sec > 60) std::abort();
  char key[kDerivedIdSize];
  DerivedMessageId(client.m_strHeader.data(), client.m_strHeader.size(), key);
  if (std::strlen(key) != kDerivedIdSize - 1) std::abort();
  (void)FindNoCase(client.m_strHeader.c_str(), "\nSubject: ");
  return 0;
}
