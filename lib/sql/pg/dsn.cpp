/*
 * Turns a keyword=value connection string into Settings, filling the keywords it leaves out from
 * environment variables and then from defaults. SharedSettings is the cached way in: under a mutex
 * it looks for an entry with the same string and an unchanged environment, and on a miss it runs
 * ParseSettings outside the lock and stores the result. ParseSettings first collects raw text into
 * a map, then overlays the environment, and only then checks and converts values. ParseRequireAuth
 * turns the list of login methods into a bit mask for it.
 */
#include "lib/sql/pg/dsn.h"

#include <openssl/crypto.h>
#include <pwd.h>
#include <unistd.h>

#include <array>
#include <charconv>
#include <cstdlib>
#include <map>
#include <mutex>
#include <vector>

#include "lib/base/ascii.h"

namespace sql::pg {
namespace {

using base::ascii::IsSpace;

// The string parser accepts exactly these names. A new keyword must be added here, and also to
// kEnv if a variable is to supply it.
constexpr std::string_view kKeywords[] = {"host",
                                          "port",
                                          "user",
                                          "password",
                                          "dbname",
                                          "sslmode",
                                          "connect_timeout",
                                          "application_name",
                                          "options",
                                          "require_auth"};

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
    {"options", "PGOPTIONS"},
    // The site's name for it: the deployment's settings all start DB_ (libpq reads
    // PGREQUIREAUTH, which this client leaves alone).
    {"require_auth", "DB_REQUIRE_AUTH"}};

bool Known(std::string_view k) {
  for (auto w : kKeywords) {
    if (w == k) return true;
  }
  return false;
}

// The whole text must be one decimal number, apart from white space around it: " 5432 " gives
// 5432, while "54x", "+5" and an empty text fail. After a failure `v` may already hold the leading
// digits, so callers must not use it.
bool ParseInt(std::string_view s, int& v) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  if (s.empty()) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  return ec == std::errc() && p == s.data() + s.size();
}

// Looks up the effective user ID in the password database. The result is empty when there is no
// such user or the lookup fails, which includes a record too large for the 4096-byte buffer.
std::string OsUser() {
  passwd pw{};
  passwd* res = nullptr;
  std::vector<char> buf(4096);
  if (getpwuid_r(geteuid(), &pw, buf.data(), buf.size(), &res) == 0 && res != nullptr)
    return pw.pw_name;
  return {};
}

// Wipes a secret's bytes before its storage goes back to the allocator.
void Wipe(std::string& s) { OPENSSL_cleanse(s.data(), s.size()); }

// Parsed settings, wiped when the last handle using them lets go.
struct WipedSettings : Settings {
  ~WipedSettings() { Wipe(password); }
};

// What a parse read from the environment: each variable's value, or unset.
struct EnvSnapshot {
  // One slot more than kEnv: the last belongs to PGTZ, which has no connection-string keyword.
  std::array<std::string, std::size(kEnv) + 1> value;
  std::array<bool, std::size(kEnv) + 1> set{};

  static const char* Name(std::size_t i) { return i < std::size(kEnv) ? kEnv[i].second : "PGTZ"; }
  // True when the process environment still holds exactly these values.
  bool Current() const {
    for (std::size_t i = 0; i < value.size(); ++i) {
      const char* v = std::getenv(Name(i));
      // Unset and set-but-empty count as different, because an empty variable still counts as a
      // change from one that was absent.
      if ((v != nullptr) != set[i] || (v != nullptr && value[i] != v)) return false;
    }
    return true;
  }
  static EnvSnapshot Take() {
    EnvSnapshot e;
    for (std::size_t i = 0; i < e.value.size(); ++i) {
      const char* v = std::getenv(Name(i));
      e.set[i] = v != nullptr;
      if (v != nullptr) e.value[i] = v;
    }
    return e;
  }
};

// One cached parse with the inputs that produced it. Its destructor wipes those inputs only; the
// settings may outlive the entry in a handle and wipe their password when the last reference goes.
struct Entry {
  std::string dsn;
  EnvSnapshot env;
  std::shared_ptr<const Settings> settings;
  ~Entry() {
    Wipe(dsn);
    for (auto& v : env.value) Wipe(v);  // PGPASSWORD may be among them
  }
};

// The process-wide table; `mu` guards `entries`, newest last.
struct SettingsCache {
  std::mutex mu;
  std::vector<std::unique_ptr<Entry>> entries;
};

SettingsCache& Cache() {
  static SettingsCache* c = new SettingsCache();  // never destroyed: threads may log in at exit
  return *c;
}

constexpr std::size_t kMaxSettingsEntries = 4;

}  // namespace

base::Result<std::shared_ptr<const Settings>> SharedSettings(std::string_view dsn) {
  {
    std::lock_guard lock(Cache().mu);
    for (const auto& e : Cache().entries) {
      // An entry whose environment no longer matches is passed over, not removed. It can match
      // again if the variables return to their old values, until newer entries push it out.
      if (e->dsn == dsn && e->env.Current()) return {e->settings, base::Error()};
    }
  }
  // Parsed outside the lock; the snapshot is taken first, so a variable changed meanwhile
  // only makes the entry miss next time.
  auto entry = std::make_unique<Entry>();
  entry->env = EnvSnapshot::Take();
  // Created as WipedSettings on purpose: the shared_ptr remembers this type, so the wiping
  // destructor runs even though callers hold a pointer to plain Settings, which has no virtual
  // destructor.
  auto parsed = std::make_shared<WipedSettings>();
  if (base::Error err = ParseSettings(dsn, *parsed)) return {nullptr, err};
  entry->dsn = std::string(dsn);
  entry->settings = parsed;
  std::lock_guard lock(Cache().mu);
  auto& entries = Cache().entries;
  // Drops the entry inserted longest ago, however recently it was used. Handles that share its
  // settings keep them alive. Two threads missing at once may both insert the same string, which
  // costs a slot but gives equal results.
  if (entries.size() >= kMaxSettingsEntries) entries.erase(entries.begin());
  entries.push_back(std::move(entry));
  return {std::move(parsed), base::Error()};
}

// Builds the result in `r` and assigns `out` only on success, so an invalid list leaves the
// caller's value alone.
base::Error ParseRequireAuth(std::string_view value, std::string_view name, RequireAuth& out) {
  constexpr std::pair<std::string_view, RequireAuth::Method> kMethods[] = {
      {"password", RequireAuth::kPassword},   {"md5", RequireAuth::kMD5},
      {"scram-sha-256", RequireAuth::kScram}, {"gss", RequireAuth::kGss},
      {"sspi", RequireAuth::kSspi},           {"none", RequireAuth::kNone}};
  RequireAuth r;
  if (value.empty()) {
    out = std::move(r);
    return {};
  }
  auto bad = [&](const std::string& why) {
    return base::InvalidArgumentError("sql: invalid " + std::string(name) + "=\"" +
                                      std::string(value) + "\": " + why);
  };
  std::uint8_t listed = 0;
  int negated = 0, plain = 0;
  // The bound is <= so that a trailing comma is seen as an empty item: for "md5," the second pass
  // starts at 4, the size, and fails. For "md5" the position moves to 4, past the size 3, and the
  // loop ends.
  for (std::size_t at = 0; at <= value.size();) {
    std::size_t comma = value.find(',', at);
    if (comma == std::string_view::npos) comma = value.size();
    std::string_view item = value.substr(at, comma - at);
    at = comma + 1;
    const bool neg = !item.empty() && item.front() == '!';
    if (neg) item.remove_prefix(1);
    if (item.empty()) return bad("an empty method in the list");
    std::uint8_t m = 0;
    for (const auto& [word, bit] : kMethods) {
      if (word == item) m = bit;
    }
    if (m == 0) {
      return bad("unknown method \"" + std::string(item) +
                 "\" (known: password, md5, scram-sha-256, gss, sspi, none)");
    }
    if ((listed & m) != 0) return bad("method \"" + std::string(item) + "\" listed twice");
    listed |= m;
    (neg ? negated : plain) += 1;
  }
  if (negated > 0 && plain > 0) return bad("negated and plain methods cannot be mixed");
  // For "!md5,!none" the listed bits are 4 + 1 = 5, and 63 without them leaves 58: password,
  // scram-sha-256, gss and sspi. Negating all six leaves 0, which allows no method.
  r.allowed = negated > 0 ? static_cast<std::uint8_t>(RequireAuth::kAll & ~listed) : listed;
  r.setting = std::string(name) + "=" + std::string(value);
  out = std::move(r);
  return {};
}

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
    // White space after "=" has been skipped, so an empty value needs quotes: "user= dbname=app"
    // sets user to "dbname=app".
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
        // A backslash as the very last character has nothing to escape and is kept as itself.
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
    // A repeated keyword takes its last value.
    kv.insert_or_assign(std::string(key), std::move(value));
  }
  // Must be noted before the environment is merged in, since afterwards the map no longer tells
  // where a value came from.
  const bool auth_in_string = kv.count("require_auth") != 0;
  for (const auto& [k, var] : kEnv) {
    // A keyword present with an empty value still blocks its variable: password='' means no
    // password even when PGPASSWORD is set.
    if (kv.count(k) != 0) continue;
    if (const char* v = getenv(var)) kv.emplace(std::string(k), v);
  }
  // Treats an empty value like a missing one, so the defaults in Settings stay in force.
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
  // front() needs a non-empty host, which holds here: the default is "localhost" and get never
  // returns an empty value.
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
  // Has to follow the user step, because the database name defaults to the resolved user.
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
  if (auto v = get("require_auth")) {
    if (base::Error e = ParseRequireAuth(*v, auth_in_string ? "require_auth" : "DB_REQUIRE_AUTH",
                                         s.require_auth))
      return e;
  }
  // Reached only when every check has passed; on an error `out` keeps what it held.
  out = std::move(s);
  return {};
}

}  // namespace sql::pg
