// The client against the real PostgreSQL 15 server and the roles of scripts/postgres-test-roles.
#include <gtest/gtest.h>

#include "lib/sql/sql.h"
#include "tests/lib/sql/testenv.h"

namespace {

TEST(Smoke, ScramLogin) {
  ASSERT_FALSE(sqltest::Role("SQLTEST_SCRAM_PASSWORD").empty()) << "run scripts/postgres-test-roles first";
  auto [db, err] = sql::Open("postgres", sqltest::Dsn("SCRAM"));
  ASSERT_FALSE(err) << err.Text();
  auto [stmt, perr] = db->Prepare("select current_user::text, $1::int8 + 1, now()");
  ASSERT_FALSE(perr) << perr.Text();
  std::string user;
  std::int64_t n = 0;
  base::Time t;
  auto serr = stmt->QueryRow({std::int64_t{41}}).Scan(user, n, t);
  ASSERT_FALSE(serr) << serr.Text();
  EXPECT_EQ(user, "sqltest_scram");
  EXPECT_EQ(n, 42);
  EXPECT_FALSE(t.IsZero());
}

}  // namespace
