/*
 * Converts between instants, calendar readings and text through a count of days since 1970-01-01.
 * ToCivil shifts an instant by its own offset, splits it into days and seconds of the day and
 * hands the days to CivilFromDays; FromCivil goes the other way through DaysFromCivil. Formatting
 * starts from ToCivil, so it shows local time.
 */
#include "lib/base/time.h"

#include <cstdio>
#include <ctime>
#include <limits>

namespace base {

Time Now() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  tm local{};
  localtime_r(&ts.tv_sec, &local);
  return Time{static_cast<std::int64_t>(ts.tv_sec), static_cast<std::int32_t>(ts.tv_nsec),
              static_cast<std::int32_t>(local.tm_gmtoff)};
}

std::int64_t SubNanos(const Time& a, const Time& b) {
  // Seconds can differ by up to 2^64 for extreme inputs: work in 128 bits, then clamp.
  __int128 d = (static_cast<__int128>(a.sec) - b.sec) * 1'000'000'000 + (a.nsec - b.nsec);
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  if (d > kMax) return kMax;
  if (d < kMin) return kMin;
  return static_cast<std::int64_t>(d);
}

// Howard Hinnant's days_from_civil / civil_from_days, widened to 64-bit years.
std::int64_t DaysFromCivil(std::int64_t y, int m, int d) {
  // Years are counted from March, which puts the leap day last: January and February belong to the
  // year before.
  y -= m <= 2;
  // Division truncates towards zero, so negative years are shifted to round down: -1 gives era -1
  // and yoe 399, keeping yoe in 0..399.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const std::int64_t yoe = y - era * 400;
  // Days since 1 March: 1 March gives 0, 29 February gives 337 + 28 = 365.
  const std::int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 400 years have 146097 days, and 719468 days lie between 0000-03-01 and 1970-01-01.
  return era * 146097 + doe - 719468;
}

void CivilFromDays(std::int64_t z, std::int64_t& year, int& month, int& day) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const std::int64_t doe = z - era * 146097;
  // Leap days are taken out before dividing by 365: the era's last day, 146096, becomes 145999 and
  // gives year 399, where plain division would give 400.
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  year = yoe + era * 400 + (month <= 2);
}

Civil ToCivil(const Time& t) {
  const std::int64_t local = t.sec + t.offset;
  std::int64_t days = local / 86400;
  std::int64_t rem = local % 86400;
  // Before 1970 the remainder can be negative: -1 at offset 0 becomes day -1, second 86399, which
  // is 1969-12-31 23:59:59.
  if (rem < 0) {
    rem += 86400;
    --days;
  }
  Civil c;
  CivilFromDays(days, c.year, c.month, c.day);
  c.hour = static_cast<int>(rem / 3600);
  c.minute = static_cast<int>(rem / 60 % 60);
  c.second = static_cast<int>(rem % 60);
  c.nsec = t.nsec;
  return c;
}

Time FromCivil(const Civil& c, std::int32_t offset) {
  const std::int64_t local =
      DaysFromCivil(c.year, c.month, c.day) * 86400 + c.hour * 3600 + c.minute * 60 + c.second;
  // The reading is local, so the offset comes off again, undoing the addition in ToCivil.
  return Time{local - offset, c.nsec, offset};
}

std::string FormatRFC3339(const Time& t) {
  // Written digit by digit: listings format one of these per row, and stdio's formatting
  // cost about twenty times this.
  const Civil c = ToCivil(t);
  char buf[96];
  std::size_t n = 0;
  const auto two = [&buf, &n](int v) {
    buf[n++] = static_cast<char>('0' + v / 10);
    buf[n++] = static_cast<char>('0' + v % 10);
  };
  if (c.year >= 0 && c.year <= 9999) {
    const int y = static_cast<int>(c.year);
    two(y / 100);
    two(y % 100);
  } else {
    // The two-digit writer only handles 0..99, so other years go through snprintf, whose returned
    // length becomes the write position.
    n = static_cast<std::size_t>(
        std::snprintf(buf, sizeof buf, "%lld", static_cast<long long>(c.year)));
  }
  buf[n++] = '-';
  two(c.month);
  buf[n++] = '-';
  two(c.day);
  buf[n++] = 'T';
  two(c.hour);
  buf[n++] = ':';
  two(c.minute);
  buf[n++] = ':';
  two(c.second);
  if (c.nsec != 0) {
    buf[n++] = '.';
    int v = c.nsec;
    char digits[9];
    for (int i = 8; i >= 0; --i) {
      digits[i] = static_cast<char>('0' + v % 10);
      v /= 10;
    }
    // nsec is not zero here, so a nonzero digit stops the trim: 5'000'000 is 005000000 and prints
    // as .005.
    int len = 9;
    while (digits[len - 1] == '0') --len;
    for (int i = 0; i < len; ++i) buf[n++] = digits[i];
  }
  if (t.offset == 0) {
    buf[n++] = 'Z';
  } else {
    const int off = t.offset < 0 ? -t.offset : t.offset;
    buf[n++] = t.offset < 0 ? '-' : '+';
    const int hours = off / 3600;
    if (hours >= 100) {
      n += static_cast<std::size_t>(std::snprintf(buf + n, sizeof buf - n, "%d", hours));
    } else {
      two(hours);
    }
    buf[n++] = ':';
    // Seconds of the offset are not printed: 19830 gives +05:30.
    two(off / 60 % 60);
  }
  return std::string(buf, n);
}

}  // namespace base
