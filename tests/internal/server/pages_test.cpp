// The pages' own logic over a fake store: which route runs which query, the status of each
// failure (404 only for an article that is not there), the error reply's form, a rendering
// failure before and after output, and the handle closed on every path.
#include <gtest/gtest.h>

#include <memory>
#include <new>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "internal/server/cards.h"
#include "internal/server/conditional.h"
#include "internal/server/pages.h"
#include "internal/server/preview.h"
#include "internal/server/routes.h"
#include "lib/sql/sql.h"
#include "tests/support/recorder.h"

namespace {

using model::DisplayArticle;

// What the fake store was asked, and what it answers.
struct Script {
  // When set, the connection itself fails with this error and no store is made, so opened stays 0.
  base::Error connect;
  // When set, every query of the store returns this error, after the call has been recorded.
  base::Error query;
  // The listings return these whatever day, window or limit is asked, so a test checks those
  // arguments through calls, not through the rows.
  std::vector<DisplayArticle> articles;
  model::DayNeighbours around;
  int opened = 0, closed = 0;
  // One line for each query in the order run, with its arguments, so that a test can compare both
  // the sequence and the values.
  std::vector<std::string> calls;
  const testsupport::Recorder* rec = nullptr;  // when set: was its reply ended at the close?
  bool ended_at_close = false;
  bool throws = false;  // the article lookup fails unexpectedly (std::bad_alloc)
};

// Each store writes into the test's Script rather than into itself, because the handle is
// destroyed before the test looks at the results. The counters and calls can therefore still be
// read afterwards.
class FakeStore final : public server::ArticleStore {
 public:
  explicit FakeStore(Script& s) : s_(s) { ++s_.opened; }
  ~FakeStore() override {
    ++s_.closed;
    // The order of the two events can only be seen at this moment: whether the reply had already
    // ended when the handle went away.
    if (s_.rec != nullptr) s_.ended_at_close = s_.rec->ended();
  }
  base::Result<std::vector<DisplayArticle>> ArticlesForDay(const base::Time& day) override {
    const base::Civil c = base::ToCivil(day);
    // Recorded before the error check, so a failed query still appears in calls. The numbers are
    // not padded: 7 March 2026 gives "day 2026-3-7".
    s_.calls.push_back("day " + std::to_string(c.year) + "-" + std::to_string(c.month) + "-" +
                       std::to_string(c.day));
    if (s_.query) return {{}, s_.query};
    return {s_.articles, {}};
  }
  base::Result<DisplayArticle> ArticleByID(std::int64_t id, const std::string& slug) override {
    s_.calls.push_back("article " + std::to_string(id) + " " + slug);
    // Thrown after the call is recorded and ahead of the ordinary error, so it leaves the store as
    // an exception and not as a Result.
    if (s_.throws) throw std::bad_alloc();
    if (s_.query) return {DisplayArticle{}, s_.query};
    // Both the ID and the slug must match: with 42 and "some-slug" stored, asking for 42 and
    // "other" falls through to the no-rows error.
    for (const DisplayArticle& a : s_.articles) {
      if (a.ID == id && a.Slug == slug) return {a, {}};
    }
    // The kind of this error matters as well as its text: a plain error with similar words is
    // answered with 500, not 404.
    return {DisplayArticle{}, base::NotFoundError(std::string(sql::kErrNoRows))};
  }
  base::Result<std::vector<DisplayArticle>> LatestArticles(std::int64_t limit) override {
    s_.calls.push_back("latest " + std::to_string(limit));
    if (s_.query) return {{}, s_.query};
    return {s_.articles, {}};
  }
  base::Result<std::vector<model::ArticleLink>> NewsSince(const base::Time& since,
                                                          std::int64_t limit) override {
    // The whole instant with its offset is recorded, unlike the other calls' bare dates, because
    // the news window opens at a time of day and not at midnight.
    s_.calls.push_back("news " + base::FormatRFC3339(since) + " " + std::to_string(limit));
    if (s_.query) return {{}, s_.query};
    std::vector<model::ArticleLink> links;
    for (const DisplayArticle& a : s_.articles)
      links.push_back({a.ID, a.Slug, a.CreatedAt, a.Title});
    return {links, {}};
  }
  base::Result<model::DayNeighbours> Neighbours(const base::Time& day) override {
    const base::Civil c = base::ToCivil(day);
    s_.calls.push_back("around " + std::to_string(c.year) + "-" + std::to_string(c.month) + "-" +
                       std::to_string(c.day));
    if (s_.query) return {{}, s_.query};
    // The neighbours are scripted and not worked out from the articles, so a case can combine an
    // empty day with stored days on either side.
    return {s_.around, {}};
  }
  base::Result<std::vector<model::ArticleLink>> ArticleLinksSince(const base::Time& since,
                                                                  std::int64_t limit) override {
    const base::Civil c = base::ToCivil(since);
    s_.calls.push_back("links " + std::to_string(c.year) + "-" + std::to_string(c.month) + "-" +
                       std::to_string(c.day) + " " + std::to_string(limit));
    if (s_.query) return {{}, s_.query};
    std::vector<model::ArticleLink> links;
    // The title is left empty here, while NewsSince fills it: a sitemap entry is checked by
    // address and date alone.
    for (const DisplayArticle& a : s_.articles) links.push_back({a.ID, a.Slug, a.CreatedAt, ""});
    return {links, {}};
  }

 private:
  Script& s_;
};

// A parse error is kept in the returned set instead of failing here, so each caller that needs
// working templates asserts that failure is empty before serving.
server::TemplateSet Templates(const std::string& text) {
  server::TemplateSet ts;
  ts.set = std::make_unique<htmltemplate::Set>("");
  if (base::Error err = ts.set->Parse("pages.html", text)) ts.failure = err;
  return ts;
}

// The title goes through the template's escaping while the content is written as markup: a title
// "Naslov <b>" comes out as "Naslov &lt;b&gt;", but the content's <br> stays a tag.
const std::string kPages =
    R"({{define "homeHTML"}}<!DOCTYPE html><h1>{{.title}}</h1>{{range .articles}}<a href="/{{.ID}}/{{.Slug}}">{{.Title}}</a>{{end}}{{end}})"
    R"({{define "articleHTML"}}<!DOCTYPE html><title>{{.title}}</title><h1>{{.article.Title}}</h1>{{.article.Content}}{{end}})";

DisplayArticle Article(std::int64_t id, std::string slug, std::string title) {
  DisplayArticle a;
  a.ID = id;
  a.Slug = std::move(slug);
  a.Title = std::move(title);
  // A tag and a line feed in the content show whether it reaches the page unchanged.
  a.Content.text = "x<br>\ny";
  return a;
}

// The reply and the script live in one object because the script points at the recorder, and the
// store's destructor reads through that pointer.
struct Served {
  testsupport::Recorder rec;
  Script script;
};

// Runs `path` through the site's route table over pages with the fake store, on 7 March 2026
// at 10:00 (+01:00).
std::unique_ptr<Served> Serve(const std::string& path, Script script, const server::TemplateSet& ts,
                              const std::string& method = "GET",
                              const std::string& if_none_match = "") {
  // Made on the heap so that the addresses taken below stay valid when the result is handed to the
  // caller.
  auto out = std::make_unique<Served>();
  out->script = std::move(script);
  Script* s = &out->script;
  // Set after the script has been moved in, since the move would overwrite the pointer. A test's
  // own script therefore need not set it.
  s->rec = &out->rec;
  // The clock a named lambda: clang-format 14 and 19 lay the call out alike.
  const auto now = [] { return base::FromCivil(base::Civil{2026, 3, 7, 10, 0, 0, 0}, 3600); };
  const server::Pages pages(
      [s]() -> base::Result<std::unique_ptr<server::ArticleStore>> {
        // A failed connection gives a null store together with the error, and the page must answer
        // without touching the store.
        if (s->connect) return {nullptr, s->connect};
        return {std::make_unique<FakeStore>(*s), base::Error()};
      },
      ts, now);
  // The pages and their routes last only for this one request, so nothing is carried over from one
  // call of Serve to the next.
  const auto routes = server::CreateRoutes(pages);
  http::Request req;
  req.method = method;
  // The path is used as given, with no decoding, in all three fields. A test writes it in its
  // decoded form, such as "/42/a b?".
  req.target = req.raw_path = req.path = path;
  // An empty argument means no header at all, not a header with an empty value.
  if (!if_none_match.empty()) req.header.Set("If-None-Match", if_none_match);
  routes->ServeHTTP(out->rec, req);
  return out;
}

// A page whose handler fails unexpectedly (out of memory) must not end its reply on the way
// out: the server then closes the connection without completing it, and the client cannot take
// the cut page for a whole one. The handle is still closed.
TEST(Pages, AnUnexpectedFailureLeavesTheReplyUnended) {
  const server::TemplateSet ts = Templates(kPages);
  ASSERT_TRUE(ts.failure.Empty()) << ts.failure.Text();
  Script script;
  script.throws = true;
  // Serve is not used here: the exception would unwind through it and destroy the recorder and
  // script before they could be examined.
  Served out;
  out.script = std::move(script);
  out.script.rec = &out.rec;
  Script* s = &out.script;
  // The clock a named lambda: clang-format 14 and 19 lay the call out alike.
  const auto now = [] { return base::FromCivil(base::Civil{2026, 3, 7, 10, 0, 0, 0}, 3600); };
  const server::Pages pages(
      [s]() -> base::Result<std::unique_ptr<server::ArticleStore>> {
        return {std::make_unique<FakeStore>(*s), base::Error()};
      },
      ts, now);
  const auto routes = server::CreateRoutes(pages);
  http::Request req;
  req.method = "GET";
  req.target = req.raw_path = req.path = "/42/some-slug";
  // The exception has to pass through both the page and the route table to the caller, as the
  // server would meet it.
  EXPECT_THROW(routes->ServeHTTP(out.rec, req), std::bad_alloc);
  EXPECT_FALSE(out.rec.ended());
  // The flag is false by default, so it proves something only together with the count below: the
  // store's destructor did run, and found the reply still open.
  EXPECT_FALSE(out.script.ended_at_close);
  EXPECT_EQ(out.script.closed, 1);
}

TEST(Pages, RoutesRunTheirQueryAndFailuresTheirStatus) {
  const server::TemplateSet ts = Templates(kPages);
  ASSERT_TRUE(ts.failure.Empty()) << ts.failure.Text();
  const std::vector<DisplayArticle> rows = {Article(42, "some-slug", "Naslov <b>"),
                                            Article(7, "x", "Sedam")};
  // A plain error without a kind. Although its text speaks of connecting, the cases below expect
  // no Retry-After for it, because the text is not what decides.
  const base::Error down("sql: cannot connect to host");
  const base::Error broken(
      "sql: Scan error on column index 1, name \"title\": converting NULL to string is "
      "unsupported");
  // One request with its scripted failure and everything expected of the reply. At most one of
  // connect and query is set in each case, so the failing step is known.
  struct Case {
    const char* what;
    std::string path;
    base::Error connect, query;
    std::vector<std::string> calls;  // the queries run
    int status;
    std::string body;  // whole body
    bool retry;        // a Retry-After: the database out of reach, the page will be back
  };
  // Home runs two queries, the day's listing and then its neighbours. When the listing fails the
  // second is not run, which is why those cases expect a single call. Every database failure gets
  // 500 with its own text and a line feed, except the article lookup that finds no row, which gets
  // 404.
  const Case cases[] = {
      {"home lists the day of the clock",
       "/",
       {},
       {},
       {"day 2026-3-7", "around 2026-3-7"},
       200,
       "<!DOCTYPE html><h1>Pocetna</h1><a href=\"/42/some-slug\">Naslov &lt;b&gt;</a><a "
       "href=\"/7/x\">Sedam</a>",
       false},
      {"article by id and slug",
       "/0042/some-slug",
       {},
       {},
       {"article 42 some-slug"},
       200,
       "<!DOCTYPE html><title>Pocetna</title><h1>Naslov &lt;b&gt;</h1>x<br>\ny",
       false},
      {"id beyond 64 bits",
       "/99999999999999999999/x",
       {},
       {},
       {"article -1 x"},
       404,
       "sql: no rows in result set\n",
       false},
      {"no such article",
       "/42/other",
       {},
       {},
       {"article 42 other"},
       404,
       "sql: no rows in result set\n",
       false},
      {"home, connect fails", "/", down, {}, {}, 500, "sql: cannot connect to host\n", false},
      {"article, connect fails",
       "/42/some-slug",
       down,
       {},
       {},
       500,
       "sql: cannot connect to host\n",
       false},
      {"home, query fails", "/", {}, broken, {"day 2026-3-7"}, 500, broken.Text() + "\n", false},
      // A database out of reach or going away keeps the page's status and its text, and
      // says when to ask again (the sidecar shows readers a 503 for it); any other database
      // failure carries no Retry-After.
      {"home, no connection to the pooler",
       "/",
       base::ConnectionError("sql: connection refused"),
       {},
       {},
       500,
       "sql: connection refused\n",
       true},
      {"article, login past its deadline",
       "/42/some-slug",
       base::TimeoutError("sql: timeout expired while logging in"),
       {},
       {},
       500,
       "sql: timeout expired while logging in\n",
       true},
      {"home, the pooler gave up waiting for a server",
       "/",
       {},
       base::ServerError("08P01", "ERROR: query_wait_timeout"),
       {"day 2026-3-7"},
       500,
       "ERROR: query_wait_timeout\n",
       true},
      {"article, the database shutting down",
       "/42/some-slug",
       {},
       base::ServerError("57P01", "FATAL: terminating connection due to administrator command"),
       {"article 42 some-slug"},
       500,
       "FATAL: terminating connection due to administrator command\n",
       true},
      {"home, the database still starting",
       "/",
       {},
       base::ServerError("57P03", "FATAL: the database system is starting up"),
       {"day 2026-3-7"},
       500,
       "FATAL: the database system is starting up\n",
       true},
      {"home, a refusal is no outage",
       "/",
       {},
       base::ServerError("42501", "ERROR: permission denied for table articles"),
       {"day 2026-3-7"},
       500,
       "ERROR: permission denied for table articles\n",
       false},
      {"article, query fails otherwise than no rows",
       "/42/some-slug",
       {},
       broken,
       {"article 42 some-slug"},
       500,
       broken.Text() + "\n",
       false},
      {"home, the query's no-rows text is still a failure of the listing",
       "/",
       {},
       base::NotFoundError(std::string(sql::kErrNoRows)),
       {"day 2026-3-7"},
       500,
       "sql: no rows in result set\n",
       false},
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
    EXPECT_EQ(out->script.calls, c.calls);
    // An error converts to true when it is set, so a failed connection expects no store and all
    // other cases exactly one.
    EXPECT_EQ(out->script.opened, c.connect ? 0 : 1);
    EXPECT_EQ(out->script.closed, out->script.opened) << "the handle is closed on every path";
    // Without a store no destructor ran and the flag kept its default, so it is checked only when
    // one was opened.
    if (out->script.opened == 1) {
      EXPECT_TRUE(out->script.ended_at_close)
          << "the reply ends before the handle closes, its last bytes sent with the rest";
    }
    if (c.status != 200) {
      // The error's text may hold anything, markup included, so its type is stated and the browser
      // is told not to guess another.
      EXPECT_EQ(out->rec.headers().Get("Content-Type"), "text/plain; charset=utf-8");
      EXPECT_EQ(out->rec.headers().Get("X-Content-Type-Options"), "nosniff");
    } else {
      EXPECT_FALSE(out->rec.headers().Has("Content-Type")) << "the server sniffs the page's type";
    }
    EXPECT_EQ(out->rec.headers().Get("Retry-After"), c.retry ? "2" : "");
    // Get gives an empty string for an absent header too, so Has is needed to tell a missing
    // Retry-After from an empty one.
    EXPECT_EQ(out->rec.headers().Has("Retry-After"), c.retry);
  }
}

// What a reader receives depends on how far rendering got. Before any output the status can still
// become 500; once bytes are out the 200 stands, and the error's text can only follow the partial
// page.
TEST(Pages, RenderingFailures) {
  struct Case {
    const char* what;
    std::string templates;
    std::string path;
    int status;
    std::string body;
  };
  // Only the home page is defined, so rendering an article fails at once, before a byte is
  // written.
  const std::string undefined_article = R"({{define "homeHTML"}}<p>{{.title}}</p>{{end}})";
  const Case cases[] = {
      {"undefined page, nothing written", undefined_article, "/42/some-slug", 500,
       "htmltemplate: \"articleHTML\" is undefined\n"},
      {"the lookup comes first: a missing article stays 404", undefined_article, "/43/none", 404,
       "sql: no rows in result set\n"},
      {"failure after output began: 200, the partial page, then the text",
       R"({{define "homeHTML"}}<p>{{.title}}</p>{{.title.Nope}}{{end}})", "/", 200,
       "<p>Pocetna</p>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const server::TemplateSet ts = Templates(c.templates);
    ASSERT_TRUE(ts.failure.Empty()) << ts.failure.Text();
    Script script;
    script.articles = {Article(42, "some-slug", "T")};
    auto out = Serve(c.path, std::move(script), ts);
    EXPECT_EQ(out->rec.status(), c.status);
    // Status 200 marks the case that failed midway, where body holds only the beginning of the
    // reply. The other cases compare the whole of it.
    if (c.status == 200) {
      const std::string& body = out->rec.body();
      // True only when the reply begins with the expected part. It is an assertion that stops the
      // test because the next line cuts the reply at that length.
      ASSERT_EQ(body.rfind(c.body, 0), 0u) << body;
      const std::string tail = body.substr(c.body.size());
      EXPECT_NE(tail.find("can't evaluate field Nope"), std::string::npos) << tail;
      // The first line feed being the last character means there is exactly one. An empty tail
      // would also pass, as both sides would then be the largest size_t, so the check above it is
      // needed.
      EXPECT_EQ(tail.find('\n'), tail.size() - 1) << "the error's text and one line feed";
    } else {
      EXPECT_EQ(out->rec.body(), c.body);
    }
    EXPECT_EQ(out->script.closed, 1);
  }

  // An absent set fails every page with why it is absent.
  server::TemplateSet absent;
  // The set itself stays null here and only the failure is filled in, so the page has to look at
  // the failure before it renders.
  absent.failure = base::Error("templates: web/tpl/bad.html: template: bad.html:1: unexpected EOF");
  auto out = Serve("/", Script{}, absent);
  EXPECT_EQ(out->rec.status(), 500);
  EXPECT_EQ(out->rec.body(), absent.failure.Text() + "\n");
}

// An article with a creation time in a given offset and a title made from its ID: 42 gives "T42".
DisplayArticle Stored(std::int64_t id, std::string slug, const base::Civil& at,
                      std::int32_t offset) {
  DisplayArticle a = Article(id, std::move(slug), "T" + std::to_string(id));
  a.CreatedAt = base::FromCivil(at, offset);
  return a;
}

TEST(Pages, DayPagesAndTheirLinks) {
  // Every field a day page hands over is printed between bars, so that an empty one shows as a
  // gap. On the home page .day and .dayLabel are empty, hence the three bars after its title.
  const server::TemplateSet ts = Templates(
      R"({{define "homeHTML"}}<!DOCTYPE html>{{.title}}|{{.day}}|{{.dayLabel}}|prev={{.prevDay}} {{.prevDayLabel}})"
      R"(|next={{.nextDay}} {{.nextDayLabel}}|{{range .articles}}{{.ID}} {{else}}none{{end}}{{end}})");
  ASSERT_TRUE(ts.failure.Empty()) << ts.failure.Text();
  // The nearest stored days around the asked one, in the offset the store read them in: a
  // neighbour's day is its own calendar day there (00:30 at +01:00 is still that day).
  const auto at = [](int month, int day, int hour) {
    // The minute is fixed at 30, so at(3, 5, 0) is 00:30 on 5 March at +01:00. In UTC that is
    // still 4 March, and a link worked out in UTC would name the wrong day.
    return std::optional<base::Time>(
        base::FromCivil(base::Civil{2026, month, day, hour, 30, 0, 0}, 3600));
  };
  struct Case {
    const char* path;
    // The day before comes first and the day after second; an empty one means nothing is stored on
    // that side.
    model::DayNeighbours around;
    bool empty;                      // the day has no articles
    std::vector<std::string> calls;  // empty: no store opened
    int status;
    std::string body;
    std::string cache;  // Cache-Control; empty: none, and no ETag (the page may still change)
  };
  // Counted from the clock's 7 March: home and today carry no Cache-Control, yesterday may be kept
  // for 300 seconds, and the older days for 86400, a full day.
  const Case cases[] = {
      {"/",
       {at(3, 5, 0), {}},
       false,
       {"day 2026-3-7", "around 2026-3-7"},
       200,
       "<!DOCTYPE html>Pocetna|||prev=2026-03-05 05.03.2026.|next= |42 7 ",
       ""},
      {"/dan/2026-03-07",
       {at(3, 4, 23), {}},
       false,
       {"day 2026-3-7", "around 2026-3-7"},
       200,
       "<!DOCTYPE html>Vijesti 07.03.2026.|2026-03-07|07.03.2026.|prev=2026-03-04 "
       "04.03.2026.|next= |42 7 ",
       ""},
      // Today exists whatever is stored.
      {"/dan/2026-03-07",
       {},
       true,
       {"day 2026-3-7", "around 2026-3-7"},
       200,
       "<!DOCTYPE html>Vijesti 07.03.2026.|2026-03-07|07.03.2026.|prev= |next= |none",
       ""},
      {"/dan/2026-03-06",
       {at(3, 4, 10), at(3, 7, 0)},
       false,
       {"day 2026-3-6", "around 2026-3-6"},
       200,
       "<!DOCTYPE html>Vijesti 06.03.2026.|2026-03-06|06.03.2026.|prev=2026-03-04 04.03.2026."
       "|next=2026-03-07 07.03.2026.|42 7 ",
       "public, max-age=300"},
      // An article dated after today is no reason to link past today.
      {"/dan/2026-02-28",
       {at(2, 20, 10), at(3, 9, 10)},
       false,
       {"day 2026-2-28", "around 2026-2-28"},
       200,
       "<!DOCTYPE html>Vijesti 28.02.2026.|2026-02-28|28.02.2026.|prev=2026-02-20 20.02.2026."
       "|next= |42 7 ",
       "public, max-age=86400"},
      // An empty day between stored days is a page linking to both.
      {"/dan/2026-03-05",
       {at(3, 4, 10), at(3, 6, 10)},
       true,
       {"day 2026-3-5", "around 2026-3-5"},
       200,
       "<!DOCTYPE html>Vijesti 05.03.2026.|2026-03-05|05.03.2026.|prev=2026-03-04 04.03.2026."
       "|next=2026-03-06 06.03.2026.|none",
       "public, max-age=86400"},
      // Before the oldest stored article: nothing was or will be there.
      {"/dan/2020-01-01",
       {{}, at(3, 6, 10)},
       true,
       {"day 2020-1-1", "around 2020-1-1"},
       404,
       "404 page not found\n",
       ""},
      {"/dan/0001-01-01",
       {{}, at(3, 6, 10)},
       true,
       {"day 1-1-1", "around 1-1-1"},
       404,
       "404 page not found\n",
       ""},
      // The oldest day itself has no earlier one.
      {"/dan/0001-01-01",
       {{}, at(3, 6, 10)},
       false,
       {"day 1-1-1", "around 1-1-1"},
       200,
       "<!DOCTYPE html>Vijesti 01.01.0001.|0001-01-01|01.01.0001.|prev= |next=2026-03-06 "
       "06.03.2026.|42 7 ",
       "public, max-age=86400"},
      // A day after today does not exist yet: no store is opened for it.
      {"/dan/2026-03-08", {}, false, {}, 404, "404 page not found\n", ""},
      {"/dan/9999-12-31", {}, false, {}, 404, "404 page not found\n", ""},
      {"/dan/2026-02-30", {}, false, {}, 404, "404 page not found\n", ""},
      {"/dan/2026-13-01", {}, false, {}, 404, "404 page not found\n", ""},
      {"/dan/0000-12-31", {}, false, {}, 404, "404 page not found\n", ""},
      {"/dan/2026-3-07", {}, false, {}, 404, "404 page not found\n", ""},  // the router's own
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    Script script;
    if (!c.empty) script.articles = {Article(42, "a", "A"), Article(7, "b", "B")};
    script.around = c.around;
    auto out = Serve(c.path, std::move(script), ts);
    EXPECT_EQ(out->rec.status(), c.status);
    EXPECT_EQ(out->rec.body(), c.body);
    // For a date that is malformed, impossible or still to come this compares with an empty list,
    // so the request was turned away before any query.
    EXPECT_EQ(out->script.calls, c.calls);
    EXPECT_EQ(out->script.closed, out->script.opened);
    EXPECT_EQ(std::string(out->rec.headers().Get("Cache-Control")), c.cache);
    // The validator and the cache lifetime go together: a page that may still change has neither.
    EXPECT_EQ(out->rec.headers().Has("ETag"), !c.cache.empty());
  }

  // A day without articles after the oldest stored one is a page, and says so.
  Script stored_before;
  // Only an earlier stored day is set. That is enough to make the empty 1 March a page instead of
  // a 404.
  stored_before.around.before = at(2, 27, 10);
  auto empty = Serve("/dan/2026-03-01", std::move(stored_before), ts);
  EXPECT_EQ(empty->rec.status(), 200);
  EXPECT_NE(empty->rec.body().find("|none"), std::string::npos) << empty->rec.body();
  // A store that fails its queries fails the page.
  Script failing;
  // An error from the server itself, here a cancelled statement, is no reason to treat the day as
  // empty or missing.
  failing.query =
      base::ServerError("57014", "ERROR:  canceling statement due to statement timeout");
  EXPECT_EQ(Serve("/dan/2026-03-01", std::move(failing), ts)->rec.status(), 500);
}

TEST(Pages, PastDayConditionalGetAndFailures) {
  const server::TemplateSet ts = Templates(
      R"({{define "homeHTML"}}<!DOCTYPE html>{{range .articles}}{{.Title}} {{end}}{{end}})");
  Script script;
  script.articles = {Article(42, "a", "A")};
  // The script is passed by value, so each request starts from the same articles with its counters
  // at zero.
  auto first = Serve("/dan/2026-03-05", script, ts);
  ASSERT_EQ(first->rec.status(), 200);
  const std::string etag(first->rec.headers().Get("ETag"));
  // Must stop the test when empty: Serve would then send no condition, and the requests below
  // would not be conditional at all.
  ASSERT_FALSE(etag.empty());
  // Four ways a client may state the same condition: the tag itself, its weak form, a list that
  // contains it, and a star that matches whatever exists.
  for (const std::string& cond : {etag, "W/" + etag, "\"x\", " + etag, std::string("*")}) {
    SCOPED_TRACE(cond);
    auto again = Serve("/dan/2026-03-05", script, ts, "GET", cond);
    EXPECT_EQ(again->rec.status(), 304);
    EXPECT_EQ(again->rec.body(), "");
    EXPECT_EQ(again->rec.headers().Get("ETag"), etag);
    // The store is opened even for a 304, since the tag can only be compared after the day's
    // articles have been read.
    EXPECT_EQ(again->script.closed, 1);
  }
  // Other articles, another tag: the full page.
  Script changed;
  changed.articles = {Article(43, "b", "B")};
  auto other = Serve("/dan/2026-03-05", changed, ts, "GET", etag);
  EXPECT_EQ(other->rec.status(), 200);
  EXPECT_EQ(other->rec.body(), "<!DOCTYPE html>B ");
  // For a method other than GET or HEAD, a matching If-None-Match means the precondition failed,
  // so HTTP asks for 412 and not 304.
  EXPECT_EQ(Serve("/dan/2026-03-05", script, ts, "POST", etag)->rec.status(), 412);

  // Failures: the store's give 500 with its text; a past day's rendering failure leaves no
  // partial page, since the page is built before it is sent.
  Script failing;
  failing.query = base::Error("sql: connection reset");
  // A past day, today, the feed and the sitemap each report a failed query in the same way.
  for (const char* path : {"/dan/2026-03-05", "/dan/2026-03-07", "/feed.atom", "/sitemap.xml"}) {
    auto out = Serve(path, failing, ts);
    EXPECT_EQ(out->rec.status(), 500) << path;
    EXPECT_EQ(out->rec.body(), "sql: connection reset\n") << path;
  }
  // The paragraph is rendered before the failing field, so it would show up in the reply if the
  // page were sent as it is built.
  const server::TemplateSet late =
      Templates(R"({{define "homeHTML"}}<!DOCTYPE html><p>x</p>{{.title.Nope}}{{end}})");
  auto out = Serve("/dan/2026-03-05", script, late);
  EXPECT_EQ(out->rec.status(), 500);
  EXPECT_EQ(out->rec.body().find("<p>"), std::string::npos) << out->rec.body();
  EXPECT_NE(out->rec.body().find("can't evaluate field Nope"), std::string::npos)
      << out->rec.body();
}

TEST(Pages, FeedSitemapRobotsAndArticlePreview) {
  const server::TemplateSet ts = Templates(
      R"({{define "homeHTML"}}h{{end}}{{define "articleHTML"}}<!DOCTYPE html>{{.canonical}}|{{.description}}|{{.day}} {{.dayLabel}}{{end}})");
  Script script;
  // The slug holds a space and a question mark, which must become %20 and %3F in every address.
  // The time is 23:30 at +01:00, close enough to midnight to show a date taken in another offset.
  script.articles = {Stored(42, "a b?", base::Civil{2026, 3, 6, 23, 30, 0, 0}, 3600),
                     Stored(7, "x", base::Civil{2026, 2, 1, 8, 0, 0, 0}, 3600)};
  // The description is expected to be the first line's text without its tags, "Prvi &amp; red";
  // the line after the break is left out.
  script.articles[0].Content.text = "<p>Prvi &amp; red</p><br>\nDrugi";

  auto feed = Serve("/feed.atom", script, ts);
  EXPECT_EQ(feed->rec.status(), 200);
  // The feed asks for the latest 50 articles in a single query, with no neighbours.
  EXPECT_EQ(feed->script.calls, std::vector<std::string>{"latest 50"});
  EXPECT_EQ(feed->rec.headers().Get("Content-Type"), "application/atom+xml; charset=utf-8");
  EXPECT_FALSE(feed->rec.headers().Get("ETag").empty());
  EXPECT_NE(feed->rec.body().find("<id>http://127.0.0.1:8080/42/a%20b%3F</id>"), std::string::npos)
      << feed->rec.body();
  // The time is written in the article's own offset and not converted to UTC.
  EXPECT_NE(feed->rec.body().find("<updated>2026-03-06T23:30:00+01:00</updated>"),
            std::string::npos);

  // The sitemap reaches back 30 days, today included: from 6 February.
  auto map = Serve("/sitemap.xml", script, ts);
  EXPECT_EQ(map->rec.status(), 200);
  // Thirty days counted back from 7 March with that day included: 7 in March and 23 in February,
  // which reaches 6 February.
  EXPECT_EQ(map->script.calls, std::vector<std::string>{"links 2026-2-6 49969"});
  EXPECT_EQ(map->rec.headers().Get("Content-Type"), "application/xml; charset=utf-8");
  const std::string& sm = map->rec.body();
  // The positions of four entries, to compare their order. The fake store ignores the window, so 1
  // February is listed although it lies before 6 February: the day pages follow the links
  // returned.
  const size_t home = sm.find("<loc>http://127.0.0.1:8080/</loc>"),
               day6 = sm.find("/dan/2026-03-06</loc>"), day1 = sm.find("/dan/2026-02-01</loc>"),
               a42 = sm.find("/42/a%20b%3F</loc>");
  // The order is home, days from the newest, then articles. A missing entry gives npos, the
  // largest size_t, which breaks the chain by itself anywhere but at the end, so only the last
  // needs its own check.
  EXPECT_TRUE(home < day6 && day6 < day1 && day1 < a42 && a42 != std::string::npos) << sm;

  auto robots = Serve("/robots.txt", Script{}, ts);
  EXPECT_EQ(robots->rec.status(), 200);
  EXPECT_EQ(robots->rec.body(),
            "User-agent: *\nAllow: /\n\nSitemap: http://127.0.0.1:8080/sitemap.xml\n"
            "Sitemap: http://127.0.0.1:8080/sitemap-news.xml\n");
  // The robots file is answered without opening a store, so it does not depend on the database.
  EXPECT_EQ(robots->script.opened, 0);

  auto article =
      Serve("/0042/a%20b%3F", script, ts);  // the path as decoded: slug "a%20b%3F" does not match
  EXPECT_EQ(article->rec.status(), 404);
  // The same article asked for by its decoded slug is found, and its canonical address carries the
  // slug escaped again.
  auto page = Serve("/42/a b?", script, ts);
  EXPECT_EQ(page->rec.status(), 200);
  EXPECT_EQ(
      page->rec.body(),
      "<!DOCTYPE html>http://127.0.0.1:8080/42/a%20b%3F|Prvi &amp; red|2026-03-06 06.03.2026.");
}

// The width and height of a PNG from its header chunk; 0 and 0 when it is not one.
std::pair<std::uint32_t, std::uint32_t> PNGSize(const std::string& png) {
  // 24 bytes are the least that hold both sizes: the signature takes 8, the chunk's length 4, its
  // name 4, and the width and height 4 each. The reads below rely on this check.
  if (png.size() < 24 || png.compare(0, 8, "\x89PNG\r\n\x1a\n") != 0 ||
      png.compare(12, 4, "IHDR") != 0) {
    return {0, 0};
  }
  const auto be = [&png](std::size_t at) {
    std::uint32_t v = 0;
    // The most significant byte comes first: 00 00 04 B0 gives 1200. The cast keeps a byte of 0x80
    // or more from being sign-extended and spoiling the higher bits.
    for (std::size_t i = at; i < at + 4; ++i) v = v << 8 | static_cast<unsigned char>(png[i]);
    return v;
  };
  return {be(16), be(20)};
}

// The images at their own addresses, kept for a year and revalidated by either validator;
// the news sitemap's window and count; Last-Modified from the newest article shown.
TEST(Pages, ImagesNewsSitemapAndLastModified) {
  const server::TemplateSet ts = Templates(R"({{define "homeHTML"}}h{{end}})");
  for (const auto& [path, width, height] :
       {std::tuple<std::string, std::uint32_t, std::uint32_t>{"/preview.png", 1200, 630},
        std::tuple<std::string, std::uint32_t, std::uint32_t>{"/icon.png", 512, 512}}) {
    SCOPED_TRACE(path);
    auto img = Serve(path, Script{}, ts);
    EXPECT_EQ(img->rec.status(), 200);
    // The images are served without opening a store.
    EXPECT_EQ(img->script.opened, 0);
    EXPECT_EQ(img->rec.headers().Get("Content-Type"), "image/png");
    EXPECT_EQ(img->rec.headers().Get("Cache-Control"), "public, max-age=31536000, immutable");
    EXPECT_EQ(PNGSize(img->rec.body()), std::make_pair(width, height));
    const std::string etag(img->rec.headers().Get("ETag"));
    const std::string changed(img->rec.headers().Get("Last-Modified"));
    // The date is sent back below as If-Modified-Since, so it has to parse as an HTTP date first.
    ASSERT_TRUE(server::ParseHTTPDate(changed)) << changed;
    EXPECT_EQ(Serve(path, Script{}, ts, "GET", etag)->rec.status(), 304);
    // Built by hand because Serve can only set If-None-Match. This request carries the date alone,
    // so the 304 comes from the date and not from the tag.
    http::Request req;
    req.method = "HEAD";
    req.target = req.raw_path = req.path = path;
    req.header.Set("If-Modified-Since", changed);
    const server::Pages pages(
        []() -> base::Result<std::unique_ptr<server::ArticleStore>> {
          // A store that cannot be reached: a 304 in spite of it shows again that images do not
          // need the database.
          return {nullptr, base::ConnectionError("no store")};
        },
        ts);
    testsupport::Recorder rec;
    server::CreateRoutes(pages)->ServeHTTP(rec, req);
    EXPECT_EQ(rec.status(), 304);
  }

  Script script;
  script.articles = {Stored(42, "a", base::Civil{2026, 3, 6, 23, 30, 0, 0}, 3600),
                     Stored(7, "b", base::Civil{2026, 3, 7, 9, 15, 30, 250000000}, 3600)};
  // An ampersand and angle brackets must be escaped in the XML, while the accented letter passes
  // through as it is.
  script.articles[0].Title = "Naslov & <više>";
  // The clock says 7 March 2026 10:00 +01:00: the window opens 48 hours earlier.
  auto news = Serve("/sitemap-news.xml", script, ts);
  EXPECT_EQ(news->rec.status(), 200);
  // 48 hours before 10:00 on 7 March is 10:00 on 5 March, in the clock's own offset; 1000 is the
  // most entries asked for.
  EXPECT_EQ(news->script.calls, std::vector<std::string>{"news 2026-03-05T10:00:00+01:00 1000"});
  EXPECT_EQ(news->rec.headers().Get("Content-Type"), "application/xml; charset=utf-8");
  // The newer article is second in the list, so the date is not just taken from the first. Its
  // 09:15:30.25 at +01:00 becomes 08:15:30 GMT, the fraction dropped because an HTTP date has
  // whole seconds.
  EXPECT_EQ(news->rec.headers().Get("Last-Modified"), "Sat, 07 Mar 2026 08:15:30 GMT");
  const std::string& body = news->rec.body();
  EXPECT_NE(body.find("xmlns:news=\"http://www.google.com/schemas/sitemap-news/0.9\""),
            std::string::npos);
  EXPECT_NE(body.find("<url><loc>http://127.0.0.1:8080/42/a</loc><news:news><news:publication>"
                      "<news:name>Trelovanik</news:name><news:language>hr</news:language>"
                      "</news:publication><news:publication_date>2026-03-06T23:30:00+01:00"
                      "</news:publication_date><news:title>Naslov &amp; &lt;više&gt;"
                      "</news:title></news:news></url>"),
            std::string::npos)
      << body;
  // The news sitemap is revalidated by its tag like the other documents.
  EXPECT_EQ(
      Serve("/sitemap-news.xml", script, ts, "GET", std::string(news->rec.headers().Get("ETag")))
          ->rec.status(),
      304);
  // The feed, the sitemap and a past day change when their newest article does.
  for (const char* path : {"/feed.atom", "/sitemap.xml", "/dan/2026-03-05"}) {
    auto out = Serve(path, script, ts);
    EXPECT_EQ(out->rec.headers().Get("Last-Modified"), "Sat, 07 Mar 2026 08:15:30 GMT") << path;
  }
}

// What listing and article pages hand over beyond the record: each card's excerpt and
// machine instant beside its article, the page's canonical address and the site's.
TEST(Pages, CardsInstantsAndAddresses) {
  // The cards are reached by the article's index, so the two lists must have the same order and
  // length. The bar before each entry keeps neighbouring ones apart.
  const server::TemplateSet ts = Templates(
      R"({{define "homeHTML"}}{{.canonical}} {{.home}}{{range $i, $a := .articles}}{{$c := index $.cards $i}})"
      R"(|{{$a.ID}} {{$c.Path}} {{$c.Published}} {{$c.Excerpt}}{{end}}{{end}})"
      R"({{define "articleHTML"}}{{.published}} {{.home}} {{.canonical}}{{end}})");
  ASSERT_TRUE(ts.failure.Empty()) << ts.failure.Text();
  Script script;
  // The slug's question mark and hash would end the path if left as they are, so they must appear
  // as %3F and %23. The second article has offset 0, which is written as Z.
  script.articles = {Stored(42, "a?b#c d", base::Civil{2026, 3, 7, 9, 5, 0, 123456000}, 3600),
                     Stored(7, "b", base::Civil{2026, 3, 7, 0, 0, 0, 0}, 0)};
  script.articles[0].Content.text = "<p>Prvi &amp; <b>red</b></p><br>\nDrugi red";
  // 20 << 20 is 20971520 bytes without a break or a space, so the excerpt cannot find a natural
  // place to stop.
  script.articles[1].Content.text = std::string(20 << 20, 'x');  // one line of 20 MiB
  // Such a line is cut at exactly kExcerptBytes bytes, and the ellipsis is added beyond that
  // limit.
  const std::string cut = std::string(server::kExcerptBytes, 'x') + "…";
  // Shared by the home page and the day page, which must hand over the same cards. The first time
  // has 123456 microseconds and is cut to .123.
  const std::string cards =
      "|42 /42/a%3Fb%23c%20d 2026-03-07T09:05:00.123+01:00 Prvi &amp; red|7 /7/b "
      "2026-03-07T00:00:00Z " +
      cut;
  // The home page is its own canonical address, so its first two values are equal; a day or an
  // article names itself first or last beside the site's address.
  const struct {
    const char* path;
    std::string body;
  } cases[] = {
      {"/", "http://127.0.0.1:8080/ http://127.0.0.1:8080/" + cards},
      {"/dan/2026-03-05", "http://127.0.0.1:8080/dan/2026-03-05 http://127.0.0.1:8080/" + cards},
      {"/42/a?b#c d",
       "2026-03-07T09:05:00.123+01:00 http://127.0.0.1:8080/ "
       "http://127.0.0.1:8080/42/a%3Fb%23c%20d"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto out = Serve(c.path, script, ts);
    EXPECT_EQ(out->rec.status(), 200);
    EXPECT_EQ(out->rec.body(), c.body);
  }
}

TEST(MachineInstant, HTMLDateTimeInItsOwnOffset) {
  // The fraction is cut to milliseconds and never rounded up: 999999999 nanoseconds give .999.
  // Trailing zeros go, so 120000000 gives .12, and under a millisecond there is no fraction. An
  // offset of -9000 seconds is -02:30. Years are padded to four digits, 999 becoming 0999, but may
  // be longer.
  const struct {
    base::Civil at;
    std::int32_t offset;
    const char* want;
  } cases[] = {
      {{2026, 3, 7, 9, 5, 0, 0}, 3600, "2026-03-07T09:05:00+01:00"},
      {{2026, 3, 7, 9, 5, 0, 0}, 0, "2026-03-07T09:05:00Z"},
      {{2026, 3, 7, 9, 5, 1, 999999999}, -9000, "2026-03-07T09:05:01.999-02:30"},
      {{2026, 3, 7, 9, 5, 1, 120000000}, 7200, "2026-03-07T09:05:01.12+02:00"},
      {{2026, 3, 7, 9, 5, 1, 456}, 7200, "2026-03-07T09:05:01+02:00"},  // under a millisecond
      {{999, 1, 2, 3, 4, 5, 7000000}, 60, "0999-01-02T03:04:05.007+00:01"},
      {{10000, 1, 2, 3, 4, 5, 7000000}, -60, "10000-01-02T03:04:05.007-00:01"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(server::MachineInstant(base::FromCivil(c.at, c.offset)), c.want) << c.want;
  }
}

// Which database failures say "ask again soon": those of a database out of reach or going
// away, told by kind and, for the server's own errors only, by SQLSTATE.
TEST(Pages, OnlyADatabaseOutOfReachIsRetryable) {
  // Codes beginning with 08 count as out of reach, but not all of those beginning with 57: 57P01
  // to 57P03 do, while 57014, one cancelled statement, does not. A code that only appears in the
  // text of a plain error has no effect, and an empty error is not retryable.
  const struct {
    base::Error err;
    bool retry;
  } cases[] = {
      {base::ConnectionError("sql: connection refused"), true},
      {base::TimeoutError("sql: timeout expired"), true},
      {base::ServerError("08006", "FATAL: connection failure"), true},
      {base::ServerError("08P01", "ERROR: query_wait_timeout"), true},
      {base::ServerError("57P01", "FATAL: terminating connection"), true},
      {base::ServerError("57P02", "FATAL: crash shutdown"), true},
      {base::ServerError("57P03", "FATAL: the database system is starting up"), true},
      {base::ServerError("57014", "ERROR: canceling statement due to statement timeout"), false},
      {base::ServerError("28P01", "FATAL: password authentication failed"), false},
      {base::ServerError("42501", "ERROR: permission denied"), false},
      {base::NotFoundError(std::string(sql::kErrNoRows)), false},
      {base::ProtocolError("sql: unexpected message"), false},
      {base::Error("08006 in a text is no SQLSTATE"), false},
      {base::Error(), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(server::DatabaseOutOfReach(c.err), c.retry) << c.err.Text();
  }
}

TEST(Pages, OnlyANoRowsLookupIsNotFound) {
  // The first argument says that a single article was looked up; only then can no rows mean that
  // the page does not exist.
  EXPECT_EQ(server::QueryFailureStatus(true, base::NotFoundError(std::string(sql::kErrNoRows))),
            404);
  // The text begins like the no-rows error but the error is a plain one, so it remains a failure.
  EXPECT_EQ(server::QueryFailureStatus(true, base::Error("sql: no rows in result set, almost")),
            500);
  // The very same error from a listing is 500, since a day without articles is an empty list and
  // not an error.
  EXPECT_EQ(server::QueryFailureStatus(false, base::NotFoundError(std::string(sql::kErrNoRows))),
            500);
}

}  // namespace
