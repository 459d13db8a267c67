// The site end to end: build/web with real template files, a real PostgreSQL database and
// real sockets. Each suite runs its own web process over its own scratch schema.
#include <cstdlib>
#include <memory>
#include <regex>
#include <string>

#include <gtest/gtest.h>

#include "tests/e2e/support.h"

namespace {

using e2e::Fetch;
using e2e::Reply;

// A template mistake that only shows while executing: a field of a text.
#define E2E_EXEC_FAILURE "{{.title.Nope}}"
#define E2E_EXEC_FAILURE_TEXT "can't evaluate field Nope in type"

constexpr char kNoRows[] = "sql: no rows in result set\n";

// Articles of today are put after midnight whatever the hour, so the day's list holds them.
constexpr char kToday[] =
    "greatest(date_trunc('day', now()) + interval '1 second', now() - interval '5 minutes')";

void ExpectErrorReply(const Reply& r, int status, const std::string& body) {
  EXPECT_EQ(r.error, "");
  EXPECT_EQ(r.status, status);
  EXPECT_EQ(r.Header("content-type"), "text/plain; charset=utf-8");
  EXPECT_EQ(r.Header("x-content-type-options"), "nosniff");
  if (!body.empty()) {
    EXPECT_EQ(r.body, body);
  }
}

void ExpectPage(const Reply& r) {
  EXPECT_EQ(r.error, "");
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.Header("content-type"), "text/html; charset=utf-8");
  EXPECT_FALSE(r.HasHeader("x-content-type-options"));
  EXPECT_EQ(r.body.rfind("<!DOCTYPE html>", 0), 0u);
}

std::string AppName(const std::string& suite) {
  return "site_e2e_" + suite + "_" + std::to_string(::getpid());
}

// A web process over a schema, with the prerequisites checked first.
struct Site {
  explicit Site(const std::string& suite, const e2e::Files& files = e2e::SiteTemplates())
      : app(AppName(suite)), schema(app) {
    if (std::string why = e2e::MissingPrerequisite(); !why.empty()) {
      skip = why;
      return;
    }
    if (!schema.ok()) {
      error = "scratch schema not created";
      return;
    }
    web = std::make_unique<e2e::WebProcess>(files, schema.name(), app);
    error = web->error();
  }
  std::string app;
  e2e::ScratchSchema schema;
  std::unique_ptr<e2e::WebProcess> web;
  std::string skip, error;
};

#define SITE_READY(site) /* under CI, where everything is installed, a skip is a failure */ \
  do {                                                                                      \
    if (!(site).skip.empty() && std::getenv("CI")) FAIL() << (site).skip;                   \
    if (!(site).skip.empty()) GTEST_SKIP() << (site).skip;                                  \
    ASSERT_EQ((site).error, "");                                                            \
  } while (0)

// The fixture: today's articles (one with markup in its title, one too short to list), an
// older one, one numbered -1 (what an id beyond 64 bits turns into) and one with a NULL title.
class SitePages : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    site_ = new Site("pages");
    if (!site_->skip.empty() || !site_->error.empty()) return;
    e2e::SqlResult r = site_->schema.Exec(std::string(R"sql(
      insert into articles (id, title, content, slug, original_url, source_id, created_at) values
        (42, 'Četrdeset druga vijest', E'Prvi red.\nDrugi red.\r\nTreći red.', 'some-slug',
         'https://vopa.example/42', 1, )sql") +
                                          kToday + R"sql(),
        (43, '<b>Masno</b> & "navodnici" <img src=x onerror=alert(1)>', 'Sadržaj uz naslov s oznakama.',
         'oznake', 'https://drimaljovac.example/43', 2, )sql" +
                                          kToday + R"sql(),
        (44, 'Prekratko', 'kratko', 'prekratko', 'https://vopa.example/44', 1, )sql" +
                                          kToday + R"sql(),
        (45, 'Starija vijest', 'Ovo je vijest od prije tri dana.', 'starija', 'https://vopa.example/45', 1,
         now() - interval '3 days'),
        (-1, 'Broj minus jedan', 'Pronađena preko predugog broja.', 'minus-jedan', 'https://vopa.example/m1', 2,
         now() - interval '3 days'),
        (46, null, 'Redak bez naslova.', 'bez-naslova', 'https://vopa.example/46', 1, now() - interval '3 days');
    )sql");
    if (!r.ok) site_->error = "fixture rows: " + r.out;
  }
  static void TearDownTestSuite() {
    delete site_;
    site_ = nullptr;
  }
  void SetUp() override { SITE_READY(*site_); }
  void ExpectNoConnectionLeft() { EXPECT_EQ(e2e::ConnectionsLeft(site_->app), 0); }

  static Site* site_;
};
Site* SitePages::site_ = nullptr;

TEST_F(SitePages, HomeListsTodaysArticlesNewestFirstWithLabels) {
  Reply r = Fetch("GET", "/");
  ExpectPage(r);
  ExpectNoConnectionLeft();
  EXPECT_NE(r.body.find("<title>Pocetna · Trelovanik</title>"), std::string::npos);
  const size_t a43 = r.body.find("href=\"/43/oznake\"");
  const size_t a42 = r.body.find("href=\"/42/some-slug\"");
  ASSERT_NE(a43, std::string::npos);
  ASSERT_NE(a42, std::string::npos);
  EXPECT_LT(a43, a42) << "highest id first";
  // Too short, older, or not of today: not listed.
  for (const char* absent : {"/44/", "/45/", "/-1/", "/46/"}) {
    EXPECT_EQ(r.body.find(absent), std::string::npos) << absent;
  }
  // Titles are text, whatever markup they hold.
  EXPECT_EQ(r.body.find("<b>Masno"), std::string::npos);
  EXPECT_EQ(r.body.find("<img"), std::string::npos);
  EXPECT_NE(r.body.find("&lt;b&gt;Masno&lt;/b&gt; &amp;"), std::string::npos);
  EXPECT_NE(r.body.find(">vopa<"), std::string::npos);
  EXPECT_NE(r.body.find(">drimaljovac<"), std::string::npos);
  EXPECT_TRUE(std::regex_search(r.body, std::regex(">Prije [0-9]+ (minuta|sati)\\.<")));
  EXPECT_EQ(r.body.find("Danas još nema vijesti"), std::string::npos);
}

TEST_F(SitePages, ArticlePageByIdAndSlug) {
  struct Case {
    const char* target;
    int status;
    const char* expect;  // a part of the page, or the whole error body
  };
  const Case cases[] = {
      {"/42/some-slug", 200, "Prvi red.<br>\nDrugi red.\r<br>\nTreći red."},
      {"/0042/some-slug", 200, "<h1>Četrdeset druga vijest</h1>"},
      {"/00000000000000000000000042/some-slug", 200, "<h1>Četrdeset druga vijest</h1>"},
      {"/42/other-slug", 404, kNoRows},
      {"/43/some-slug", 404, kNoRows},
      {"/4200/some-slug", 404, kNoRows},
      // Beyond 64 bits the id becomes -1: no such number in general, this fixture's row -1 here.
      {"/99999999999999999999/some-slug", 404, kNoRows},
      {"/99999999999999999999/minus-jedan", 200, "<h1>Broj minus jedan</h1>"},
      {"/9223372036854775808/minus-jedan", 200, "<h1>Broj minus jedan</h1>"},
      {"/9223372036854775807/minus-jedan", 404, kNoRows},
      // No stored slug can be other than UTF-8 without NUL: not found, not the server's refusal.
      {"/42/%ff", 404, kNoRows},
      {"/42/some-slug%00", 404, kNoRows},
      // A row that cannot be read is the database's failure, not a missing article.
      {"/46/bez-naslova", 500,
       "sql: Scan error on column index 1, name \"title\": converting NULL to string is "
       "unsupported\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    Reply r = Fetch("GET", c.target);
    if (c.status == 200) {
      ExpectPage(r);
      EXPECT_NE(r.body.find(c.expect), std::string::npos) << r.body;
    } else {
      ExpectErrorReply(r, c.status, c.expect);
    }
    ExpectNoConnectionLeft();
  }
}

TEST_F(SitePages, ArticlePageShowsItsFieldsAndThePagesTitle) {
  Reply r = Fetch("GET", "/43/oznake");
  ExpectPage(r);
  // The article's own (escaped) title, then the site's name.
  const size_t open = r.body.find("<title>"), close = r.body.find("</title>");
  ASSERT_LT(open, close);
  const std::string title = r.body.substr(open + 7, close - open - 7);
  EXPECT_EQ(title.rfind("&lt;b&gt;Masno&lt;/b&gt; &amp; ", 0), 0u) << title;
  EXPECT_NE(title.find("&lt;img src=x onerror=alert(1)&gt; · Trelovanik"), std::string::npos)
      << title;
  EXPECT_EQ(title.find('"'), std::string::npos) << title;
  EXPECT_EQ(r.body.find("<img"), std::string::npos);
  EXPECT_NE(r.body.find(">drimaljovac<"), std::string::npos);
  EXPECT_NE(r.body.find("href=\"https://drimaljovac.example/43\""), std::string::npos);
  EXPECT_NE(r.body.find("href=\"/\""), std::string::npos);
  EXPECT_TRUE(std::regex_search(r.body, std::regex(">Prije [0-9]+ (minuta|sati)\\.<")));
}

TEST_F(SitePages, MethodMakesNoDifference) {
  Reply get = Fetch("GET", "/");
  Reply post = Fetch("POST", "/", "q=1&page=2");
  ExpectPage(post);
  EXPECT_NE(post.body.find("href=\"/43/oznake\""), std::string::npos);
  EXPECT_NE(get.body.find("href=\"/43/oznake\""), std::string::npos);
  ExpectNoConnectionLeft();

  Reply head = Fetch("HEAD", "/");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");
  EXPECT_EQ(head.Header("content-type"), "text/html; charset=utf-8");
  ExpectNoConnectionLeft();

  Reply head404 = Fetch("HEAD", "/42/other-slug");
  EXPECT_EQ(head404.status, 404);
  EXPECT_EQ(head404.body, "");
  ExpectNoConnectionLeft();

  Reply post_article = Fetch("POST", "/42/some-slug", "x=y");
  ExpectPage(post_article);
  ExpectNoConnectionLeft();
}

TEST(SiteEmptyDay, HomeSaysThereIsNothingYet) {
  Site site("empty");
  SITE_READY(site);
  // Only articles of other days, or too short to list.
  ASSERT_TRUE(
      site.schema
          .Exec(
              "insert into articles (title, content, slug, original_url, source_id, created_at) "
              "values"
              " ('Jučer', 'Vijest od jučer, dovoljno duga.', 'jucer', 'https://vopa.example/j', 1,"
              "  date_trunc('day', now()) - interval '1 hour'),"
              " ('Kratko', '0123456789', 'kratko', 'https://vopa.example/k', 2, " +
              std::string(kToday) + ")")
          .ok);
  Reply r = Fetch("GET", "/");
  ExpectPage(r);
  EXPECT_NE(r.body.find("Danas još nema vijesti"), std::string::npos);
  EXPECT_EQ(r.body.find("<article"), std::string::npos);
  EXPECT_EQ(e2e::ConnectionsLeft(site.app), 0);
}

// A listing sends each article's excerpt, not its text: a 20 MB article costs the home page
// and its day page a few hundred bytes, cut at a character boundary, and its own page stays
// whole.
TEST(SiteHugeArticle, ListingsSendABoundedExcerpt) {
  Site site("huge");
  SITE_READY(site);
  ASSERT_TRUE(site.schema
                  .Exec("insert into articles (id, title, content, slug, original_url, source_id, "
                        "created_at) values (9, 'Golema', repeat('Čćžšđ riječ ', 1750000) || "
                        "E'\nDrugi red.', 'golema', 'https://vopa.example/9', 1, " +
                        std::string(kToday) +
                        "), (8, 'Mala', E'Prvi red male.\nDrugi red male.', 'mala', "
                        "'https://vopa.example/8', 2, " +
                        std::string(kToday) + ")")
                  .ok);
  const std::string today = site.schema.Exec("select to_char(now(), 'YYYY-MM-DD')").out;
  for (const std::string& target : {std::string("/"), "/dan/" + today}) {
    SCOPED_TRACE(target);
    Reply r = Fetch("GET", target);
    ExpectPage(r);
    EXPECT_LT(r.body.size(), 16384u);
    EXPECT_NE(r.body.find("href=\"/9/golema\""), std::string::npos);
    // The first line of each, as text; the huge one cut after a whole character.
    const size_t at = r.body.find("<p class=\"excerpt\">Čćžšđ riječ");
    ASSERT_NE(at, std::string::npos) << r.body;
    const size_t end = r.body.find("</p>", at);
    const std::string excerpt = r.body.substr(at + 19, end - at - 19);
    EXPECT_LE(excerpt.size(), 280u + 3);
    EXPECT_EQ(excerpt.substr(excerpt.size() - 3), "…");
    EXPECT_NE(r.body.find("<p class=\"excerpt\">Prvi red male.</p>"), std::string::npos);
    EXPECT_EQ(r.body.find("Drugi red"), std::string::npos);
  }
  Reply page = Fetch("GET", "/9/golema");
  ExpectPage(page);
  EXPECT_GT(page.body.size(), 20000000u);
  EXPECT_NE(page.body.find("Drugi red."), std::string::npos);
  EXPECT_EQ(e2e::ConnectionsLeft(site.app), 0);
}

// Template sets that fail: the reply tells why, with the status of a server failure.
TEST(SiteTemplateFailures, RenderingFailuresBecomeErrorReplies) {
  const std::string home = "{{define \"homeHTML\"}}<!DOCTYPE html><p>{{.title}}</p>{{end}}";
  struct Case {
    const char* name;
    e2e::Files files;
    const char* target;
    int status;
    std::string body;  // whole body; empty: any text
  };
  const Case cases[] = {
      {"no articleHTML",
       {{"web/tpl/home.html", home}},
       "/7/sedam",
       500,
       "htmltemplate: \"articleHTML\" is undefined\n"},
      // The lookup comes first: a missing article is still just missing.
      {"no articleHTML, no article", {{"web/tpl/home.html", home}}, "/8/osam", 404, kNoRows},
      {"no articleHTML, home",
       {{"web/tpl/home.html", home}},
       "/",
       200,
       "<!DOCTYPE html><p>Pocetna</p>"},
      {"no template files", {{"web/tpl/notes.txt", home}}, "/", 500, ""},
      {"no template files, article", {{"web/tpl/notes.txt", home}}, "/7/sedam", 500, ""},
      {"parse error", {{"web/tpl/home.html", home}, {"web/data/bad.html", "{{if}}"}}, "/", 500, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Site site("tplfail", c.files);
    SITE_READY(site);
    ASSERT_TRUE(site.schema
                    .Exec("insert into articles (id, title, content, slug, original_url, "
                          "source_id, created_at)"
                          " values (7, 'Sedam', 'Sedma vijest, dovoljno duga.', 'sedam', "
                          "'https://vopa.example/7',"
                          " 1, " +
                          std::string(kToday) + ")")
                    .ok);
    Reply r = Fetch("GET", c.target);
    if (c.status == 200) {
      EXPECT_EQ(r.status, 200);
      EXPECT_EQ(r.body, c.body);
    } else {
      ExpectErrorReply(r, c.status, c.body);
      EXPECT_NE(r.body, "\n");
      EXPECT_EQ(r.body.back(), '\n');
    }
    EXPECT_EQ(e2e::ConnectionsLeft(site.app), 0);
  }
}

// A template that fails while executing, after the page began: status 200 and the headers of
// the page stay, the partial page stays, and only the error's text and a line feed follow it.
TEST(SiteTemplateFailures, FailureAfterOutputBeganAppendsTheText) {
  const e2e::Files files = {
      {"web/tpl/pages.html",
       "{{define \"homeHTML\"}}<!DOCTYPE html>\n<p>{{.title}}</p>\n" E2E_EXEC_FAILURE "{{end}}"
       "{{define \"articleHTML\"}}<!DOCTYPE html>\n<h1>{{.article.Title}}</h1>\n" E2E_EXEC_FAILURE
       "{{end}}"}};
  Site site("late", files);
  SITE_READY(site);
  ASSERT_TRUE(
      site.schema
          .Exec(
              "insert into articles (id, title, content, slug, original_url, source_id, created_at)"
              " values (7, 'Sedam', 'Sedma vijest, dovoljno duga.', 'sedam', "
              "'https://vopa.example/7',"
              " 1, " +
              std::string(kToday) + ")")
          .ok);
  for (const auto& [target, partial] :
       {std::pair{"/", "<!DOCTYPE html>\n<p>Pocetna</p>\n"},
        std::pair{"/7/sedam", "<!DOCTYPE html>\n<h1>Sedam</h1>\n"}}) {
    SCOPED_TRACE(target);
    Reply r = Fetch("GET", target);
    EXPECT_EQ(r.error, "");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.Header("content-type"), "text/html; charset=utf-8");
    EXPECT_FALSE(r.HasHeader("x-content-type-options"));
    ASSERT_EQ(r.body.rfind(partial, 0), 0u) << r.body;
    const std::string tail = r.body.substr(std::string(partial).size());
    EXPECT_NE(tail.find(E2E_EXEC_FAILURE_TEXT), std::string::npos) << tail;
    EXPECT_EQ(tail.back(), '\n');
    EXPECT_EQ(tail.find('\n'), tail.size() - 1) << "only the error's text and one line feed";
    EXPECT_EQ(e2e::ConnectionsLeft(site.app), 0);
  }
}

// Run by ctest inside a network namespace of its own where only the loopback interface is up
// and nothing listens on port 5432 (E2E_DB_DOWN=1). The reply says when to ask again: the
// database out of reach, the page will be back (the sidecar shows readers a 503 for it).
TEST(SiteDatabaseDown, BothPagesAnswer500WithTheClientsError) {
  if (std::getenv("E2E_DB_DOWN") == nullptr)
    GTEST_SKIP() << "runs only in the namespace without a database";
  Site site("dbdown");
  SITE_READY(site);
  for (const char* target : {"/", "/42/some-slug"}) {
    SCOPED_TRACE(target);
    Reply r = Fetch("GET", target);
    ExpectErrorReply(r, 500, "");
    EXPECT_EQ(r.body.rfind("sql: cannot connect to host \"", 0), 0u) << r.body;
    EXPECT_EQ(r.body.find('\n'), r.body.size() - 1) << "the error's text and one line feed";
    EXPECT_EQ(r.Header("retry-after"), "2");
  }
}

}  // namespace
