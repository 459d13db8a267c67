/*
 * Gives database tests PostgreSQL state of their own and removes it through destructors. SQL goes
 * through Admin, which records a psql failure as a non-fatal test failure, so constructors and
 * destructors can call it too. Schema creates its table under a unique name and drops it at scope
 * end. UseSitePassword has to run before Schema::Connect, which logs in with the site's settings.
 */
#include "tests/internal/database/fixture.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>

#include "internal/database/database.h"
#include "tests/support/psql.h"

namespace storetest {

std::optional<std::string> Admin(const std::string& sql, const std::string& dbname) {
  testsupport::PsqlResult r = testsupport::Psql(sql + "\n", dbname);
  if (!r.ok) {
    ADD_FAILURE() << "psql failed on:\n" << sql << "\n" << r.err;
    return std::nullopt;
  }
  return std::move(r.out);
}

std::string UniqueName(std::string_view prefix) {
  static std::atomic<int> counter{0};
  // The pid separates processes and the counter separates calls within one: the third call in
  // process 812 with prefix store_test gives store_test_812_3.
  return std::string(prefix) + "_" + std::to_string(getpid()) + "_" + std::to_string(++counter);
}

void UseSitePassword() {
  const char* repo = std::getenv("WEB_SOURCE_DIR");
  ASSERT_NE(repo, nullptr) << "WEB_SOURCE_DIR is not set (ctest sets it)";
  unsetenv("DB_PASSWORD");
  setenv("DB_PASSWORD_FILE", (std::string(repo) + "/.run/db-password").c_str(), 1);
  const base::Error err = database::LoadPasswordSetting();
  ASSERT_FALSE(err) << err.Text() << " (run scripts/postgres-setup)";
}

ScopedEnv::ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
  // Copied into a string because a later setenv or unsetenv can invalidate the pointer from
  // getenv.
  if (const char* old = std::getenv(name)) old_ = old;
  if (value) {
    setenv(name, value->c_str(), 1);
  } else {
    unsetenv(name);
  }
  // The C library keeps its own parsed zone, so a changed TZ has to be loaded with tzset.
  if (name_ == "TZ") tzset();
}

ScopedEnv::~ScopedEnv() {
  if (old_) {
    setenv(name_.c_str(), old_->c_str(), 1);
  } else {
    unsetenv(name_.c_str());
  }
  if (name_ == "TZ") tzset();
}

// PostgreSQL refuses to drop a role that still owns objects or holds privileges, so those go
// first.
RoleGuard::~RoleGuard() { Admin("DROP OWNED BY " + name + ";\nDROP ROLE IF EXISTS " + name + ";"); }

Schema::Schema(std::string_view created_at_type) : name_(UniqueName("store_test")) {
  Admin("CREATE SCHEMA " + name_ +
        " AUTHORIZATION trelovanik;\n"
        "SET ROLE trelovanik;\n"
        "CREATE TABLE " +
        name_ +
        ".articles (id bigint, title text, content text, slug text, "
        "original_url text, source_id bigint, created_at " +
        std::string(created_at_type) + ");");
}

Schema::~Schema() { Admin("DROP SCHEMA IF EXISTS " + name_ + " CASCADE;"); }

void Schema::Exec(const std::string& sql) const {
  Admin("SET ROLE trelovanik;\nSET search_path = " + name_ + ";\n" + sql);
}

std::unique_ptr<sql::DB> Schema::Connect() const {
  // Set before connecting, because the options are read when a connection opens.
  setenv("PGOPTIONS", ("-c search_path=" + name_).c_str(), 1);
  auto [db, err] = database::Connect();
  EXPECT_FALSE(err) << err.Text();
  return std::move(db);
}

}  // namespace storetest
