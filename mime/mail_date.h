// The Date field of a received message as a moment in time. Read forms: RFC 5322 with its
// obsolete ones (no weekday, two- and three-digit years, zone names and military zones,
// comments, extra white space), full month names, the asctime form
// ("Thu Dec 18 09:05:00 2025") and ISO 8601 ("2025-12-18T09:05:00+09:00"). A value
// without a zone is taken as this machine's local time. False when the value is none of
// these or names an impossible date or time.
#pragma once

#include <cstdint>
#include <string_view>

namespace mime {

// Seconds since the epoch.
bool ParseMailDate(std::string_view value, int64_t* epochSeconds);

}  // namespace mime
