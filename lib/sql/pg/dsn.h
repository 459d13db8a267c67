// Connection settings: a libpq-style keyword/value connection string, completed from the
// standard PG* environment variables and the defaults.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "lib/base/error.h"

namespace sql::pg {

struct Settings {
  std::string host = "localhost";
  int port = 5432;
  std::string user;      // default: the effective OS user
  std::string password;  // empty: none given (never printed)
  bool has_password = false;
  std::string dbname;       // default: user
  int connect_timeout = 0;  // seconds; 0 waits for ever
  std::string application_name;
  std::string options;
  std::string timezone;  // from PGTZ only; empty sends no TimeZone
};

// Function that reads an environment variable; nullptr when unset (std::getenv by default).
using GetEnv = const char* (*)(const char*);

// Parses `dsn`: white-space separated keyword=value pairs, a value bare or in single quotes,
// a backslash taking the next character literally. Known keywords: host, port, user, password,
// dbname, sslmode (only "disable"), connect_timeout, application_name, options. What the string
// leaves out comes from PGHOST, PGPORT, PGUSER, PGPASSWORD, PGDATABASE, PGSSLMODE,
// PGCONNECT_TIMEOUT, PGAPPNAME, PGOPTIONS, PGTZ. Error texts never contain the password.
base::Error ParseSettings(std::string_view dsn, Settings& out, GetEnv getenv = nullptr);

// ParseSettings of `dsn` with the process environment, parsed once per distinct string and
// environment and then shared: a handle opened per page finds its settings without parsing.
// The result depends only on the string and the variables ParseSettings reads, which are
// compared on every call, so a changed variable takes effect at the next handle. A few
// strings are kept (a process has one or two); the copies of a string, which may hold a
// password, are wiped when their entry goes. Failures are not kept. Safe on any thread.
std::pair<std::shared_ptr<const Settings>, base::Error> SharedSettings(std::string_view dsn);

}  // namespace sql::pg
