// End-to-end test support: the real build/web binary started in a scratch working directory
// (its own web/tpl and web/data), its data isolated in a scratch schema of the real
// PostgreSQL database, and a plain HTTP/1.1 client over real sockets. Each object belongs to
// the test that made it; only the load test shares `Fetch` across threads (it keeps no state).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace e2e {

// Runs SQL as the cluster's superuser on the site's database (testsupport::Psql). Returns psql's
// output (unaligned, tuples only); `ok` is false when psql failed or warned, and `out` then
// ends with what it said.
struct SqlResult {
  bool ok = false;
  std::string out;
};
SqlResult Psql(std::string_view sql, std::string_view search_path = "");

// Whether this machine can run the end-to-end tests (root, psql, the web binary); the reason
// when not.
std::string MissingPrerequisite();

// A schema of its own with an empty `articles` table shaped like the site's, owned by the
// site's role; dropped with everything in it at the end.
class ScratchSchema {
 public:
  explicit ScratchSchema(std::string name);
  ~ScratchSchema();
  ScratchSchema(const ScratchSchema&) = delete;
  ScratchSchema& operator=(const ScratchSchema&) = delete;
  const std::string& name() const { return name_; }
  bool ok() const { return ok_; }
  // SQL with this schema first on the search path.
  SqlResult Exec(std::string_view sql) const { return Psql(sql, name_); }

 private:
  std::string name_;
  bool ok_ = false;
};

// Template files of a scratch set: relative path ("web/tpl/a.html") to content.
using Files = std::map<std::string, std::string>;

// The site's own template files from the repository.
Files SiteTemplates();

// build/web started with a scratch working directory holding `files`, talking to the
// database with `schema` on its search path and `app` as its application name (so its
// connections can be told apart in pg_stat_activity). Killed at the end.
class WebProcess {
 public:
  WebProcess(const Files& files, const std::string& schema, const std::string& app);
  ~WebProcess();
  WebProcess(const WebProcess&) = delete;
  WebProcess& operator=(const WebProcess&) = delete;
  // Empty once the server accepts connections on 127.0.0.1:8080; else what went wrong.
  const std::string& error() const { return error_; }
  bool Alive() const;
  std::string Stdout() const;
  std::string Stderr() const;

 private:
  std::string dir_;
  pid_t pid_ = -1;
  std::string error_;
};

struct Reply {
  int status = 0;                              // 0: no complete reply (see error)
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;                            // de-chunked
  std::string error;
  std::string Header(const std::string& lower_name) const {
    auto it = headers.find(lower_name);
    return it == headers.end() ? "" : it->second;
  }
  bool HasHeader(const std::string& lower_name) const { return headers.count(lower_name) > 0; }
};

// One request on a fresh connection to 127.0.0.1:8080 ("Connection: close"), read to the end.
// `extra_headers`: further header lines, each ending in CRLF.
Reply Fetch(std::string_view method, std::string_view target, std::string_view body = "",
            int timeout_seconds = 30, std::string_view extra_headers = "");

// Open connections of application `app` in pg_stat_activity, after waiting up to `wait` for
// closing ones to go (a backend leaves the view a moment after its client hangs up, possibly
// after the reply reached us); -1 when psql fails.
int ConnectionsLeft(const std::string& app,
                    std::chrono::milliseconds wait = std::chrono::seconds(5));

}  // namespace e2e
