// The SCRAM client nonce of every build but the fuzz tree's: fresh random bytes per exchange,
// so a recorded exchange cannot be replayed to the client. (The fuzz tree fixes it so that
// fuzz inputs can answer the exchange; that must never reach a real build.)
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "lib/sql/pg/scram.h"

namespace {

TEST(ScramNonce, EveryExchangeDrawsAFreshRandomOne) {
  std::set<std::string> seen;
  for (int i = 0; i < 8; ++i) {
    sql::pg::Scram scram("pw");
    const std::string first = scram.ClientFirst();
    ASSERT_EQ(first.rfind("n,,n=,r=", 0), 0u) << first;
    const std::string nonce = first.substr(8);
    EXPECT_EQ(nonce.size(), 24u) << nonce;  // 18 random bytes in base64
    EXPECT_NE(nonce, "fuzzfuzzfuzzfuzzfuzzfuzz");
    seen.insert(nonce);
  }
  EXPECT_EQ(seen.size(), 8u);
}

}  // namespace
