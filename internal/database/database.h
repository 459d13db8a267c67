// The connection to the site's article database: fixed parameters (local machine over TCP,
// port 5432, account "trelovanik", database "trelovanikweb", no TLS) plus the one deployment
// setting, the password. Connect opens a handle without contacting the server.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "lib/base/error.h"
#include "lib/sql/sql.h"

namespace database {

inline constexpr int port = 5432;

// Reads the password setting: the environment variable DB_PASSWORD, or else the first line
// (line ending stripped) of the file named by DB_PASSWORD_FILE. Called once by main at start;
// an error (one line, never containing the password) means the site cannot run.
base::Error LoadPasswordSetting();

// Checks DB_REQUIRE_AUTH, the login methods the site accepts from the server (the syntax of
// libpq's require_auth: "scram-sha-256", "!password,!md5", ...; unset: any). The client reads
// it with every login; main checks it once at start, so that a typo stops the site at once
// (one line) instead of failing every page.
base::Error CheckRequireAuthSetting();

// A new handle on the site's database, holding psqlInfo(). Never contacts the server: an
// unreachable server or a refused login shows as the error of the first statement run.
[[nodiscard]] base::Result<std::unique_ptr<sql::DB>> Connect();

// The keyword/value connection string Connect opens, with the password setting loaded last.
// Holds the password: for handing to sql::Open only, never to print.
std::string psqlInfo();

// "host=%s port=%d user=%s password='%s' dbname=%s sslmode=disable" with the password escaped
// (a backslash before every ' and \) so that any password reads back whole.
std::string psqlInfo(std::string_view host, int port, std::string_view user,
                     std::string_view password, std::string_view dbname);

}  // namespace database
