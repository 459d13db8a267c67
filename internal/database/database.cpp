#include "internal/database/database.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>

#include "lib/sql/pg/dsn.h"

namespace database {

namespace {

// The host is the loopback address itself: TCP to this machine with no name lookup.
constexpr std::string_view kHost = "127.0.0.1";
constexpr std::string_view kUser = "trelovanik";
constexpr std::string_view kDBName = "trelovanikweb";

// The password setting, shared by every request's Connect. Written by LoadPasswordSetting
// (once at start in the site; again in tests), read by psqlInfo(); passwordMu guards it.
std::mutex passwordMu;
std::string password;

}  // namespace

base::Error LoadPasswordSetting() {
  std::string value;
  if (const char* env = std::getenv("DB_PASSWORD"); env != nullptr && *env != '\0') {
    value = env;
  } else if (const char* file = std::getenv("DB_PASSWORD_FILE"); file != nullptr && *file != '\0') {
    std::ifstream in(file, std::ios::binary);
    if (!in) {
      return base::InvalidArgumentError(
          std::string("database password: cannot read DB_PASSWORD_FILE ") + file + ": " +
          std::strerror(errno));
    }
    std::getline(in, value);
    if (!value.empty() && value.back() == '\r') value.pop_back();
    if (value.empty()) {
      return base::InvalidArgumentError(
          std::string("database password: the first line of DB_PASSWORD_FILE ") + file +
          " is empty");
    }
  } else {
    return base::InvalidArgumentError(
        "database password: set DB_PASSWORD, or DB_PASSWORD_FILE to a file whose first line is "
        "the password");
  }
  std::lock_guard lock(passwordMu);
  password = std::move(value);
  return {};
}

base::Error CheckRequireAuthSetting() {
  const char* value = std::getenv("DB_REQUIRE_AUTH");
  sql::pg::RequireAuth parsed;
  return sql::pg::ParseRequireAuth(value != nullptr ? value : "", "DB_REQUIRE_AUTH", parsed);
}

std::string psqlInfo(std::string_view host, int port, std::string_view user,
                     std::string_view password, std::string_view dbname) {
  // In the keyword/value syntax a quote ends the quoted value and a backslash takes the next
  // character literally: escaped, a password can neither be cut short nor add parameters.
  std::string quoted;
  quoted.reserve(password.size() + 8);
  for (char c : password) {
    if (c == '\'' || c == '\\') quoted.push_back('\\');
    quoted.push_back(c);
  }
  std::string s;
  s.reserve(96 + quoted.size());
  s.append("host=").append(host);
  s.append(" port=").append(std::to_string(port));
  s.append(" user=").append(user);
  s.append(" password='").append(quoted).append("'");
  s.append(" dbname=").append(dbname);
  s.append(" sslmode=disable");
  return s;
}

std::string psqlInfo() {
  std::lock_guard lock(passwordMu);
  return psqlInfo(kHost, port, kUser, password, kDBName);
}

base::Result<std::unique_ptr<sql::DB>> Connect() { return sql::Open("postgres", psqlInfo()); }

}  // namespace database
