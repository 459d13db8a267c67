// The client through a real PgBouncer whose only server connection is held: the next page's
// statement waits query_wait_timeout and PgBouncer ends it. That must read as a timeout, not
// as the server's error. Run by tests/lib/sql/pooler-timeout, which starts a private cluster
// and PgBouncer (pool size 1, query_wait_timeout 1 s) in a network namespace of its own and
// passes the pooler's port in SQLTEST_POOLER_PORT.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "lib/sql/sql.h"

namespace {

TEST(PoolerTimeout, QueryWaitTimeoutIsATimeout) {
  const char* port = std::getenv("SQLTEST_POOLER_PORT");
  if (port == nullptr) GTEST_SKIP() << "run through tests/lib/sql/pooler-timeout";
  const std::string dsn = std::string("host=127.0.0.1 port=") + port +
                          " user=postgres dbname=postgres connect_timeout=10";
  // The holder takes the pool's one server connection for three seconds.
  std::thread holder([&] {
    auto [db, err] = sql::Open("postgres", dsn);
    ASSERT_FALSE(err);
    auto [stmt, perr] = db->Prepare("select pg_sleep(3)::text");
    ASSERT_FALSE(perr);
    std::string v;
    EXPECT_FALSE(stmt->QueryRow({}).Scan(v));
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  auto [db, err] = sql::Open("postgres", dsn);
  ASSERT_FALSE(err);
  auto [stmt, perr] = db->Prepare("select 1::text");
  ASSERT_FALSE(perr);
  std::string v;
  const base::Error got = stmt->QueryRow({}).Scan(v);
  holder.join();
  EXPECT_EQ(base::KindName(got.Kind()), "timeout") << got.Text();
  EXPECT_EQ(got.Text(), "FATAL:  query_wait_timeout");
}

}  // namespace
