// The article page's number: the route's digits as a signed 64-bit integer, leading zeros
// allowed, -1 when the value does not fit (so that no article matches, or only row -1).
#include <cstdint>
#include <limits>
#include <string_view>

#include <gtest/gtest.h>

#include "internal/server/articles.h"

namespace {

TEST(ArticleID, DigitsToInt64) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  const struct {
    std::string_view id;
    std::int64_t want;
  } cases[] = {
      {"0", 0},
      {"42", 42},
      {"0042", 42},
      {"000000000000000000000000000042", 42},  // longer than any int64, yet small
      {"9223372036854775807", kMax},
      {"09223372036854775807", kMax},
      {"9223372036854775808", -1},
      {"9223372036854775810", -1},
      {"18446744073709551658", -1},  // 2^64 + 42 must not wrap around to 42
      {"99999999999999999999", -1},
      {"", -1},
      {"12a", -1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(server::articleID(c.id), c.want) << c.id;
  }
}

}  // namespace
