/*
 * Converts calendar days between text, instants and a day number counted from 1970-01-01. ParseDay
 * and DayOf produce that number, from a strict YYYY-MM-DD text or from an instant's local reading;
 * DayName, DayLabel and NoonOf turn it back through CivilFromDays. For the days NamedDay accepts,
 * years 1 to 9999, DayName's text parses back to the same number.
 */
#include "internal/server/days.h"

#include <cstdio>

namespace server {
namespace {

bool Digits(std::string_view s) {
  for (const char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return !s.empty();
}

// Expects digits only, which ParseDay checks first; at most four reach it, so n cannot overflow.
int Number(std::string_view s) {
  int n = 0;
  for (const char c : s) n = n * 10 + (c - '0');
  return n;
}

bool Leap(std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int DaysIn(std::int64_t year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && Leap(year) ? 29 : kDays[month - 1];
}

}  // namespace

std::optional<std::int64_t> ParseDay(std::string_view text) {
  if (text.size() != 10 || text[4] != '-' || text[7] != '-') return std::nullopt;
  const std::string_view y = text.substr(0, 4), m = text.substr(5, 2), d = text.substr(8, 2);
  if (!Digits(y) || !Digits(m) || !Digits(d)) return std::nullopt;
  const int year = Number(y), month = Number(m), day = Number(d);
  // The month is checked before DaysIn runs, which would otherwise index kDays outside its twelve
  // entries.
  if (year < 1 || month < 1 || month > 12 || day < 1 || day > DaysIn(year, month))
    return std::nullopt;
  return base::DaysFromCivil(year, month, day);
}

std::int64_t DayOf(const base::Time& t) {
  // The days since 1970 of the local reading, rounded down: no calendar needed, and the
  // sitemap asks this of every article it lists.
  const std::int64_t local = t.sec + t.offset;
  // Division truncates toward zero, so a negative remainder takes one more off: local -1 gives 0 -
  // 1 = -1, the day before 1970-01-01, while -86400 divides evenly to -1.
  return local / 86400 - (local % 86400 < 0 ? 1 : 0);
}

bool NamedDay(std::int64_t day) {
  return day >= base::DaysFromCivil(1, 1, 1) && day <= base::DaysFromCivil(9999, 12, 31);
}

std::string DayName(std::int64_t day) {
  std::int64_t y = 0;
  int m = 0, d = 0;
  base::CivilFromDays(day, y, m, d);
  char buf[48];
  const int n = std::snprintf(buf, sizeof buf, "%04lld-%02d-%02d", static_cast<long long>(y), m, d);
  return std::string(buf, static_cast<std::size_t>(n));
}

std::string DayLabel(std::int64_t day) {
  std::int64_t y = 0;
  int m = 0, d = 0;
  base::CivilFromDays(day, y, m, d);
  char buf[48];
  const int n =
      std::snprintf(buf, sizeof buf, "%02d.%02d.%04lld.", d, m, static_cast<long long>(y));
  return std::string(buf, static_cast<std::size_t>(n));
}

base::Time NoonOf(std::int64_t day) {
  std::int64_t y = 0;
  int m = 0, d = 0;
  base::CivilFromDays(day, y, m, d);
  return base::FromCivil(base::Civil{y, m, d, 12, 0, 0, 0}, 0);
}

}  // namespace server
