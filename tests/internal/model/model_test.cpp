// Source and age labels of the display record: every boundary of the age rule, clamping at
// both ends of the nanosecond range, and the date form in the instant's own offset.
#include "internal/model/model.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

namespace {

constexpr std::int64_t kNs = 1;
constexpr std::int64_t kSec = 1'000'000'000;
constexpr std::int64_t kMin = 60 * kSec;
constexpr std::int64_t kHour = 60 * kMin;

base::Time At(std::int64_t y, int mo, int d, int h, int mi, int s, std::int32_t offset = 0,
              std::int32_t nsec = 0) {
  base::Civil c;
  c.year = y;
  c.month = mo;
  c.day = d;
  c.hour = h;
  c.minute = mi;
  c.second = s;
  c.nsec = nsec;
  return base::FromCivil(c, offset);
}

// t moved by `nanos`, keeping its offset.
base::Time Plus(base::Time t, std::int64_t nanos) {
  std::int64_t ns = t.nsec + nanos % kSec;
  t.sec += nanos / kSec + ns / kSec;
  ns %= kSec;
  if (ns < 0) {
    ns += kSec;
    t.sec -= 1;
  }
  t.nsec = static_cast<std::int32_t>(ns);
  return t;
}

TEST(SourceName, OnlyVopaSourceHasItsOwnLabel) {
  EXPECT_EQ(model::VopaSource, 1);
  EXPECT_EQ(model::SourceName(1), "vopa");
  for (std::int64_t id :
       {std::int64_t{0}, std::int64_t{-1}, std::int64_t{2}, std::int64_t{1000},
        std::numeric_limits<std::int64_t>::max(), std::numeric_limits<std::int64_t>::min()}) {
    EXPECT_EQ(model::SourceName(id), "drimaljovac") << id;
  }
}

TEST(AgeLabel, Table) {
  const base::Time created = At(2022, 3, 5, 14, 7, 9);
  struct Case {
    const char* name;
    base::Time created_at;
    base::Time now;
    std::string want;
  };
  const Case cases[] = {
      {"zero age", created, created, "Prije 0 minuta."},
      {"59 s", created, Plus(created, 59 * kSec), "Prije 0 minuta."},
      {"1 min", created, Plus(created, kMin), "Prije 1 minuta."},
      {"1 h less 1 ns", created, Plus(created, kHour - kNs), "Prije 59 minuta."},
      {"exactly 1 h", created, Plus(created, kHour), "Prije 1 sati."},
      {"1 h 59 min", created, Plus(created, kHour + 59 * kMin), "Prije 1 sati."},
      {"23 h 59 min 59 s", created, Plus(created, 23 * kHour + 59 * kMin + 59 * kSec),
       "Prije 23 sati."},
      {"exactly 24 h", created, Plus(created, 24 * kHour), "Prije 24 sati."},
      {"24 h and 1 ns", created, Plus(created, 24 * kHour + kNs), "03.05.2022. 14:07:09"},
      {"-1 ns", created, Plus(created, -kNs), "Prije -1 minuta."},
      {"-30 s", created, Plus(created, -30 * kSec), "Prije -1 minuta."},
      {"exactly -1 min", created, Plus(created, -kMin), "Prije -1 minuta."},
      {"-90 s", created, Plus(created, -90 * kSec), "Prije -2 minuta."},
      {"-3 h", created, Plus(created, -3 * kHour), "Prije -180 minuta."},
      // The zero instant seen from 2022 is ~2021 years back: the age clamps to 2^63-1 ns.
      {"beyond 2^63-1 ns back", base::Time{}, created, "01.01.0001. 00:00:00"},
      // Clamped to -2^63 ns = -153722867.28... minutes, rounded down.
      {"beyond 2^63 ns ahead", At(2500, 1, 1, 0, 0, 0), created, "Prije -153722868 minuta."},
      // The date form prints the instant's own offset, never UTC or the process's zone.
      {"own offset +01:00", At(2022, 3, 5, 23, 30, 0, 3600), Plus(created, 72 * kHour),
       "03.05.2022. 23:30:00"},
      {"own offset -08:00 crosses the UTC date", At(2022, 3, 4, 21, 30, 0, -8 * 3600),
       Plus(created, 72 * kHour), "03.04.2022. 21:30:00"},
      {"midnight is hour 00", At(2022, 1, 2, 0, 0, 0), created, "01.02.2022. 00:00:00"},
      {"afternoon on the 24-hour clock", At(2021, 12, 31, 14, 15, 0), created,
       "12.31.2021. 14:15:00"},
      {"fraction of a second not shown", At(2021, 7, 8, 9, 10, 11, 0, 999'999'999), created,
       "07.08.2021. 09:10:11"},
      {"year below 1000 padded", At(987, 6, 7, 8, 9, 10), created, "06.07.0987. 08:09:10"},
      {"year above 9999", At(12345, 6, 7, 8, 9, 10), At(12345, 6, 9, 0, 0, 0),
       "06.07.12345. 08:09:10"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(model::AgeLabel(c.created_at, c.now), c.want) << c.name;
  }
}

TEST(AgeLabel, ZonesPlayNoPartInTheAge) {
  // The same instants written in different offsets have the same age.
  const base::Time created = At(2022, 3, 5, 14, 7, 9, 5 * 3600 + 1800);
  base::Time now = Plus(created, 2 * kHour + 30 * kMin);
  now.offset = -7 * 3600;
  EXPECT_EQ(model::AgeLabel(created, now), "Prije 2 sati.");
}

}  // namespace
