// Test fixture for the article store against the real PostgreSQL server that
// scripts/postgres-setup runs: superuser SQL through psql, a scratch schema per test holding
// its own `articles` table (so tests never touch the demo data and run in parallel), and
// environment variables set for one scope.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "lib/sql/sql.h"

namespace storetest {

// Runs `sql` as the postgres superuser in database `dbname` (testsupport::Psql). Reports a
// test failure and returns nullopt if psql fails or warns; else its unaligned output.
std::optional<std::string> Admin(const std::string& sql,
                                 const std::string& dbname = "trelovanikweb");

// A name no other test process uses: prefix_<pid>_<n>.
std::string UniqueName(std::string_view prefix);

// Points the site's password setting at .run/db-password of the repo (WEB_SOURCE_DIR).
void UseSitePassword();

// Sets (or, with nullopt, unsets) an environment variable, restoring it when destroyed.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// Drops a scratch role (and its privileges in trelovanikweb) on every way out of a test.
struct RoleGuard {
  std::string name;
  ~RoleGuard();
};

// A schema owned by trelovanik with a table `articles` like the site's, except that every
// column is nullable and created_at has the given type. Dropped with everything in it.
class Schema {
 public:
  explicit Schema(std::string_view created_at_type = "timestamptz");
  ~Schema();
  Schema(const Schema&) = delete;
  Schema& operator=(const Schema&) = delete;

  const std::string& name() const { return name_; }
  // Runs `sql` as trelovanik with this schema first on the search path.
  void Exec(const std::string& sql) const;
  // database::Connect with PGOPTIONS pointing the connection at this schema.
  std::unique_ptr<sql::DB> Connect() const;

 private:
  std::string name_;
};

}  // namespace storetest
