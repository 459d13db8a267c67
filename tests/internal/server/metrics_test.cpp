// The site's metrics without sockets: METRICS_ADDR's forms, and what the decorated route
// table and store count for each way a page ends (database errors by kind, a failed
// rendering, the router's own replies), read back from the listener's /metrics.
#include "internal/server/metrics.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "internal/server/pages.h"
#include "internal/server/templates.h"
#include "lib/htmltemplate/template.h"
#include "lib/sql/sql.h"
#include "tests/support/recorder.h"

namespace {

// Each accepted form must split into host and port, and each refused form must give an
// invalid-argument error that names METRICS_ADDR. An empty expected host marks a refusal, and the
// expected port is then not compared.
TEST(MetricsAddress, Forms) {
  struct Case {
    std::string text;
    std::string host;  // empty: an error
    std::uint16_t port;
  };
  // The accepted ports include both ends of the range, 1 and 65535, while 0 and 65536 just outside
  // it are refused. Brackets are dropped from an IPv6 host, so "[::1]:9100" gives "::1"; without
  // them "::1:9100" is refused. "000009100" is refused although its digits amount to 9100.
  const std::vector<Case> cases = {
      {"127.0.0.1:9100", "127.0.0.1", 9100},
      {"[::1]:9100", "::1", 9100},
      {"0.0.0.0:1", "0.0.0.0", 1},
      {"localhost:65535", "localhost", 65535},
      {"127.0.0.1", "", 0},
      {"127.0.0.1:", "", 0},
      {":9100", "", 0},
      {"::1:9100", "", 0},
      {"127.0.0.1:0", "", 0},
      {"127.0.0.1:65536", "", 0},
      {"127.0.0.1:91x0", "", 0},
      {"127.0.0.1:-1", "", 0},
      {"127.0.0.1:000009100", "", 0},
  };
  for (const Case& c : cases) {
    auto [addr, err] = server::ParseListenAddress(c.text);
    if (c.host.empty()) {
      EXPECT_TRUE(err.Is(base::ErrorKind::kInvalidArgument)) << c.text;
      EXPECT_NE(err.Text().find("METRICS_ADDR"), std::string::npos) << err.Text();
    } else {
      EXPECT_FALSE(err) << c.text << ": " << err.Text();
      EXPECT_EQ(addr.host, c.host) << c.text;
      EXPECT_EQ(addr.port, c.port) << c.text;
    }
  }
}

// A store whose handle and queries fail as told.
struct Script {
  // When set, the factory lambda returns this instead of a store, so no query runs for that
  // request.
  base::Error connect;
  // Handed back by the FakeStore methods. Left empty, they succeed with empty values, except
  // ArticleByID, which then reports that no row was found.
  base::Error query;
};

class FakeStore final : public server::ArticleStore {
 public:
  explicit FakeStore(const Script& s) : s_(s) {}
  base::Result<std::vector<model::DisplayArticle>> ArticlesForDay(const base::Time&) override {
    return {{}, s_.query};
  }
  base::Result<model::DisplayArticle> ArticleByID(std::int64_t, const std::string&) override {
    if (s_.query) return {{}, s_.query};
    // A lookup by id has no empty result to return, so even an unscripted store answers with the
    // not-found error that the test expects to become a 404.
    return {{}, base::NotFoundError(std::string(sql::kErrNoRows))};
  }
  base::Result<std::vector<model::DisplayArticle>> LatestArticles(std::int64_t) override {
    return {{}, s_.query};
  }
  base::Result<std::vector<model::ArticleLink>> NewsSince(const base::Time&,
                                                          std::int64_t) override {
    return {{}, s_.query};
  }
  base::Result<model::DayNeighbours> Neighbours(const base::Time&) override {
    if (s_.query) return {{}, s_.query};
    return {{}, {}};
  }
  base::Result<std::vector<model::ArticleLink>> ArticleLinksSince(const base::Time&,
                                                                  std::int64_t) override {
    return {{}, s_.query};
  }

 private:
  // A reference, not a copy: the test changes its Script between requests and the store reads the
  // current errors. The Script must outlive every store built on it.
  const Script& s_;
};

// Reads the metrics through the listener's own handler and returns them keyed by the full series
// text, labels included, so a lookup must spell the labels in the order they are printed.
std::map<std::string, double> Scrape(server::SiteMetrics& m) {
  http::Handler listener = m.ListenerHandler();
  testsupport::Recorder w;
  http::Request req;
  req.method = "GET";
  req.target = req.path = req.raw_path = "/metrics";
  listener(w, req);
  EXPECT_EQ(w.status(), 200);
  std::map<std::string, double> out;
  std::size_t pos = 0;
  const std::string& body = w.body();
  while (pos < body.size()) {
    std::size_t end = body.find('\n', pos);
    // A last line without a newline still counts as a line.
    if (end == std::string::npos) end = body.size();
    const std::string line = body.substr(pos, end - pos);
    pos = end + 1;
    if (line.empty() || line[0] == '#') continue;
    // Split at the last space, because a label value may hold one: in kind="not found" the first
    // space would cut the name in two.
    const std::size_t space = line.rfind(' ');
    out[line.substr(0, space)] = std::stod(line.substr(space + 1));
  }
  return out;
}

TEST(SiteMetrics, CountsEachWayAPageEnds) {
  Script script;
  server::SiteMetrics m(0);
  server::TemplateSet broken;  // no set: every rendering fails with this
  broken.failure = base::TemplateError("htmltemplate: pages.html:1: broken");
  // The lambda captures script by reference, so each store it opens follows the errors set just
  // before the request.
  server::Pages pages(m.Store([&script]() -> base::Result<std::unique_ptr<server::ArticleStore>> {
    if (script.connect) return {nullptr, script.connect};
    return {std::make_unique<FakeStore>(script), base::Error()};
  }),
                      broken);
  // The route table is built with the metrics' decorator and then wrapped by SiteHandler, so
  // requests pass through both layers, as the "unmatched" count below needs.
  const auto routes = server::CreateRoutes(pages, m.Routes());
  http::Handler site = m.SiteHandler(*routes);
  auto get = [&](const std::string& path) {
    testsupport::Recorder w;
    http::Request req;
    req.method = "GET";
    req.target = req.path = req.raw_path = path;
    site(w, req);
    return w.status();
  };

  // From here the order matters: each request runs under the errors left by the assignments above
  // it, and the totals below add up over the whole sequence.
  script.connect = base::ConnectionError("sql: cannot connect");
  EXPECT_EQ(get("/"), 500);
  script.connect = {};
  script.query = base::ServerError("57P01", "FATAL: terminating connection");
  EXPECT_EQ(get("/"), 500);
  EXPECT_EQ(get("/feed.atom"), 500);
  script.query = base::TimeoutError("sql: timeout expired while logging in");
  EXPECT_EQ(get("/sitemap.xml"), 500);
  // With no error scripted, the article lookup reports no row and the front page gets an empty
  // day, which takes it as far as the rendering.
  script.query = {};
  EXPECT_EQ(get("/7/slug"), 404);  // no such article
  EXPECT_EQ(get("/"), 500);        // the data came, the rendering failed
  EXPECT_EQ(get("/robots.txt"), 200);
  EXPECT_EQ(get("/no/such/page"), 404);

  std::map<std::string, double> s = Scrape(m);
  EXPECT_EQ(s[R"(trelovanik_errors_total{kind="connection",source="database"})"], 1);
  EXPECT_EQ(s[R"(trelovanik_errors_total{kind="server",source="database"})"], 2);
  EXPECT_EQ(s[R"(trelovanik_errors_total{kind="timeout",source="database"})"], 1);
  // The missing article counts as a database error of its own kind, though the visitor gets a 404
  // and not a 500.
  EXPECT_EQ(s[R"(trelovanik_errors_total{kind="not found",source="database"})"], 1);
  EXPECT_EQ(s[R"(trelovanik_errors_total{kind="template",source="render"})"], 1);
  // Three failures of the front page share this series: no connection, the server error and the
  // broken template.
  EXPECT_EQ(s[R"(trelovanik_http_requests_total{route="/",status="500"})"], 3);
  EXPECT_EQ(s[R"(trelovanik_http_requests_total{route="/{id:[0-9]+}/{slug}",status="404"})"], 1);
  EXPECT_EQ(s[R"(trelovanik_http_requests_total{route="/robots.txt",status="200"})"], 1);
  EXPECT_EQ(s[R"(trelovanik_http_requests_total{route="unmatched",status="404"})"], 1);
  // Queries timed: every one that ran (not the one whose handle failed to open).
  EXPECT_EQ(s[R"(trelovanik_db_query_duration_seconds_count{query="articles_for_day"})"], 2);
  EXPECT_EQ(s[R"(trelovanik_db_query_duration_seconds_count{query="latest_articles"})"], 1);
  EXPECT_EQ(s[R"(trelovanik_db_query_duration_seconds_count{query="article_links_since"})"], 1);
  EXPECT_EQ(s[R"(trelovanik_db_query_duration_seconds_count{query="article_by_id"})"], 1);
  // Rendering timed once: the one page whose data came.
  EXPECT_EQ(s[R"(trelovanik_http_render_duration_seconds_count{route="/"})"], 1);
  // Back to zero after the failed pages too, so an error path also ends its handler's count.
  EXPECT_EQ(s["trelovanik_http_handlers_in_flight"], 0);
}

TEST(SiteMetrics, ListenerServesOnlyItsPaths) {
  server::SiteMetrics m(0);
  http::Handler listener = m.ListenerHandler();
  {
    // The balancer's check answers without a database (none is reachable here).
    testsupport::Recorder w;
    http::Request req;
    req.method = "GET";
    req.target = req.path = req.raw_path = "/livez";
    listener(w, req);
    EXPECT_EQ(w.status(), 200);
    EXPECT_EQ(w.body(), "ok\n");
  }
  std::map<std::string, double> s = Scrape(m);
  int build_info = 0;
  for (const auto& [name, value] : s) {
    // Matched by prefix, since the labels that follow include a commit that differs between
    // builds; only its presence is checked.
    if (name.rfind("trelovanik_web_build_info{", 0) == 0) {
      ++build_info;
      EXPECT_EQ(value, 1) << name;
      EXPECT_NE(name.find(R"(version="1.0.0")"), std::string::npos) << name;
      EXPECT_NE(name.find(R"(commit=")"), std::string::npos) << name;
    }
  }
  EXPECT_EQ(build_info, 1);
  for (const char* name : {"process_start_time_seconds", "process_resident_memory_bytes",
                           "process_cpu_seconds_total", "process_open_fds"}) {
    // Checked before the value is read, because operator[] would insert a missing name as 0.
    // ASSERT stops the test there.
    ASSERT_EQ(s.count(name), 1u) << name;
    // A process that has run for less than a clock tick has spent 0 s of CPU.
    if (std::string_view(name) != "process_cpu_seconds_total") {
      EXPECT_GT(s[name], 0) << name;
    }
  }
  // Paths are matched exactly: a trailing slash on /metrics or /livez is enough for a 404, and the
  // site's own front page is not served here.
  for (const std::string path : {"/", "/metrics/", "/healthz/x", "/livez/", "/favicon.ico"}) {
    testsupport::Recorder w;
    http::Request req;
    req.method = "GET";
    req.target = req.path = req.raw_path = path;
    listener(w, req);
    EXPECT_EQ(w.status(), 404) << path;
  }
}

}  // namespace
