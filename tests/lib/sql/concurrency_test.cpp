// Logins from many threads at once: each handle is its own, but the SCRAM key table is shared
// by the whole process (run under ThreadSanitizer too).
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "lib/sql/pg/scram.h"
#include "lib/sql/sql.h"
#include "tests/lib/sql/testenv.h"

namespace {

TEST(Concurrency, ParallelLoginsShareTheKeyCache) {
  ASSERT_FALSE(sqltest::Role("SQLTEST_SCRAM_PASSWORD").empty())
      << "run scripts/postgres-test-roles";
  constexpr int kThreads = 16;
  constexpr int kLogins = 6;
  std::atomic<int> waiting{kThreads};
  std::atomic<int> ok{0};
  std::vector<std::string> failures(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // All threads start together so that the first, uncached derivations overlap.
      waiting.fetch_sub(1);
      while (waiting.load() > 0) std::this_thread::yield();
      for (int i = 0; i < kLogins; ++i) {
        auto [db, err] = sql::Open("postgres", sqltest::Dsn(i % 2 == 0 ? "SCRAM" : "MD5"));
        auto [stmt, perr] = db->Prepare("select $1::int8 + 1");
        std::int64_t n = 0;
        base::Error e = perr ? perr : stmt->QueryRow({std::int64_t{t * 100 + i}}).Scan(n);
        if (e || n != t * 100 + i + 1) {
          failures[t] = e ? e.Text() : "wrong result";
          return;
        }
        ok.fetch_add(1);
      }
    });
  }
  for (auto& th : threads) th.join();
  for (const auto& f : failures) EXPECT_EQ(f, "");
  EXPECT_EQ(ok.load(), kThreads * kLogins);
  EXPECT_GE(sql::pg::ScramCacheSize(), 1u);
}

}  // namespace
