#include "internal/model/model.h"

#include <cmath>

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

// Decimal digits of n, at least `width` of them (zeros in front), written at p; returns the end.
// Labels are made for every article of a listing: no stdio, no locale, no allocation.
char* PutDigits(char* p, unsigned long long n, int width) {
  char tmp[24];
  int len = 0;
  do {
    tmp[len++] = static_cast<char>('0' + n % 10);
    n /= 10;
  } while (n != 0);
  for (; width > len; --width) *p++ = '0';
  while (len > 0) *p++ = tmp[--len];
  return p;
}

char* PutSigned(char* p, long long n) {
  if (n < 0) *p++ = '-';
  const unsigned long long digits =
      n < 0 ? 0ULL - static_cast<unsigned long long>(n) : static_cast<unsigned long long>(n);
  return PutDigits(p, digits, 1);
}

char* PutText(char* p, std::string_view s) {
  for (char c : s) *p++ = c;
  return p;
}

// "Prije <n><unit>", e.g. "Prije 5 minuta.".
std::string Ago(long long n, std::string_view unit) {
  char buf[64];
  char* p = PutText(buf, "Prije ");
  p = PutSigned(p, n);
  p = PutText(p, unit);
  return std::string(buf, static_cast<std::size_t>(p - buf));
}

// "MM.DD.YYYY. HH:MM:SS"; the year has at least four digits, a sign, if any, before them.
std::string DateForm(const base::Time& t) {
  const base::Civil c = ToCivil(t);
  char buf[64];
  const long long year = static_cast<long long>(c.year);
  const unsigned long long digits = year < 0 ? 0ULL - static_cast<unsigned long long>(year)
                                             : static_cast<unsigned long long>(year);
  char* p = PutDigits(buf, static_cast<unsigned>(c.month), 2);
  *p++ = '.';
  p = PutDigits(p, static_cast<unsigned>(c.day), 2);
  *p++ = '.';
  if (year < 0) *p++ = '-';
  p = PutDigits(p, digits, 4);
  p = PutText(p, ". ");
  p = PutDigits(p, static_cast<unsigned>(c.hour), 2);
  *p++ = ':';
  p = PutDigits(p, static_cast<unsigned>(c.minute), 2);
  *p++ = ':';
  p = PutDigits(p, static_cast<unsigned>(c.second), 2);
  return std::string(buf, static_cast<std::size_t>(p - buf));
}

}  // namespace

std::string AgeLabel(const base::Time& createdAt, const base::Time& now) {
  const std::int64_t age = base::SubNanos(now, createdAt);  // clamped, never wraps
  const double hours = InUnits(age, kHour);
  if (hours < 1.0) {
    const double minutes = std::floor(InUnits(age, kMinute));
    return Ago(static_cast<long long>(minutes), " minuta.");
  }
  if (hours > 24.0) return DateForm(createdAt);
  return Ago(static_cast<long long>(std::floor(hours)), " sati.");
}

}  // namespace model
