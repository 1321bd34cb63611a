// Fuzz target: ParseStatReply over any reply line. The numbers it gives must be -1 or
// within 0..INT_MAX, a size only with a count, and the line "+OK COUNT SIZE" written from
// them must parse to the same numbers.
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "net/mail_socket.h"
#include "pop3/pop3_client.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > static_cast<size_t>(kReplyLineMax)) return 0;
  const std::string line(reinterpret_cast<const char*>(data), size);  // stops at a NUL
  const StatReply stat = ParseStatReply(line.c_str());
  if (stat.count < -1 || stat.size < -1) std::abort();
  if (stat.count == -1 && stat.size != -1) std::abort();
  if (stat.count >= 0) {
    std::string again = "+OK " + std::to_string(stat.count);
    if (stat.size >= 0) again += " " + std::to_string(stat.size);
    const StatReply reread = ParseStatReply(again.c_str());
    if (reread.count != stat.count || reread.size != stat.size) std::abort();
  }
  return 0;
}
