// Date value tokens to calendar fields, the zone to an offset, and the fields to seconds.
#include "mime/mail_date.h"

#include <strings.h>

#include <cctype>
#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

namespace mime {
namespace {

// Turns a date value into epoch seconds in three stages: read the fields, check their ranges,
// convert. ParseMailDate tries the strict ISO reader first and, when that refuses, clears the
// fields and tries the looser token reader. Both store numbers largely as written, so Valid has to
// run before the conversion, which would otherwise turn 30 February into a day in March. With a
// zone the result is plain arithmetic; without one, mktime applies the local time rules. The
// starting year, month and day are themselves invalid, so a field left unset cannot pass.
struct Fields {
  int year = -1, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  bool hasZone = false;
  int offsetMinutes = 0;  // east of UTC
};

constexpr const char* kMonths[12] = {"january", "february", "march",     "april",   "may",      "june",
                                     "july",    "august",   "september", "october", "november", "december"};

// 1-12 for a month's three-letter abbreviation or its full name, any case.
int MonthOf(const std::string& token) {
  if (token.size() < 3) return 0;
  // Three letters are compared as a prefix only when the token is exactly that long or ends in a
  // dot: "Dec" and "Dec." match, while "Decor" is held against the full name and fails.
  for (int k = 0; k < 12; ++k) {
    const std::string full = kMonths[k];
    if (token.size() == 3 ? strncasecmp(token.c_str(), full.c_str(), 3) == 0
                          : strcasecmp(token.c_str(), full.c_str()) == 0 ||
                                (token.size() == 4 && token[3] == '.' && strncasecmp(token.c_str(), full.c_str(), 3) == 0)) {
      return k + 1;
    }
  }
  return 0;
}

// Compares the first three letters only, so "Thursday" and "Thu." pass, but so does any longer
// word that begins this way. ParseTokens therefore asks only after the month and zone tests have
// failed.
bool IsWeekday(const std::string& token) {
  static constexpr const char* kDays[7] = {"sun", "mon", "tue", "wed", "thu", "fri", "sat"};
  if (token.size() < 3) return false;
  for (const char* d : kDays) {
    if (strncasecmp(token.c_str(), d, 3) == 0) return true;
  }
  return false;
}

// Zone names of RFC 5322 and the ones Japanese and other mail commonly writes.
bool ZoneName(const std::string& token, int* minutes) {
  static constexpr struct {
    const char* name;
    int hours;
  } kZones[] = {{"UT", 0},   {"UTC", 0},  {"GMT", 0},  {"Z", 0},    {"EST", -5}, {"EDT", -4}, {"CST", -6},
                {"CDT", -5}, {"MST", -7}, {"MDT", -6}, {"PST", -8}, {"PDT", -7}, {"JST", 9},  {"KST", 9}};
  // "Z" is found here, before the single-letter rule below. J is left out of that rule because it
  // names no military zone.
  for (const auto& z : kZones) {
    if (strcasecmp(token.c_str(), z.name) == 0) {
      *minutes = z.hours * 60;
      return true;
    }
  }
  // Military zones: RFC 5322 reads them as an unknown zone, that is UTC.
  if (token.size() == 1 && std::isalpha(static_cast<unsigned char>(token[0])) && token != "j" && token != "J") {
    *minutes = 0;
    return true;
  }
  return false;
}

// "+0900", "-05:00", "+09"; false for anything else.
bool NumericZone(const std::string& token, int* minutes) {
  if (token.size() < 3 || (token[0] != '+' && token[0] != '-')) return false;
  std::string digits;
  for (size_t i = 1; i < token.size(); ++i) {
    if (token[i] == ':') continue;
    if (!std::isdigit(static_cast<unsigned char>(token[i]))) return false;
    digits += token[i];
  }
  // Two digits are hours alone, four are hours and minutes: "-0530" gives -(5 * 60 + 30) = -330.
  // With at most four digits, stoi cannot overflow.
  if (digits.size() != 4 && digits.size() != 2) return false;
  const int hh = std::stoi(digits.substr(0, 2));
  const int mm = digits.size() == 4 ? std::stoi(digits.substr(2)) : 0;
  if (hh > 14 || mm > 59) return false;
  *minutes = (token[0] == '-' ? -1 : 1) * (hh * 60 + mm);
  return true;
}

bool AllDigits(const std::string& s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

// Takes "9:05", "09:05:00" and "09:05:00.5", whose fraction is dropped. The %c catches a character
// right after the seconds, and anything but a dot there refuses the token. Ranges are left to
// Valid.
bool ParseTime(const std::string& token, Fields* f) {
  int h = -1, m = -1, s = 0;
  char tail = 0;
  const int n = std::sscanf(token.c_str(), "%2d:%2d:%2d%c", &h, &m, &s, &tail);
  if (n < 2 || (n == 4 && tail != '.')) return false;
  f->hour = h;
  f->minute = m;
  f->second = n >= 3 ? s : 0;
  return true;
}

// The token must be all digits and short, which ParseTokens has checked. "25" gives 2025, "99"
// gives 1999 and the three-digit "125" gives 2025.
int FullYear(const std::string& token) {
  const int y = std::stoi(token);
  if (token.size() <= 2) return y < 50 ? 2000 + y : 1900 + y;
  if (token.size() == 3) return 1900 + y;
  return y;
}

// ISO 8601: 2025-12-18T09:05[:00[.5]][Z|+09:00], or with a blank for T, or 20251218T090500Z.
bool ParseIso(const std::string& value, Fields* f) {
  int y, mo, d, h = 0, mi = 0, s = 0, used = 0;
  // %n stores how many characters were read, so requiring 10 demands the full width: "2025-1-5"
  // yields three numbers but stops at 8. It stays 0 when the scan ends early.
  if (std::sscanf(value.c_str(), "%4d-%2d-%2d%n", &y, &mo, &d, &used) == 3 && used == 10) {
  } else if (std::sscanf(value.c_str(), "%4d%2d%2d%n", &y, &mo, &d, &used) == 3 && used == 8 &&
             value.size() > 8 && (value[8] == 'T' || value[8] == 't')) {
  } else {
    return false;
  }
  std::string rest = value.substr(static_cast<size_t>(used));
  if (!rest.empty() && (rest[0] == 'T' || rest[0] == 't' || rest[0] == ' ')) {
    rest.erase(0, 1);
    int n = 0;
    // The same width check on the time: "09:05" must use five characters. Seconds are optional
    // here, but the form without colons below needs all six digits.
    if (std::sscanf(rest.c_str(), "%2d:%2d%n", &h, &mi, &n) == 2 && n == 5) {
      rest.erase(0, 5);
      if (std::sscanf(rest.c_str(), ":%2d%n", &s, &n) == 1 && n == 3) rest.erase(0, 3);
    } else if (std::sscanf(rest.c_str(), "%2d%2d%2d%n", &h, &mi, &s, &n) == 3 && n == 6) {
      rest.erase(0, 6);
    } else {
      return false;
    }
    // A fraction of a second is read past and dropped.
    if (!rest.empty() && (rest[0] == '.' || rest[0] == ',')) {
      size_t i = 1;
      while (i < rest.size() && std::isdigit(static_cast<unsigned char>(rest[i]))) ++i;
      rest.erase(0, i);
    }
    while (!rest.empty() && rest[0] == ' ') rest.erase(0, 1);
    while (!rest.empty() && std::isspace(static_cast<unsigned char>(rest.back()))) rest.pop_back();
    // What is left must be a zone and nothing more. With nothing left, hasZone stays false and the
    // time counts as local.
    if (!rest.empty()) {
      if (rest == "Z" || rest == "z") {
        f->hasZone = true;
      } else if (NumericZone(rest, &f->offsetMinutes)) {
        f->hasZone = true;
      } else {
        return false;
      }
    }
  } else if (!rest.empty() && rest.find_first_not_of(" \t") != std::string::npos) {
    return false;
  }
  f->year = y, f->month = mo, f->day = d, f->hour = h, f->minute = mi, f->second = s;
  return true;
}

// RFC 5322 and asctime: the day is the first number, the year the second (or the first
// when it cannot be a day), wherever the month name stands.
bool ParseTokens(const std::string& value, Fields* f) {
  std::vector<std::string> tokens;
  std::string token;
  // Comments may nest, so their depth is counted. A stray ")" outside a comment is dropped without
  // ending the token: "JST)" reads as "JST".
  int depth = 0;
  auto end = [&] {
    if (!token.empty()) tokens.push_back(token);
    token.clear();
  };
  for (char c : value) {
    if (c == '(') {
      end();
      ++depth;
    } else if (c == ')') {
      if (depth > 0) --depth;
    } else if (depth > 0) {
    } else if (c == ' ' || c == '\t' || c == ',' || c == '\r' || c == '\n') {
      end();
    } else {
      token += c;
    }
  }
  end();

  std::vector<std::string> numbers;
  bool haveTime = false;
  for (size_t i = 0; i < tokens.size(); ++i) {
    // A copy, because the insertion below may move the vector's storage. For "18-Dec-2025" it
    // becomes "18", and "Dec" and "2025" are inserted right after it for the next two rounds.
    std::string t = tokens[i];
    // "18-Dec-2025", an old form: split it.
    if (t.find('-') != std::string::npos && t[0] != '-' && t.find(':') == std::string::npos) {
      const size_t a = t.find('-'), b = t.find('-', a + 1);
      if (b != std::string::npos) {
        tokens.insert(tokens.begin() + static_cast<long>(i) + 1, {t.substr(a + 1, b - a - 1), t.substr(b + 1)});
        t = t.substr(0, a);
      }
    }
    if (AllDigits(t)) {
      // No day or year is longer than four digits; this also keeps the later stoi calls within
      // range.
      if (t.size() > 4) return false;
      numbers.push_back(t);
    } else if (t.find(':') != std::string::npos && std::isdigit(static_cast<unsigned char>(t[0]))) {
      if (haveTime || !ParseTime(t, f)) return false;
      haveTime = true;
    } else if (int m = MonthOf(t)) {
      // A second month name makes the value ambiguous, so it is refused, as a second time is
      // above.
      if (f->month) return false;
      f->month = m;
    } else if (NumericZone(t, &f->offsetMinutes) || ZoneName(t, &f->offsetMinutes)) {
      if (f->hasZone) continue;  // "+0900 (JST)": the first zone counts
      f->hasZone = true;
    } else if (IsWeekday(t) && f->month == 0 && numbers.empty()) {
      continue;
    } else if (!haveTime && !f->hasZone) {
      return false;  // a word before the time: not a date
    }  // a word after the time or zone is a comment that lost its parentheses
  }
  if (numbers.size() != 2 || f->month == 0) return false;
  std::string day = numbers[0], year = numbers[1];
  // "2025 Dec 18" puts the year first: a number of more than two digits cannot be the day, so the
  // two change places. If the other is also too long, neither is a day and the value is refused.
  if (day.size() > 2) std::swap(day, year);
  if (day.size() > 2) return false;
  f->day = std::stoi(day);
  f->year = FullYear(year);
  return true;
}

// Days from 1970-01-01, negative before it. Years are counted from March so that the leap day
// comes last, and grouped in eras of 400 years, each 146097 days. For 1970-01-01, y becomes 1969,
// era 4, yoe 369, doy 306 and doe 135080; 4 * 146097 + 135080 - 719468 = 0.
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// The month is checked before it indexes the table, which gives February 29 days; the leap test
// then refuses the 29th in other years. Second 60 is let through for leap seconds.
bool Valid(const Fields& f) {
  static constexpr int kDays[12] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (f.year < 1900 || f.year > 9999 || f.month < 1 || f.month > 12 || f.day < 1) return false;
  const bool leap = (f.year % 4 == 0 && f.year % 100 != 0) || f.year % 400 == 0;
  if (f.day > kDays[f.month - 1] || (f.month == 2 && f.day == 29 && !leap)) return false;
  return f.hour >= 0 && f.hour <= 23 && f.minute >= 0 && f.minute <= 59 && f.second >= 0 && f.second <= 60;
}

}  // namespace

// Writes *epochSeconds only when it returns true. No more than the first 256 bytes are read.
bool ParseMailDate(std::string_view value, int64_t* epochSeconds) {
  std::string text(value.substr(0, 256));
  const size_t first = text.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return false;
  text.erase(0, first);
  Fields f;
  // The comma expression resets the fields between the two readers, so nothing the ISO attempt
  // stored reaches the second.
  if (!ParseIso(text, &f) && (f = Fields{}, !ParseTokens(text, &f))) return false;
  if (!Valid(f)) return false;
  const int second = f.second == 60 ? 59 : f.second;  // a leap second reads as the one before
  // The offset is east of UTC, so it is subtracted: 09:05 at +0900 is 540 minutes ahead and
  // becomes 00:05 UTC.
  if (f.hasZone) {
    *epochSeconds = DaysFromCivil(f.year, static_cast<unsigned>(f.month), static_cast<unsigned>(f.day)) * 86400 +
                    f.hour * 3600 + f.minute * 60 + second - int64_t{f.offsetMinutes} * 60;
    return true;
  }
  std::tm local{};
  local.tm_year = f.year - 1900;
  local.tm_mon = f.month - 1;
  local.tm_mday = f.day;
  local.tm_hour = f.hour;
  local.tm_min = f.minute;
  local.tm_sec = second;
  // A negative value has mktime work out whether daylight saving time applies on that date.
  local.tm_isdst = -1;
  const std::time_t t = std::mktime(&local);
  if (t == static_cast<std::time_t>(-1)) return false;
  *epochSeconds = t;
  return true;
}

}  // namespace mime
