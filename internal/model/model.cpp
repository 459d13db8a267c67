#include "internal/model/model.h"

#include <cmath>
#include <cstdio>

namespace model {

std::string SourceName(std::int64_t sourceId) {
  return sourceId == VopaSource ? "vopa" : "drimaljovac";
}

namespace {

constexpr std::int64_t kMinute = 60'000'000'000;
constexpr std::int64_t kHour = 3'600'000'000'000;

// Whole units by truncating integer division, plus the remainder as a fraction, in double:
// keeps full precision for ages that a plain conversion of the nanoseconds would round.
double InUnits(std::int64_t nanos, std::int64_t unit) {
  return static_cast<double>(nanos / unit) +
         static_cast<double>(nanos % unit) / static_cast<double>(unit);
}

std::string Printf(const char* pattern, long long n) {
  char buf[64];
  const int len = std::snprintf(buf, sizeof buf, pattern, n);
  return std::string(buf, static_cast<std::size_t>(len));
}

std::string DateForm(const base::Time& t) {
  const base::Civil c = ToCivil(t);
  char buf[96];
  // The year has at least four digits; a sign, if any, stands before the padded digits.
  const long long year = static_cast<long long>(c.year);
  const unsigned long long digits = year < 0 ? 0ULL - static_cast<unsigned long long>(year)
                                             : static_cast<unsigned long long>(year);
  const int len = std::snprintf(buf, sizeof buf, "%02d.%02d.%s%04llu. %02d:%02d:%02d", c.month,
                                c.day, year < 0 ? "-" : "", digits, c.hour, c.minute, c.second);
  return std::string(buf, static_cast<std::size_t>(len));
}

}  // namespace

std::string AgeLabel(const base::Time& createdAt, const base::Time& now) {
  const std::int64_t age = base::SubNanos(now, createdAt);  // clamped, never wraps
  const double hours = InUnits(age, kHour);
  if (hours < 1.0) {
    const double minutes = std::floor(InUnits(age, kMinute));
    return Printf("Prije %lld minuta.", static_cast<long long>(minutes));
  }
  if (hours > 24.0) return DateForm(createdAt);
  return Printf("Prije %lld sati.", static_cast<long long>(std::floor(hours)));
}

}  // namespace model
