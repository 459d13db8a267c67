// The pages' own logic over a fake store: which route runs which query, the status of each
// failure (404 only for an article that is not there), the error reply's form, a rendering
// failure before and after output, and the handle closed on every path.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "internal/server/pages.h"
#include "internal/server/routes.h"
#include "lib/sql/sql.h"
#include "tests/lib/router/recorder.h"

namespace {

using model::DisplayArticle;

// What the fake store was asked, and what it answers.
struct Script {
  base::Error connect;
  base::Error query;
  std::vector<DisplayArticle> articles;
  int opened = 0, closed = 0;
  std::vector<std::string> calls;
};

class FakeStore final : public server::ArticleStore {
 public:
  explicit FakeStore(Script& s) : s_(s) { ++s_.opened; }
  ~FakeStore() override { ++s_.closed; }
  std::pair<std::vector<DisplayArticle>, base::Error> ArticlesForDay(const base::Time& day) override {
    const base::Civil c = base::ToCivil(day);
    s_.calls.push_back("day " + std::to_string(c.year) + "-" + std::to_string(c.month) + "-" + std::to_string(c.day));
    if (s_.query) return {{}, s_.query};
    return {s_.articles, {}};
  }
  std::pair<DisplayArticle, base::Error> ArticleByID(std::int64_t id, const std::string& slug) override {
    s_.calls.push_back("article " + std::to_string(id) + " " + slug);
    if (s_.query) return {DisplayArticle{}, s_.query};
    for (const DisplayArticle& a : s_.articles) {
      if (a.ID == id && a.Slug == slug) return {a, {}};
    }
    return {DisplayArticle{}, base::Error(std::string(sql::kErrNoRows))};
  }

 private:
  Script& s_;
};

server::TemplateSet Templates(const std::string& text) {
  server::TemplateSet ts;
  ts.set = std::make_unique<htmltemplate::Set>("");
  if (base::Error err = ts.set->Parse("pages.html", text)) ts.failure = err;
  return ts;
}

const std::string kPages =
    R"({{define "homeHTML"}}<!DOCTYPE html><h1>{{.title}}</h1>{{range .articles}}<a href="/{{.ID}}/{{.Slug}}">{{.Title}}</a>{{end}}{{end}})"
    R"({{define "articleHTML"}}<!DOCTYPE html><title>{{.title}}</title><h1>{{.article.Title}}</h1>{{.article.Content}}{{end}})";

DisplayArticle Article(std::int64_t id, std::string slug, std::string title) {
  DisplayArticle a;
  a.ID = id;
  a.Slug = std::move(slug);
  a.Title = std::move(title);
  a.Content.text = "x<br>\ny";
  return a;
}

struct Served {
  routertest::Recorder rec;
  Script script;
};

// Runs `path` through the site's route table over pages with the fake store.
std::unique_ptr<Served> Serve(const std::string& path, Script script, const server::TemplateSet& ts) {
  auto out = std::make_unique<Served>();
  out->script = std::move(script);
  Script* s = &out->script;
  const server::Pages pages(
      [s]() -> std::pair<std::unique_ptr<server::ArticleStore>, base::Error> {
        if (s->connect) return {nullptr, s->connect};
        return {std::make_unique<FakeStore>(*s), base::Error()};
      },
      ts, [] { return base::FromCivil(base::Civil{2026, 3, 7, 10, 0, 0, 0}, 3600); });
  const auto routes = server::CreateRoutes(pages);
  http::Request req;
  req.method = "GET";
  req.target = req.raw_path = req.path = path;
  routes->ServeHTTP(out->rec, req);
  return out;
}

TEST(Pages, RoutesRunTheirQueryAndFailuresTheirStatus) {
  const server::TemplateSet ts = Templates(kPages);
  ASSERT_TRUE(ts.failure.Empty()) << ts.failure.Text();
  const std::vector<DisplayArticle> rows = {Article(42, "some-slug", "Naslov <b>"), Article(7, "x", "Sedam")};
  const base::Error down("sql: cannot connect to host");
  const base::Error broken("sql: Scan error on column index 1, name \"title\": converting NULL to string is unsupported");
  struct Case {
    const char* what;
    std::string path;
    base::Error connect, query;
    std::string call;  // the one query run, empty: none
    int status;
    std::string body;  // whole body
  };
  const Case cases[] = {
      {"home lists the day of the clock", "/", {}, {}, "day 2026-3-7", 200,
       "<!DOCTYPE html><h1>Pocetna</h1><a href=\"/42/some-slug\">Naslov &lt;b&gt;</a><a href=\"/7/x\">Sedam</a>"},
      {"article by id and slug", "/0042/some-slug", {}, {}, "article 42 some-slug", 200,
       "<!DOCTYPE html><title>Pocetna</title><h1>Naslov &lt;b&gt;</h1>x<br>\ny"},
      {"id beyond 64 bits", "/99999999999999999999/x", {}, {}, "article -1 x", 404, "sql: no rows in result set\n"},
      {"no such article", "/42/other", {}, {}, "article 42 other", 404, "sql: no rows in result set\n"},
      {"home, connect fails", "/", down, {}, "", 500, "sql: cannot connect to host\n"},
      {"article, connect fails", "/42/some-slug", down, {}, "", 500, "sql: cannot connect to host\n"},
      {"home, query fails", "/", {}, broken, "day 2026-3-7", 500, broken.Text() + "\n"},
      {"article, query fails otherwise than no rows", "/42/some-slug", {}, broken, "article 42 some-slug", 500,
       broken.Text() + "\n"},
      {"home, the query's no-rows text is still a failure of the listing", "/", {},
       base::Error(std::string(sql::kErrNoRows)), "day 2026-3-7", 500, "sql: no rows in result set\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Script script;
    script.connect = c.connect;
    script.query = c.query;
    script.articles = rows;
    auto out = Serve(c.path, std::move(script), ts);
    EXPECT_EQ(out->rec.status(), c.status);
    EXPECT_EQ(out->rec.body(), c.body);
    EXPECT_EQ(out->script.calls, c.call.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.call});
    EXPECT_EQ(out->script.opened, c.connect ? 0 : 1);
    EXPECT_EQ(out->script.closed, out->script.opened) << "the handle is closed on every path";
    if (c.status != 200) {
      EXPECT_EQ(out->rec.headers().Get("Content-Type"), "text/plain; charset=utf-8");
      EXPECT_EQ(out->rec.headers().Get("X-Content-Type-Options"), "nosniff");
    } else {
      EXPECT_FALSE(out->rec.headers().Has("Content-Type")) << "the server sniffs the page's type";
    }
  }
}

TEST(Pages, RenderingFailures) {
  struct Case {
    const char* what;
    std::string templates;
    std::string path;
    int status;
    std::string body;
  };
  const std::string undefinedArticle = R"({{define "homeHTML"}}<p>{{.title}}</p>{{end}})";
  const Case cases[] = {
      {"undefined page, nothing written", undefinedArticle, "/42/some-slug", 500,
       "htmltemplate: \"articleHTML\" is undefined\n"},
      {"the lookup comes first: a missing article stays 404", undefinedArticle, "/43/none", 404,
       "sql: no rows in result set\n"},
      {"failure after output began: 200, the partial page, then the text",
       R"({{define "homeHTML"}}<p>{{.title}}</p>{{.title.Nope}}{{end}})", "/", 200, "<p>Pocetna</p>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const server::TemplateSet ts = Templates(c.templates);
    ASSERT_TRUE(ts.failure.Empty()) << ts.failure.Text();
    Script script;
    script.articles = {Article(42, "some-slug", "T")};
    auto out = Serve(c.path, std::move(script), ts);
    EXPECT_EQ(out->rec.status(), c.status);
    if (c.status == 200) {
      const std::string& body = out->rec.body();
      ASSERT_EQ(body.rfind(c.body, 0), 0u) << body;
      const std::string tail = body.substr(c.body.size());
      EXPECT_NE(tail.find("can't evaluate field Nope"), std::string::npos) << tail;
      EXPECT_EQ(tail.find('\n'), tail.size() - 1) << "the error's text and one line feed";
    } else {
      EXPECT_EQ(out->rec.body(), c.body);
    }
    EXPECT_EQ(out->script.closed, 1);
  }

  // An absent set fails every page with why it is absent.
  server::TemplateSet absent;
  absent.failure = base::Error("templates: web/tpl/bad.html: template: bad.html:1: unexpected EOF");
  auto out = Serve("/", Script{}, absent);
  EXPECT_EQ(out->rec.status(), 500);
  EXPECT_EQ(out->rec.body(), absent.failure.Text() + "\n");
}

TEST(Pages, OnlyANoRowsLookupIsNotFound) {
  EXPECT_EQ(server::QueryFailureStatus(true, base::Error(std::string(sql::kErrNoRows))), 404);
  EXPECT_EQ(server::QueryFailureStatus(true, base::Error("sql: no rows in result set, almost")), 500);
  EXPECT_EQ(server::QueryFailureStatus(false, base::Error(std::string(sql::kErrNoRows))), 500);
}

}  // namespace
