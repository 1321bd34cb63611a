// How vordexctl prints a stored message: its dates, its fields as text or JSON, and the
// stored bytes of one field for `show --raw`.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "storelib/admin.h"

namespace vordexctl {

// The record's date as 2026-12-18T14:15 (local time as the mail gave it).
std::string RecordDate(const StoreTm& tm);
// ISO 8601 local time with its UTC offset, e.g. 2026-12-18T14:15:04+09:00.
std::string StoredAt(int64_t seconds);
// An address list for reading: its entries (split at CR, LF and TAB) joined by ", ".
std::string Entries(const std::string& sjis);
// The message as a JSON object; `whole` adds its header and body.
nlohmann::json MessageJson(const storelib::MessageData& m, bool whole);

// The fields that `show --raw` can write, and the stored bytes of one (null: no such field).
const std::vector<std::string>& RawFieldNames();
const std::string* RawField(const storelib::MessageData& m, const std::string& name);

}  // namespace vordexctl
