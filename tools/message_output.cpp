// Stored messages as vordexctl prints them.
#include "tools/message_output.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "tools/command_support.h"

namespace vordexctl {

using storelib::MessageData;

// Turns a stored message into what the command prints: two date forms, an address list for
// reading, a JSON object, and access to one field's stored bytes. MessageJson uses both date
// functions and passes its text fields through Utf8, while RawField converts nothing. The only
// thing kept between calls is the constant list of field names.
std::string RecordDate(const StoreTm& tm) {
  char text[40];
  // tm_year counts from 1900 and tm_mon from 0: 126 and 11 print as 2026-12.
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min);
  return text;
}

std::string StoredAt(int64_t seconds) {
  std::time_t when = static_cast<std::time_t>(seconds);
  std::tm local{};
  localtime_r(&when, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", &local);
  long offset = local.tm_gmtoff / 60;
  char zone[32];
  // The sign is written apart from the absolute values, so an offset under an hour keeps it: -1800
  // s is -30 minutes and prints as -00:30.
  std::snprintf(zone, sizeof zone, "%c%02ld:%02ld", offset < 0 ? '-' : '+', std::labs(offset) / 60,
                std::labs(offset) % 60);
  return std::string(stamp) + zone;
}

std::string Entries(const std::string& sjis) {
  std::string out, entry;
  auto flush = [&] {
    // A CR LF pair flushes twice; the second time the entry is empty and adds nothing, so "a\r\nb"
    // gives "a, b".
    if (entry.empty()) return;
    if (!out.empty()) out += ", ";
    out += Line(entry);
    entry.clear();
  };
  for (char c : sjis) {
    if (c == '\r' || c == '\n' || c == '\t')
      flush();
    else
      entry += c;
  }
  flush();
  return out;
}

nlohmann::json MessageJson(const MessageData& m, bool whole) {
  nlohmann::json object = {
      {"id", m.id},
      {"folder", Utf8(m.folder)},
      {"subject", Utf8(m.subject)},
      {"from", Utf8(m.from)},
      {"to", Utf8(m.to)},
      {"cc", Utf8(m.cc)},
      {"bcc", Utf8(m.bcc)},
      {"message_id", Utf8(m.messageId)},
      {"date", RecordDate(m.date)},
      {"stored_at", StoredAt(m.storedAt)},
  };
  if (whole) {
    object["header"] = Utf8(m.header);
    object["body"] = Utf8(m.body);
  }
  return object;
}

const std::vector<std::string>& RawFieldNames() {
  static const std::vector<std::string> names = {"folder", "subject",    "from",   "to",  "cc",
                                                 "bcc",    "message_id", "header", "body"};
  return names;
}

// The pointer leads into m itself, so it is good only while m lives.
const std::string* RawField(const MessageData& m, const std::string& name) {
  const std::pair<const char*, const std::string*> fields[] = {
      {"folder", &m.folder}, {"subject", &m.subject},       {"from", &m.from},
      {"to", &m.to},         {"cc", &m.cc},                 {"bcc", &m.bcc},
      {"message_id", &m.messageId}, {"header", &m.header}, {"body", &m.body},
  };
  for (const auto& [fieldName, value] : fields)
    if (name == fieldName) return value;
  return nullptr;
}

}  // namespace vordexctl
