// Calendar days as the site names them: "YYYY-MM-DD" in the day pages' addresses, and
// "DD.MM.YYYY." where readers see them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "lib/base/time.h"

namespace server {

// Days since 1970-01-01 of a date "YYYY-MM-DD" (four, two and two ASCII digits), or none when
// it is not a real day of the calendar: year 0000, month 00 or 13, day 00, 31 April, 29
// February outside leap years, or any other shape.
std::optional<std::int64_t> ParseDay(std::string_view text);

// The calendar date of t in its own offset, as days since 1970-01-01.
std::int64_t DayOf(const base::Time& t);

// Whether the day has a name of the form above: years 1 to 9999.
bool NamedDay(std::int64_t day);

// "YYYY-MM-DD" and "DD.MM.YYYY." of a day (NamedDay).
std::string DayName(std::int64_t day);
std::string DayLabel(std::int64_t day);

// Noon of the day at offset 0: an instant whose own calendar date is that day.
base::Time NoonOf(std::int64_t day);

}  // namespace server
