// Instants with the UTC offset of the zone they were read in, the real-time clock, and the
// calendar arithmetic the site needs (civil date of an instant, next day, formatting).
// An instant is seconds + nanoseconds since the Unix epoch, so year 1 and PostgreSQL's whole
// range fit, which a single 64-bit nanosecond count cannot hold.
#pragma once

#include <cstdint>
#include <string>

namespace base {

// Seconds from 0001-01-01T00:00:00Z to the Unix epoch, negated: the zero instant.
inline constexpr std::int64_t kZeroUnixSeconds = -62135596800;

struct Time {
  std::int64_t sec = kZeroUnixSeconds;  // seconds since 1970-01-01T00:00:00Z
  std::int32_t nsec = 0;                // 0 .. 999'999'999
  std::int32_t offset = 0;              // seconds east of UTC of the zone this instant carries

  bool IsZero() const { return sec == kZeroUnixSeconds && nsec == 0; }
  friend bool operator==(const Time&, const Time&) = default;
};

// A date and time of day on the proleptic Gregorian calendar (year 0 = 1 BC).
struct Civil {
  std::int64_t year = 1;
  int month = 1;   // 1..12
  int day = 1;     // 1..31
  int hour = 0;    // 0..23
  int minute = 0;  // 0..59
  int second = 0;  // 0..59
  std::int32_t nsec = 0;
};

// The real-time clock, carrying the process's local zone offset at that instant.
Time Now();

// a - b in nanoseconds, clamped to [INT64_MIN, INT64_MAX] instead of wrapping.
std::int64_t SubNanos(const Time& a, const Time& b);

// Days since 1970-01-01 of a civil date, and back (valid for any int64 year that fits).
std::int64_t DaysFromCivil(std::int64_t year, int month, int day);
void CivilFromDays(std::int64_t days, std::int64_t& year, int& month, int& day);

// The wall-clock reading of t in its own offset, and the instant of a reading at an offset.
Civil ToCivil(const Time& t);
Time FromCivil(const Civil& c, std::int32_t offset);

// "2006-01-02T15:04:05.999999999+07:00" with the fraction trimmed (none when zero) and "Z"
// for offset 0: RFC 3339 in the instant's own offset.
std::string FormatRFC3339(const Time& t);

}  // namespace base
