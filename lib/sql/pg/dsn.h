// Connection settings: a libpq-style keyword/value connection string, completed from the
// standard PG* environment variables and the defaults.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "lib/base/error.h"

namespace sql::pg {

// The login methods a connection accepts from the server, as libpq's require_auth: a server
// that asks for another one, or lets the client in without asking for a password when `none`
// is not allowed, is refused before anything secret goes out (an impostor on the port gets
// neither the password nor a hash of it).
struct RequireAuth {
  enum Method : std::uint8_t {
    kNone = 1,  // the server asks for nothing (AuthenticationOk at once)
    kPassword = 2,
    kMD5 = 4,
    kScram = 8,
    kGss = 16,  // named for libpq's syntax; this client speaks neither of these two
    kSspi = 32,
  };
  static constexpr std::uint8_t kAll = 63;
  std::uint8_t allowed = kAll;
  std::string
      setting;  // how the error texts name it: "DB_REQUIRE_AUTH=scram-sha-256"; empty: unset
  bool Allows(Method m) const { return (allowed & m) != 0; }
};

// Parses a require_auth list: comma-separated methods out of password, md5, scram-sha-256,
// gss, sspi and none, each at most once, either all of them negated with "!" (every method
// but these) or none of them (only these). Empty: no requirement. `name` is the setting's
// name for the texts ("DB_REQUIRE_AUTH"); an invalid list is a kInvalidArgument error.
base::Error ParseRequireAuth(std::string_view value, std::string_view name, RequireAuth& out);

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
  RequireAuth require_auth;
};

// Function that reads an environment variable; nullptr when unset (std::getenv by default).
using GetEnv = const char* (*)(const char*);

// Parses `dsn`: white-space separated keyword=value pairs, a value bare or in single quotes,
// a backslash taking the next character literally. Known keywords: host, port, user, password,
// dbname, sslmode (only "disable"), connect_timeout, application_name, options, require_auth.
// What the string leaves out comes from PGHOST, PGPORT, PGUSER, PGPASSWORD, PGDATABASE,
// PGSSLMODE, PGCONNECT_TIMEOUT, PGAPPNAME, PGOPTIONS, PGTZ, and require_auth from the site's
// DB_REQUIRE_AUTH. Error texts never contain the password.
base::Error ParseSettings(std::string_view dsn, Settings& out, GetEnv getenv = nullptr);

// ParseSettings of `dsn` with the process environment, parsed once per distinct string and
// environment and then shared: a handle opened per page finds its settings without parsing.
// The result depends only on the string and the variables ParseSettings reads, which are
// compared on every call, so a changed variable takes effect at the next handle. A few
// strings are kept (a process has one or two); the copies of a string, which may hold a
// password, are wiped when their entry goes. Failures are not kept. Safe on any thread.
base::Result<std::shared_ptr<const Settings>> SharedSettings(std::string_view dsn);

}  // namespace sql::pg
