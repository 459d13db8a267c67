// Test roles of scripts/postgres-test-roles: reads .run/test-roles.env of the repository
// (found through WEB_SOURCE_DIR) and builds connection strings for them.
#pragma once

#include <cstdlib>
#include <fstream>
#include <map>
#include <string>

namespace sqltest {

inline std::map<std::string, std::string> LoadRoles() {
  const char* dir = std::getenv("WEB_SOURCE_DIR");
  std::map<std::string, std::string> m;
  std::ifstream in(std::string(dir ? dir : ".") + "/.run/test-roles.env");
  std::string line;
  while (std::getline(in, line)) {
    const auto eq = line.find('=');
    if (eq != std::string::npos) m[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return m;
}

inline const std::map<std::string, std::string>& Roles() {
  static const auto* m = new std::map<std::string, std::string>(LoadRoles());
  return *m;
}

inline std::string Role(const std::string& key) {
  auto it = Roles().find(key);
  return it == Roles().end() ? std::string() : it->second;
}

// A value in single quotes with a backslash before every quote and backslash.
inline std::string Quote(const std::string& v) {
  std::string out = "'";
  for (char c : v) {
    if (c == '\'' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out + "'";
}

// Connection string for one of the test roles: "SCRAM", "MD5", "PASSWORD" or "TRUST".
inline std::string Dsn(const std::string& method, const std::string& extra = "") {
  std::string dsn = "host=" + Role("SQLTEST_HOST") + " port=" + Role("SQLTEST_PORT") +
                    " user=" + Role("SQLTEST_" + method + "_USER") +
                    " dbname=" + Role("SQLTEST_DB") + " sslmode=disable";
  const std::string pw = Role("SQLTEST_" + method + "_PASSWORD");
  if (!pw.empty()) dsn += " password=" + Quote(pw);
  if (!extra.empty()) dsn += " " + extra;
  return dsn;
}

}  // namespace sqltest
