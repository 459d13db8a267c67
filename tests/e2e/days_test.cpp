// The site's day pages, feed, sitemap, robots.txt, link-preview tags and conditional GET end
// to end: build/web with the site's templates over a scratch schema of the real database,
// SITE_URL set, the feed and sitemap read by python3's XML parser.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <unistd.h>

#include "tests/e2e/support.h"

namespace {

using e2e::Fetch;
using e2e::Reply;

constexpr char kBase[] = "https://vijesti.example/portal";
constexpr char kPath[] = "/portal";  // kBase's path: every on-page link starts with it
constexpr char kNotFound[] = "404 page not found\n";

// Articles of today are put after midnight whatever the hour, so the day's list holds them.
constexpr char kToday[] =
    "greatest(date_trunc('day', now()) + interval '1 second', now() - interval '5 minutes')";

struct Site {
  Site(const std::string& suite, const char* site_url)
      : app("site_e2e_" + suite + "_" + std::to_string(::getpid())), schema(app) {
    if (std::string why = e2e::MissingPrerequisite(); !why.empty()) {
      skip = why;
      return;
    }
    if (!schema.ok()) {
      error = "scratch schema not created";
      return;
    }
    // The web process inherits the setting.
    if (site_url != nullptr) ::setenv("SITE_URL", site_url, 1);
    web = std::make_unique<e2e::WebProcess>(e2e::SiteTemplates(), schema.name(), app);
    ::unsetenv("SITE_URL");
    error = web->error();
  }
  std::string app;
  e2e::ScratchSchema schema;
  std::unique_ptr<e2e::WebProcess> web;
  std::string skip, error;
};

#define SITE_READY(site)                                                  \
  do {                                                                    \
    if (!(site).skip.empty() && std::getenv("CI")) FAIL() << (site).skip; \
    if (!(site).skip.empty()) GTEST_SKIP() << (site).skip;                \
    ASSERT_EQ((site).error, "");                                          \
  } while (0)

std::string Day(const Site& site, const char* shift) {
  return site.schema
      .Exec(std::string("select to_char(now() + interval '") + shift + "', 'YYYY-MM-DD')")
      .out;
}
std::string Label(const std::string& day) {  // DD.MM.YYYY.
  return day.substr(8, 2) + "." + day.substr(5, 2) + "." + day.substr(0, 4) + ".";
}

// What python3's xml.etree took from an XML body (tests/e2e/xml_dump.py), or why it refused it;
// with "html_dump.py", what its HTML parser took from a page.
std::string Parsed(const std::string& body, const char* script = "xml_dump.py") {
  char path[] = "/tmp/site-e2e-xml-XXXXXX";
  const int fd = ::mkstemp(path);
  if (fd < 0) return "mkstemp failed";
  ::close(fd);
  std::ofstream(path, std::ios::binary) << body;
  const char* src = std::getenv("WEB_SOURCE_DIR");
  const std::string cmd =
      std::string("python3 ") + (src ? src : ".") + "/tests/e2e/" + script + " " + path + " 2>&1";
  std::string out;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[4096];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    if (::pclose(p) != 0) out = "parser failed: " + out;
  }
  ::unlink(path);
  return out;
}

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// The fixture: today's article, two of yesterday (one exactly at its midnight) and one too
// short to list, one of three days ago with hostile title and addresses, one 40 days back,
// and 55 older ones for the feed's limit.
class SiteDays : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    site_ = new Site("days", kBase);
    if (!site_->skip.empty() || !site_->error.empty()) return;
    e2e::SqlResult r = site_->schema.Exec(std::string(R"sql(
      insert into articles (id, title, content, slug, original_url, source_id, created_at)
      select 100 + i, 'Stara ' || i, 'Stara vijest broj ' || i || '.', 'stara-' || i, 'https://vopa.example/s' || i, 1,
             date_trunc('day', now()) - interval '60 days' - i * interval '1 minute'
      from generate_series(1, 55) i;
      insert into articles (id, title, content, slug, original_url, source_id, created_at) values
        (10, 'Današnja vijest', 'Današnja vijest, dovoljno duga.', 'danas', 'https://vopa.example/10', 1, )sql") +
                                          kToday + R"sql(),
        (20, 'Jučerašnja <b>vijest</b> & "navodnici"', E'<p>Prvi &amp; <i>red</i> jučer.</p>\nDrugi red.',
         'jucer', 'https://drimaljovac.example/20', 2, date_trunc('day', now()) - interval '14 hours'),
        (21, 'U ponoć', 'Vijest spremljena točno u ponoć.', 'ponoc', 'https://vopa.example/21', 1,
         date_trunc('day', now()) - interval '1 day'),
        (22, 'Kratka', 'kratko', 'kratka', 'https://vopa.example/22', 1, date_trunc('day', now()) - interval '13 hours'),
        (30, E'Zli ]]> naslov <script>alert(1)</script> \u0001\u000b kraj ''x'' "y" ' || U&'\FFFE' || 'z',
         E'Sadržaj ]]> s \u0002 kontrolama &amp; <b>oznakama</b>.\nDrugi red.', E'zli slug?"<>',
         'javascript:alert(document.cookie)', 2, date_trunc('day', now()) - interval '3 days' + interval '9 hours'),
        (31, 'Navodnici u adresi', 'Adresa s razmakom i navodnicima.', 'adresa',
         'https://x.example/a b"><img src=x>', 1, date_trunc('day', now()) - interval '3 days' + interval '8 hours'),
        (40, 'Davna vijest', 'Vijest od prije četrdeset dana.', 'davna', 'https://vopa.example/40', 1,
         date_trunc('day', now()) - interval '40 days' + interval '9 hours');
    )sql");
    if (!r.ok) site_->error = "fixture rows: " + r.out;
  }
  static void TearDownTestSuite() {
    delete site_;
    site_ = nullptr;
  }
  void SetUp() override { SITE_READY(*site_); }
  static Site* site_;
};
Site* SiteDays::site_ = nullptr;

TEST_F(SiteDays, PastDayListsItsArticlesWithLinksAndTag) {
  const std::string yesterday = Day(*site_, "-1 day"), before = Day(*site_, "-2 days"),
                    today = Day(*site_, "0 days");
  Reply r = Fetch("GET", "/dan/" + yesterday);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.Header("content-type"), "text/html; charset=utf-8");
  EXPECT_NE(r.body.find("<title>Vijesti " + Label(yesterday) + " · Trelovanik</title>"),
            std::string::npos);
  EXPECT_NE(r.body.find("<h1>Vijesti " + Label(yesterday) + "</h1>"), std::string::npos);
  // Newest first, the midnight article on this day; the short one and other days' not.
  const std::string path(kPath);
  const size_t a21 = r.body.find("href=\"" + path + "/21/ponoc\""),
               a20 = r.body.find("href=\"" + path + "/20/jucer\"");
  ASSERT_NE(a21, std::string::npos);
  ASSERT_NE(a20, std::string::npos);
  EXPECT_LT(a21, a20);
  for (const char* absent : {"/22/", "/10/", "/30/"})
    EXPECT_EQ(r.body.find(absent), std::string::npos) << absent;
  // The same record and labels as the home page: escaped titles, source and age labels.
  EXPECT_NE(r.body.find("Jučerašnja &lt;b&gt;vijest&lt;/b&gt; &amp; &#34;navodnici&#34;"),
            std::string::npos);
  EXPECT_NE(r.body.find(">drimaljovac<"), std::string::npos);
  // The links skip the empty day before to the nearest day with articles.
  EXPECT_NE(r.body.find("rel=\"prev\" href=\"" + path + "/dan/" + Day(*site_, "-3 days") + "\""),
            std::string::npos);
  EXPECT_NE(r.body.find("rel=\"next\" href=\"" + path + "/dan/" + today + "\""), std::string::npos);
  EXPECT_NE(r.body.find("<link rel=\"alternate\" type=\"application/atom+xml\""),
            std::string::npos);
  EXPECT_FALSE(r.Header("etag").empty());
  EXPECT_EQ(r.Header("cache-control"), "public, max-age=300");
  EXPECT_EQ(e2e::ConnectionsLeft(site_->app), 0);

  // A card links to its article whatever its slug holds: a "?" in it is part of the path.
  Reply three = Fetch("GET", "/dan/" + Day(*site_, "-3 days"));
  EXPECT_NE(three.body.find("href=\"" + path + "/30/zli%20slug%3F%22%3C%3E\""), std::string::npos)
      << three.body;
  EXPECT_EQ(Fetch("GET", "/30/zli%20slug%3F%22%3C%3E").status, 200);

  // Midnight is listed once: not on the day before.
  Reply b = Fetch("GET", "/dan/" + before);
  EXPECT_EQ(b.status, 200);
  EXPECT_EQ(b.body.find("/21/ponoc"), std::string::npos);
  EXPECT_EQ(b.Header("cache-control"), "public, max-age=86400");
}

TEST_F(SiteDays, NotADayIsNotFoundAndAnEmptyDaySaysSo) {
  for (const char* target :
       {"/dan/2026-02-30", "/dan/2026-13-01", "/dan/2025-02-29", "/dan/0000-01-01",
        "/dan/2026-1-01", "/dan/2026-01-01/", "/dan/", "/dan"}) {
    SCOPED_TRACE(target);
    Reply r = Fetch("GET", target);
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.body, kNotFound);
    EXPECT_EQ(r.Header("content-type"), "text/plain; charset=utf-8");
    EXPECT_EQ(r.Header("x-content-type-options"), "nosniff");
  }
  // An empty day between stored days is a page linking to the nearest days with articles.
  Reply empty = Fetch("GET", "/dan/" + Day(*site_, "-2 days"));
  ASSERT_EQ(empty.status, 200);
  EXPECT_NE(empty.body.find("Toga dana nije bilo vijesti."), std::string::npos);
  EXPECT_EQ(empty.body.find("<article"), std::string::npos);
  const std::string path(kPath);
  EXPECT_NE(
      empty.body.find("rel=\"prev\" href=\"" + path + "/dan/" + Day(*site_, "-3 days") + "\""),
      std::string::npos);
  EXPECT_NE(empty.body.find("rel=\"next\" href=\"" + path + "/dan/" + Day(*site_, "-1 day") + "\""),
            std::string::npos);
  // A day before the oldest stored article answers like a day that does not exist.
  for (const std::string& target : {std::string("/dan/2001-01-01"), std::string("/dan/0001-01-01"),
                                    "/dan/" + Day(*site_, "-62 days")}) {
    SCOPED_TRACE(target);
    Reply r = Fetch("GET", target);
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.body, kNotFound);
  }
  // The oldest articles, stored minutes before the midnight 60 days back, are on day -61.
  EXPECT_EQ(Fetch("GET", "/dan/" + Day(*site_, "-61 days")).status, 200);
}

TEST_F(SiteDays, NextDayOnlyWhereNotInTheFuture) {
  const std::string yesterday = Day(*site_, "-1 day"), today = Day(*site_, "0 days");
  struct Case {
    std::string target, prev;
    bool next;
  };
  const Case cases[] = {{"/", yesterday, false}, {"/dan/" + today, yesterday, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    Reply r = Fetch("GET", c.target);
    ASSERT_EQ(r.status, 200);
    EXPECT_NE(r.body.find("rel=\"prev\" href=\"" + std::string(kPath) + "/dan/" + c.prev + "\""),
              std::string::npos)
        << r.body;
    EXPECT_EQ(r.body.find("rel=\"next\""), std::string::npos);
    EXPECT_FALSE(r.HasHeader("etag")) << "today's page still changes";
  }
  // The home page is the day page of today under its own heading.
  Reply home = Fetch("GET", "/");
  EXPECT_NE(home.body.find("<h1>Današnje vijesti</h1>"), std::string::npos);
  const std::string card = "href=\"" + std::string(kPath) + "/10/danas\"";
  EXPECT_NE(home.body.find(card), std::string::npos);
  EXPECT_NE(Fetch("GET", "/dan/" + today).body.find(card), std::string::npos);
}

// A day after today has no page yet: the router's plain reply, not an empty page to crawl.
TEST_F(SiteDays, FutureDayIsNotFound) {
  for (const std::string& target :
       {"/dan/" + Day(*site_, "1 day"), "/dan/" + Day(*site_, "400 days"),
        std::string("/dan/2999-01-01"), std::string("/dan/9999-12-31")}) {
    SCOPED_TRACE(target);
    for (const char* method : {"GET", "HEAD"}) {
      Reply r = Fetch(method, target);
      EXPECT_EQ(r.status, 404);
      EXPECT_EQ(r.body, std::string(method) == "GET" ? kNotFound : "");
      EXPECT_EQ(r.Header("content-type"), "text/plain; charset=utf-8");
    }
  }
  EXPECT_EQ(e2e::ConnectionsLeft(site_->app), 0);
}

// The lines of one kind in html_dump.py's output, without the kind; with none, every line.
std::vector<std::string> Lines(const std::string& out, const std::string& kind) {
  std::vector<std::string> lines;
  for (size_t at = 0; at < out.size();) {
    size_t end = out.find('\n', at);
    if (end == std::string::npos) end = out.size();
    const size_t skip = kind.empty() ? 0 : kind.size() + 1;
    if (kind.empty() || out.compare(at, skip, kind + "\t") == 0)
      lines.push_back(out.substr(at + skip, end - at - skip));
    at = end + 1;
  }
  return lines;
}

// Each page type names itself for crawlers and link previews, read back by an HTML parser:
// its canonical address, description, Open Graph and Twitter tags, the icon, and noindex only
// on a past day without articles.
TEST_F(SiteDays, PreviewTagsOfEachPageType) {
  const std::string base(kBase), yesterday = Day(*site_, "-1 day"), today = Day(*site_, "0 days");
  const std::string icon = "data:image/svg+xml,";
  struct Case {
    std::string target;
    std::vector<std::string> lines;  // each a whole line of the dump
    bool noindex;
  };
  const std::string day_title = "Vijesti " + Label(yesterday) + " · Trelovanik";
  const std::string hostile =
      R"("Zli ]]> naslov <script>alert(1)</script> \u0001\u000b kraj 'x' \"y\" )"
      "\xEF\xBF\xBE"
      R"(z")";
  const std::vector<Case> cases = {
      {"/",
       {"title\t\"Pocetna · Trelovanik\"", "link\t[\"canonical\", \"" + base + "/\"]",
        "meta\t[\"og:url\", \"" + base + "/\"]", "meta\t[\"og:type\", \"website\"]",
        "meta\t[\"og:title\", \"Trelovanik · današnje vijesti\"]",
        "meta\t[\"twitter:title\", \"Trelovanik · današnje vijesti\"]",
        "meta\t[\"og:site_name\", \"Trelovanik\"]",
        "meta\t[\"twitter:card\", \"summary_large_image\"]"},
       false},
      {"/dan/" + today, {"link\t[\"canonical\", \"" + base + "/dan/" + today + "\"]"}, false},
      {"/dan/" + yesterday,
       {"title\t\"" + day_title + "\"",
        "link\t[\"canonical\", \"" + base + "/dan/" + yesterday + "\"]",
        "meta\t[\"og:url\", \"" + base + "/dan/" + yesterday + "\"]",
        "meta\t[\"og:type\", \"website\"]", "meta\t[\"og:title\", \"" + day_title + "\"]",
        "meta\t[\"description\", \"Vijesti " + Label(yesterday) +
            " s portala vopa i drimaljovac, najnovije prve.\"]"},
       false},
      {"/dan/" + Day(*site_, "-2 days"),
       {"link\t[\"canonical\", \"" + base + "/dan/" + Day(*site_, "-2 days") + "\"]",
        "meta\t[\"robots\", \"noindex\"]"},
       true},
      {"/20/jucer",
       {"title\t\"Jučerašnja <b>vijest</b> & \\\"navodnici\\\" · Trelovanik\"",
        "link\t[\"canonical\", \"" + base + "/20/jucer\"]", "meta\t[\"og:type\", \"article\"]",
        "meta\t[\"og:title\", \"Jučerašnja <b>vijest</b> & \\\"navodnici\\\"\"]",
        "meta\t[\"og:description\", \"Prvi & red jučer.\"]",
        "meta\t[\"description\", \"Prvi & red jučer.\"]",
        "meta\t[\"article:section\", \"drimaljovac\"]"},
       false},
      {"/30/zli%20slug%3F%22%3C%3E",
       {"meta\t[\"og:title\", " + hostile + "]", "meta\t[\"twitter:title\", " + hostile + "]",
        "link\t[\"canonical\", \"" + base + "/30/zli%20slug%3F%22%3C%3E\"]"},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    Reply r = Fetch("GET", c.target);
    ASSERT_EQ(r.status, 200) << r.body;
    const std::string out = Parsed(r.body, "html_dump.py");
    for (const std::string& line : c.lines)
      EXPECT_NE(out.find("\n" + line + "\n"), std::string::npos) << line << "\n" << out;
    EXPECT_EQ(out.find("\"robots\""),
              c.noindex ? out.find("meta\t[\"robots\", \"noindex\"]") + 6 : std::string::npos)
        << out;
    // Every page: one canonical address, the same in og:url; a description, the same in the
    // previews; the site's icon inline (no request of its own) and the preview image at its
    // own address, a raster one that preview crawlers fetch.
    const std::vector<std::string> links = Lines(out, "link"), metas = Lines(out, "meta");
    size_t canonical = 0, icons = 0;
    for (const std::string& l : links) {
      canonical += l.rfind("[\"canonical\", ", 0) == 0;
      icons += l.rfind("[\"icon\", \"" + icon, 0) == 0;
    }
    EXPECT_EQ(canonical, 1u) << out;
    EXPECT_EQ(icons, 1u) << out;
    std::map<std::string, std::string> meta;
    for (const std::string& m : metas) {
      const size_t comma = m.find("\", ");
      ASSERT_NE(comma, std::string::npos) << m;
      meta[m.substr(1, comma)] = m.substr(comma + 3, m.size() - comma - 4);
    }
    EXPECT_FALSE(meta["\"description\""].empty()) << out;
    EXPECT_EQ(meta["\"og:description\""], meta["\"description\""]);
    EXPECT_EQ(meta["\"twitter:description\""], meta["\"description\""]);
    EXPECT_EQ(meta["\"og:image\""], "\"" + base + "/preview.png\"") << out;
    EXPECT_EQ(meta["\"twitter:image\""], "\"" + base + "/preview.png\"") << out;
    EXPECT_EQ(meta.count("\"article:published_time\""),
              c.target.rfind("/dan/", 0) == 0 || c.target == "/" ? 0u : 1u);
  }
}

// Every age label carries its instant in <time datetime>, and it is the stored one (to the
// millisecond, the most HTML's form holds): on the home page, a day page and article pages,
// the article's published_time and its structured data the same.
TEST_F(SiteDays, TimeElementsCarryTheStoredInstant) {
  std::map<std::string, std::string> stored;  // article number -> milliseconds since 1970
  e2e::SqlResult rows = site_->schema.Exec(
      "select id || chr(9) || floor(extract(epoch from created_at) * 1000)::bigint "
      "from articles where id between 10 and 40");
  ASSERT_TRUE(rows.ok) << rows.out;
  for (const std::string& row : Lines(rows.out, "")) {
    const size_t tab = row.find('\t');
    if (tab != std::string::npos) stored[row.substr(0, tab)] = row.substr(tab + 1);
  }
  const std::string yesterday = Day(*site_, "-1 day");
  const struct {
    std::string target;
    std::vector<std::string> articles;  // in the page's order; one alone: an article page
  } cases[] = {
      {"/", {"/10/danas"}},
      {"/dan/" + yesterday, {"/21/ponoc", "/20/jucer"}},
      {"/dan/" + Day(*site_, "-3 days"), {"/31/adresa", "/30/zli%20slug%3F%22%3C%3E"}},
      {"/20/jucer", {"/20/jucer"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    Reply r = Fetch("GET", c.target);
    ASSERT_EQ(r.status, 200) << r.body;
    const std::string out = Parsed(r.body, "html_dump.py");
    const std::vector<std::string> times = Lines(out, "time");
    ASSERT_EQ(times.size(), c.articles.size()) << out;
    const bool listing = c.target == "/" || c.target.rfind("/dan/", 0) == 0;
    for (size_t i = 0; i < times.size(); ++i) {
      const std::string& t = times[i];
      const std::string& a = c.articles[i];
      // [address or null, datetime, text, milliseconds]
      EXPECT_EQ(t.rfind(listing ? "[\"" + std::string(kPath) + a + "\", \"" : "[null, \"", 0), 0u)
          << t;
      EXPECT_EQ(t.substr(t.rfind(", ") + 2), stored[a.substr(1, a.find('/', 1) - 1)] + "]") << t;
      EXPECT_TRUE(std::regex_search(
          t,
          std::regex(
              R"re(", "(Prije [0-9]+ (minuta|sati)\.|[0-9]{2}\.[0-9]{2}\.[0-9]{4}\. [0-9:]{8})", )re")))
          << t;
    }
    if (!listing) {
      const std::string datetime = times[0].substr(8, times[0].find('"', 8) - 8);
      EXPECT_NE(out.find("meta\t[\"article:published_time\", \"" + datetime + "\"]"),
                std::string::npos)
          << out;
      EXPECT_NE(out.find("\"datePublished\": \"" + datetime + "\""), std::string::npos) << out;
    }
  }
}

TEST_F(SiteDays, ArticlePageCarriesCanonicalPreviewTagsAndItsDay) {
  const std::string yesterday = Day(*site_, "-1 day");
  Reply r = Fetch("GET", "/020/jucer");
  ASSERT_EQ(r.status, 200);
  const std::string url = std::string(kBase) + "/20/jucer";
  const std::string title = "Jučerašnja &lt;b&gt;vijest&lt;/b&gt; &amp; &#34;navodnici&#34;";
  for (const std::string& tag : {
           "<link rel=\"canonical\" href=\"" + url + "\">",
           "<meta property=\"og:url\" content=\"" + url + "\">",
           "<meta property=\"og:title\" content=\"" + title + "\">",
           "<meta name=\"twitter:title\" content=\"" + title + "\">",
           std::string("<meta property=\"og:description\" content=\"Prvi &amp; red jučer.\">"),
           std::string("<meta name=\"description\" content=\"Prvi &amp; red jučer.\">"),
           std::string("<meta property=\"og:site_name\" content=\"Trelovanik\">"),
           std::string("<meta name=\"twitter:card\" content=\"summary_large_image\">"),
           "<meta name=\"twitter:image\" content=\"" + std::string(kBase) + "/preview.png\">",
           "<link rel=\"alternate\" type=\"application/atom+xml\" title=\"Trelovanik\" "
           "href=\"" +
               std::string(kPath) + "/feed.atom\">",
           "href=\"" + std::string(kPath) + "/dan/" + yesterday + "\"",
       }) {
    EXPECT_NE(r.body.find(tag), std::string::npos) << tag;
  }
  // A hostile title stays text inside the attributes: no tag, no quote breaks out.
  Reply h = Fetch("GET", "/30/zli%20slug%3F%22%3C%3E");
  ASSERT_EQ(h.status, 200);
  EXPECT_EQ(h.body.find("<script>"), std::string::npos);
  EXPECT_NE(h.body.find("<link rel=\"canonical\" href=\"" + std::string(kBase) +
                        "/30/zli%20slug%3F%22%3C%3E\">"),
            std::string::npos)
      << h.body.substr(0, 1500);
  EXPECT_NE(h.body.find("<meta property=\"og:title\" content=\"Zli ]]&gt; naslov "
                        "&lt;script&gt;alert(1)&lt;/script&gt;"),
            std::string::npos)
      << h.body.substr(0, 1500);
}

TEST_F(SiteDays, FeedIsWellFormedAtomOfTheLatestFifty) {
  Reply r = Fetch("GET", "/feed.atom");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.Header("content-type"), "application/atom+xml; charset=utf-8");
  EXPECT_EQ(r.Header("cache-control"), "public, max-age=300");
  const std::string out = Parsed(r.body);
  ASSERT_EQ(out.rfind("feed\t", 0), 0u) << out;
  EXPECT_EQ(Count(out, "\nentry\t"), 50u);
  // Newest first: today's, yesterday's, three days back, then the old ones; short ones not.
  const size_t e10 = out.find("/portal/10/danas\""), e20 = out.find("/portal/20/jucer\""),
               e21 = out.find("/portal/21/ponoc\""), e30 = out.find("/portal/30/"),
               e101 = out.find("/portal/101/");
  EXPECT_TRUE(e10 < e20 && e20 < e21 && e21 < e30 && e30 < e101 && e101 != std::string::npos)
      << out;
  EXPECT_EQ(out.find("/portal/22/"), std::string::npos);
  // 6 listed articles of the last 40 days and the 44 newest of the old ones.
  EXPECT_NE(out.find("/portal/40/davna\""), std::string::npos);
  EXPECT_NE(out.find("/portal/144/stara-44\""), std::string::npos);
  EXPECT_EQ(out.find("/portal/145/"), std::string::npos);
  // The hostile article: its title back as text (controls and U+FFFE dropped), its
  // javascript: original not linked, and its own address percent-encoded.
  EXPECT_NE(out.find(R"("title": "Zli ]]> naslov <script>alert(1)</script>  kraj 'x' \"y\" z")"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find(R"("id": "https://vijesti.example/portal/30/zli%20slug%3F%22%3C%3E")"),
            std::string::npos)
      << out;
  EXPECT_EQ(out.find("javascript"), std::string::npos);
  EXPECT_NE(out.find(R"("summary": "Sadr\u017eaj ]]> s  kontrolama & oznakama.")"),
            std::string::npos)
      << out;
  EXPECT_NE(
      out.find(R"(["related", "text/html", "https://x.example/a%20b%22%3E%3Cimg%20src=x%3E"])"),
      std::string::npos)
      << out;
  EXPECT_EQ(e2e::ConnectionsLeft(site_->app), 0);
}

TEST_F(SiteDays, SitemapListsTheLastThirtyDaysAndRobotsNamesIt) {
  const std::string yesterday = Day(*site_, "-1 day"), today = Day(*site_, "0 days"),
                    three = Day(*site_, "-3 days");
  Reply r = Fetch("GET", "/sitemap.xml");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.Header("content-type"), "application/xml; charset=utf-8");
  const std::string out = Parsed(r.body);
  ASSERT_EQ(out.rfind("url\t", 0), 0u) << out;
  const std::string base(kBase);
  for (const std::string& loc :
       {base + "/", base + "/dan/" + today, base + "/dan/" + yesterday, base + "/dan/" + three,
        base + "/10/danas", base + "/20/jucer", base + "/21/ponoc",
        base + "/30/zli%20slug%3F%22%3C%3E", base + "/31/adresa"}) {
    EXPECT_NE(out.find("[\"" + loc + "\""), std::string::npos) << loc << "\n" << out;
  }
  // Older than 30 days, or too short to be listed: not there.
  for (const char* absent : {"/40/", "/22/", "/101/"})
    EXPECT_EQ(out.find(absent), std::string::npos) << absent;
  EXPECT_EQ(Count(out, "/dan/"), 3u) << out;
  EXPECT_LT(out.find("/dan/" + today), out.find("/dan/" + yesterday));

  Reply robots = Fetch("GET", "/robots.txt");
  EXPECT_EQ(robots.status, 200);
  EXPECT_EQ(robots.Header("content-type"), "text/plain; charset=utf-8");
  EXPECT_EQ(robots.body, "User-agent: *\nAllow: /\n\nSitemap: " + base +
                             "/sitemap.xml\nSitemap: " + base + "/sitemap-news.xml\n");
}

TEST_F(SiteDays, ConditionalGetRoundTrip) {
  const std::string yesterday = Day(*site_, "-1 day");
  for (const std::string& target :
       {std::string("/feed.atom"), std::string("/sitemap.xml"), "/dan/" + yesterday}) {
    SCOPED_TRACE(target);
    Reply first = Fetch("GET", target);
    ASSERT_EQ(first.status, 200);
    const std::string etag = first.Header("etag");
    ASSERT_EQ(etag.size(), 18u) << etag;
    EXPECT_FALSE(first.Header("cache-control").empty());
    for (const std::string& cond : {etag, "W/" + etag, "\"nope\", " + etag, std::string("*")}) {
      Reply again = Fetch("GET", target, "", 30, "If-None-Match: " + cond + "\r\n");
      EXPECT_EQ(again.status, 304) << cond;
      EXPECT_EQ(again.body, "");
      EXPECT_EQ(again.Header("etag"), etag);
      EXPECT_EQ(again.Header("cache-control"), first.Header("cache-control"));
    }
    Reply head = Fetch("HEAD", target, "", 30, "If-None-Match: " + etag + "\r\n");
    EXPECT_EQ(head.status, 304);
    Reply stale = Fetch("GET", target, "", 30, "If-None-Match: \"0000000000000000\"\r\n");
    EXPECT_EQ(stale.status, 200);
    EXPECT_EQ(stale.body, first.body);
    Reply post = Fetch("POST", target, "x=1", 30, "If-None-Match: " + etag + "\r\n");
    EXPECT_EQ(post.status, 412);
  }
  EXPECT_EQ(e2e::ConnectionsLeft(site_->app), 0);
}

// The structured data of article pages is JSON whatever the title holds: a script end tag,
// comment openers, quotes and backslashes, line and paragraph separators, controls,
// template-like braces. Its headline reads back as the stored title, byte for byte.
TEST(SiteStructuredData, JSONWhateverTheTitle) {
  Site site("ld", kBase);
  SITE_READY(site);
  const char* titles[] = {
      "</script><script>alert(1)</script>",
      "<!-- <script> --> ]]> &amp; &#x27; </SCRIPT >",
      R"("navodnici" 'jednostruki' \obrnute\ kose\" crte ` kraj)",
      "red\nnovi\tred\r \x01\x1f \xE2\x80\xA8 odjeljak \xE2\x80\xA9 kraj",
      "{{.title}} ${x} }}\"> <img src=x onerror=alert(1)>",
      "\xEF\xBF\xBE \xF0\x9F\x98\x80 \x7f",
  };
  std::string sql;
  for (size_t i = 0; i < std::size(titles); ++i) {
    // The titles travel as hex, so that no quoting of this test's own stands between them and
    // the table.
    std::string hex;
    for (const unsigned char c : std::string(titles[i])) {
      static constexpr char kDigits[] = "0123456789abcdef";
      hex += kDigits[c >> 4];
      hex += kDigits[c & 15];
    }
    sql +=
        "insert into articles (id, title, content, slug, original_url, source_id, created_at)"
        " values (" +
        std::to_string(70 + i) + ", convert_from('\\x" + hex +
        "'::bytea, 'UTF8'), 'Sadržaj </script> \"x\" dovoljno dug.', 'h" + std::to_string(i) +
        "', 'https://vopa.example/h', 1, now() - interval '2 days');\n";
  }
  e2e::SqlResult inserted = site.schema.Exec(sql);
  ASSERT_TRUE(inserted.ok) << inserted.out;
  for (size_t i = 0; i < std::size(titles); ++i) {
    const std::string id = std::to_string(70 + i), path = "/" + id + "/h" + std::to_string(i);
    SCOPED_TRACE(path);
    Reply r = Fetch("GET", path);
    ASSERT_EQ(r.status, 200) << r.body;
    const std::string out = Parsed(r.body, "html_dump.py");
    const std::vector<std::string> ld = Lines(out, "ld");
    ASSERT_EQ(ld.size(), 1u) << out;
    EXPECT_EQ(Lines(out, "ld-error").size(), 0u) << out;
    // The database's own JSON of the title: the same escapes as python's for these texts.
    e2e::SqlResult want = site.schema.Exec("select to_json(title) from articles where id = " + id);
    ASSERT_TRUE(want.ok) << want.out;
    const std::string headline = want.out.substr(0, want.out.find_last_not_of('\n') + 1);
    EXPECT_NE(ld[0].find("\"headline\": " + headline + ","), std::string::npos) << ld[0] << "\n"
                                                                                << headline;
    for (
        const std::string& field :
        {std::string(R"("@context": "https://schema.org")"),
         std::string(R"("@type": "NewsArticle")"), "\"url\": \"" + std::string(kBase) + path + "\"",
         "\"mainEntityOfPage\": \"" + std::string(kBase) + path + "\"",
         std::string(
             R"("author": {"@type": "Organization", "name": "vopa", "url": "https://vopa.example/"})"),
         std::string(R"("description": "Sadržaj \"x\" dovoljno dug.")"),
         R"("publisher": {"@type": "Organization", "logo": {"@type": "ImageObject", "height": 512, "url": ")" +
             std::string(kBase) + R"(/icon.png", "width": 512}, "name": "Trelovanik", "url": ")" +
             std::string(kBase) + "/\"}"}) {
      EXPECT_NE(ld[0].find(field), std::string::npos) << field << "\n" << ld[0];
    }
    // Nothing of the title escaped the script element: the page holds one script, this one.
    EXPECT_EQ(Count(r.body, "<script"), 1u);
  }
}

// A base URL that is not a plain http(s) address stops the start with one line that says so.
TEST(SiteURLSetting, BadValueStopsTheStart) {
  for (const char* bad :
       {"ftp://vijesti.example", "https://vijesti.example/?x=1", "vijesti.example"}) {
    SCOPED_TRACE(bad);
    Site site("badurl", bad);
    if (!site.skip.empty()) {
      if (std::getenv("CI")) FAIL() << site.skip;
      GTEST_SKIP() << site.skip;
    }
    ASSERT_NE(site.error, "");
    EXPECT_NE(site.error.find("web exited (status 1)"), std::string::npos) << site.error;
    EXPECT_NE(site.error.find("SITE_URL \"" + std::string(bad) + "\""), std::string::npos)
        << site.error;
  }
}

// Run by ctest inside a network namespace of its own where nothing listens on port 5432
// (E2E_DB_DOWN=1): the new pages fail like the others, with the client's error.
TEST(SiteDaysDatabaseDown, NewPagesAnswer500) {
  if (std::getenv("E2E_DB_DOWN") == nullptr)
    GTEST_SKIP() << "runs only in the namespace without a database";
  Site site("daysdown", nullptr);
  SITE_READY(site);
  for (const char* target : {"/dan/2026-01-05", "/feed.atom", "/sitemap.xml"}) {
    SCOPED_TRACE(target);
    Reply r = Fetch("GET", target);
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.Header("content-type"), "text/plain; charset=utf-8");
    EXPECT_GT(r.body.size(), 1u);
    EXPECT_EQ(r.body.back(), '\n');
    EXPECT_EQ(r.Header("retry-after"), "2") << "the database out of reach: ask again soon";
  }
  EXPECT_EQ(Fetch("GET", "/dan/2026-02-30").status, 404);
  EXPECT_EQ(Fetch("GET", "/robots.txt").status, 200);
}

}  // namespace
