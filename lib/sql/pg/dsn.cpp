#include "lib/sql/pg/dsn.h"

#include <pwd.h>
#include <unistd.h>

#include <charconv>
#include <cstdlib>
#include <map>
#include <vector>

#include "lib/base/ascii.h"

namespace sql::pg {
namespace {

using base::ascii::IsSpace;

constexpr std::string_view kKeywords[] = {"host",
                                          "port",
                                          "user",
                                          "password",
                                          "dbname",
                                          "sslmode",
                                          "connect_timeout",
                                          "application_name",
                                          "options"};

// keyword → environment variable that fills it when the string leaves it out
constexpr std::pair<std::string_view, const char*> kEnv[] = {
    {"host", "PGHOST"},
    {"port", "PGPORT"},
    {"user", "PGUSER"},
    {"password", "PGPASSWORD"},
    {"dbname", "PGDATABASE"},
    {"sslmode", "PGSSLMODE"},
    {"connect_timeout", "PGCONNECT_TIMEOUT"},
    {"application_name", "PGAPPNAME"},
    {"options", "PGOPTIONS"}};

bool Known(std::string_view k) {
  for (auto w : kKeywords) {
    if (w == k) return true;
  }
  return false;
}

bool ParseInt(std::string_view s, int& v) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  if (s.empty()) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  return ec == std::errc() && p == s.data() + s.size();
}

std::string OsUser() {
  passwd pw{};
  passwd* res = nullptr;
  std::vector<char> buf(4096);
  if (getpwuid_r(geteuid(), &pw, buf.data(), buf.size(), &res) == 0 && res != nullptr)
    return pw.pw_name;
  return {};
}

}  // namespace

base::Error ParseSettings(std::string_view dsn, Settings& out, GetEnv getenv) {
  if (getenv == nullptr) getenv = [](const char* n) -> const char* { return std::getenv(n); };
  std::map<std::string, std::string, std::less<>> kv;
  bool seen_password = false;  // keyword names after it may be pieces of a mis-quoted password
  std::size_t i = 0;
  const std::size_t n = dsn.size();
  for (;;) {
    while (i < n && IsSpace(dsn[i])) ++i;
    if (i >= n) break;
    const std::size_t kstart = i;
    while (i < n && !IsSpace(dsn[i]) && dsn[i] != '=') ++i;
    const std::string_view key = dsn.substr(kstart, i - kstart);
    while (i < n && IsSpace(dsn[i])) ++i;
    if (i >= n || dsn[i] != '=') {
      if (seen_password)
        return base::InvalidArgumentError(
            "sql: missing \"=\" after a word in the connection string");
      return base::InvalidArgumentError("sql: missing \"=\" after \"" + std::string(key) +
                                        "\" in the connection string");
    }
    ++i;
    while (i < n && IsSpace(dsn[i])) ++i;
    std::string value;
    if (i < n && dsn[i] == '\'') {
      ++i;
      bool closed = false;
      while (i < n) {
        if (dsn[i] == '\\' && i + 1 < n) {
          value.push_back(dsn[i + 1]);
          i += 2;
        } else if (dsn[i] == '\'') {
          ++i;
          closed = true;
          break;
        } else {
          value.push_back(dsn[i++]);
        }
      }
      if (!closed)
        return base::InvalidArgumentError(
            "sql: unterminated quoted string in the connection string");
    } else {
      while (i < n && !IsSpace(dsn[i])) {
        if (dsn[i] == '\\' && i + 1 < n) ++i;
        value.push_back(dsn[i++]);
      }
    }
    if (!Known(key)) {
      if (seen_password)
        return base::InvalidArgumentError("sql: invalid connection option after the password");
      return base::InvalidArgumentError("sql: invalid connection option \"" + std::string(key) +
                                        "\"");
    }
    if (key == "password") seen_password = true;
    kv.insert_or_assign(std::string(key), std::move(value));
  }
  for (const auto& [k, var] : kEnv) {
    if (kv.count(k) != 0) continue;
    if (const char* v = getenv(var)) kv.emplace(std::string(k), v);
  }
  auto get = [&](std::string_view k) -> const std::string* {
    auto it = kv.find(k);
    return it == kv.end() || it->second.empty() ? nullptr : &it->second;
  };

  Settings s;
  if (auto v = get("sslmode"); v != nullptr && *v != "disable") {
    return base::UnsupportedError(
        "sql: sslmode \"" + *v +
        "\" is not supported: this client speaks unencrypted TCP only (use sslmode=disable)");
  }
  if (auto v = get("host")) s.host = *v;
  if (s.host.front() == '/' || s.host.front() == '@') {
    return base::UnsupportedError("sql: host \"" + s.host +
                                  "\" is a Unix-domain socket, which this client does not support");
  }
  if (auto v = get("port")) {
    if (!ParseInt(*v, s.port) || s.port < 1 || s.port > 65535) {
      return base::InvalidArgumentError("sql: invalid port number: \"" + *v + "\"");
    }
  }
  if (auto v = get("user")) {
    s.user = *v;
  } else {
    s.user = OsUser();
    if (s.user.empty())
      return base::InvalidArgumentError("sql: no user name given and the OS user is unknown");
  }
  if (auto it = kv.find("password"); it != kv.end()) {
    s.password = it->second;
    s.has_password = !s.password.empty();
  }
  s.dbname = get("dbname") ? *get("dbname") : s.user;
  if (auto v = get("connect_timeout")) {
    if (!ParseInt(*v, s.connect_timeout)) {
      return base::InvalidArgumentError("sql: invalid integer value \"" + *v +
                                        "\" for connection option \"connect_timeout\"");
    }
    // As libpq: no time-out for 0 or less, and never less than two seconds.
    if (s.connect_timeout < 0) s.connect_timeout = 0;
    if (s.connect_timeout == 1) s.connect_timeout = 2;
  }
  if (auto v = get("application_name")) s.application_name = *v;
  if (auto v = get("options")) s.options = *v;
  if (const char* tz = getenv("PGTZ"); tz != nullptr && *tz != '\0') s.timezone = tz;
  out = std::move(s);
  return {};
}

}  // namespace sql::pg
