/*
 * Reads one time stamp in a single pass from left to right, with an index that moves past each
 * accepted piece: date, optional time, fraction, offset and era. Field ranges are checked after
 * the whole text is consumed, because the length of February depends on the year and the era comes
 * last. A failure returns an error that quotes the text and leaves the result untouched.
 */
#include "lib/sql/pg/timestamp.h"

#include <cstdint>
#include <string>

namespace sql::pg {
namespace {

// Reads exactly `n` digits (n > 0) into v.
bool Digits(std::string_view s, std::size_t& i, std::size_t n, int& v) {
  // Requires i <= s.size(), or the subtraction would wrap. `i` moves only on success.
  if (s.size() - i < n) return false;
  v = 0;
  for (std::size_t k = 0; k < n; ++k) {
    const char c = s[i + k];
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  i += n;
  return true;
}

bool Expect(std::string_view s, std::size_t& i, char c) {
  if (i >= s.size() || s[i] != c) return false;
  ++i;
  return true;
}

bool IsLeap(std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// `m` must be 1 to 12; the caller tests the month first.
int DaysIn(std::int64_t y, int m) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && IsLeap(y) ? 29 : kDays[m - 1];
}

std::string Quote(std::string_view s) {
  // At most 64 bytes are quoted; with the dots and both quotes that makes 69, within the 70
  // reserved.
  const bool cut = s.size() > 64;
  std::string out;
  out.reserve(70);
  out.push_back('"');
  out.append(s.substr(0, 64));
  if (cut) out.append("...");
  out.push_back('"');
  return out;
}

}  // namespace

base::Error ParseTimestamp(std::string_view s, base::Time& out) {
  if (s == "infinity" || s == "-infinity") {
    return base::InvalidArgumentError("value " + Quote(s) +
                                      " does not fit in a time stamp (infinite)");
  }
  // Made only on the way out of a failure: a listing parses one time stamp per row.
  const auto bad = [s] {
    return base::InvalidArgumentError("cannot parse " + Quote(s) + " as a time stamp");
  };
  std::size_t i = 0;
  // Year: four digits or more (PostgreSQL's range ends in year 294276).
  std::int64_t year = 0;
  std::size_t ydigits = 0;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
    if (++ydigits > 7) return bad();
    year = year * 10 + (s[i] - '0');
    ++i;
  }
  if (ydigits < 4) return bad();
  base::Civil c;
  int month = 0, day = 0;
  if (!Expect(s, i, '-') || !Digits(s, i, 2, month) || !Expect(s, i, '-') ||
      !Digits(s, i, 2, day)) {
    return bad();
  }
  std::int32_t offset = 0;
  // A space followed by "B" is left for the era check below, so that "0044-03-15 BC" works without
  // a time.
  if (i < s.size() && s[i] == ' ' && i + 1 < s.size() && s[i + 1] != 'B') {
    ++i;
    if (!Digits(s, i, 2, c.hour) || !Expect(s, i, ':') || !Digits(s, i, 2, c.minute) ||
        !Expect(s, i, ':') || !Digits(s, i, 2, c.second)) {
      return bad();
    }
    if (i < s.size() && s[i] == '.') {
      ++i;
      std::size_t n = 0;
      std::int32_t frac = 0;
      while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
        if (++n > 9) return bad();
        frac = frac * 10 + (s[i] - '0');
        ++i;
      }
      if (n == 0) return bad();
      // Scales to nanoseconds: ".5" has n = 1 and frac = 5, and eight more factors of ten give
      // 500000000.
      for (; n < 9; ++n) frac *= 10;
      c.nsec = frac;
    }
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
      const int sign = s[i] == '-' ? -1 : 1;
      ++i;
      int oh = 0, om = 0, os = 0;
      if (!Digits(s, i, 2, oh)) return bad();
      if (i < s.size() && s[i] == ':') {
        ++i;
        if (!Digits(s, i, 2, om)) return bad();
        if (i < s.size() && s[i] == ':') {
          ++i;
          if (!Digits(s, i, 2, os)) return bad();
        }
      }
      if (oh > 15 || om > 59 || os > 59) return bad();
      // The sign covers the whole sum: "-03:30" gives -(10800 + 1800) = -12600, and "-00:30" still
      // comes out negative.
      offset = sign * (oh * 3600 + om * 60 + os);
    }
  }
  if (year == 0) return bad();  // there is no year 0 AD or BC
  if (i < s.size()) {
    if (s.substr(i) != " BC") return bad();
    // Must precede DaysIn: 44 BC becomes -43, and 1 BC becomes 0, a leap year with a 29 February.
    year = 1 - year;  // 1 BC is year 0 of the proleptic calendar
  }
  if (month < 1 || month > 12 || day < 1 || day > DaysIn(year, month) || c.hour > 23 ||
      c.minute > 59 || c.second > 59) {
    return bad();
  }
  c.year = year;
  c.month = month;
  c.day = day;
  out = base::FromCivil(c, offset);
  return {};
}

}  // namespace sql::pg
