// Router logic without a network: cleaning and redirects, matching and variables, template
// syntax, the not-found reply, and paths of a mebibyte.
#include "lib/router/router.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <string_view>

#include "tests/support/recorder.h"

namespace {

using testsupport::Recorder;

// A request as the server hands it over: `path` decoded, the rest as sent.
http::Request MakeRequest(std::string path, std::string query = "", bool has_query = false) {
  http::Request req;
  req.method = "GET";
  req.path = std::move(path);
  req.raw_path = req.path;
  req.raw_query = std::move(query);
  req.has_query = has_query || !req.raw_query.empty();
  req.target = req.raw_path + (req.has_query ? "?" + req.raw_query : "");
  req.host = "example.test";
  return req;
}

// The site's two routes, with handlers that report what they saw.
struct SiteRoutes {
  SiteRoutes() {
    r.Handle("/", [this](http::ResponseWriter& w, http::Request&) {
      hit = "root";
      (void)w.Write("root");
    });
    r.Handle("/{id:[0-9]+}/{slug}", [this](http::ResponseWriter& w, http::Request& req) {
      hit = "article";
      id = std::string(req.PathValue("id"));
      slug = std::string(req.PathValue("slug"));
      (void)w.Write("article");
    });
  }
  router::Router r;
  std::string hit, id, slug;
};

void ExpectNotFound(const Recorder& rec) {
  EXPECT_EQ(rec.status(), 404);
  EXPECT_EQ(rec.headers().Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(rec.headers().Get("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(rec.body(), "404 page not found\n");
}

TEST(RouterMatch, SiteRouteTable) {
  struct Case {
    std::string path;  // decoded
    std::string query;
    std::string hit;  // empty: the not-found reply
    std::string id, slug;
  };
  const Case cases[] = {
      {"/", "", "root", "", ""},
      {"/", "page=2", "root", "", ""},
      {"/12/some-slug", "", "article", "12", "some-slug"},
      {"/012/x", "", "article", "012", "x"},
      {"/99999999999999999999999999/x", "", "article", "99999999999999999999999999", "x"},
      {"/12/some-slug/", "", "", "", ""},  // trailing slash survives cleaning; no redirect
      {"/12", "", "", "", ""},
      {"/12/", "", "", "", ""},
      {"/abc/x", "", "", "", ""},
      {"/index.html", "", "", "", ""},
      {"/favicon.ico", "", "", "", ""},
      {"/12/x/y", "", "", "", ""},
      // Decoded by the server: %2F, %20, %31%32, %0A, %00, %FF, UTF-8 é, an encoded "?".
      {"/12/a/b", "", "", "", ""},
      {"/12/a b", "", "article", "12", "a b"},
      {"/12/x", "", "article", "12", "x"},
      {std::string("/12/a\nb"), "", "article", "12", "a\nb"},
      {std::string("/12/a\0b", 7), "", "article", "12", std::string("a\0b", 3)},
      {"/12/\xFF", "", "article", "12", "\xFF"},
      {"/12/\xC3\xA9", "", "article", "12", "\xC3\xA9"},
      {"/12/why?", "q", "article", "12", "why?"},
      {"/\xD9\xA1\xD9\xA2/x", "", "", "", ""},  // Arabic-Indic digits are not [0-9]
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("path " + c.path);
    SiteRoutes site;
    Recorder rec;
    http::Request req = MakeRequest(c.path, c.query);
    site.r.ServeHTTP(rec, req);
    EXPECT_EQ(site.hit, c.hit);
    if (c.hit.empty()) {
      ExpectNotFound(rec);
    } else {
      EXPECT_EQ(rec.status(), 200);
      EXPECT_EQ(site.id, c.id);
      EXPECT_EQ(site.slug, c.slug);
    }
  }
}

TEST(RouterMatch, EveryMethodReachesTheHandler) {
  for (const char* method : {"GET", "HEAD", "POST", "PUT", "DELETE", "OPTIONS", "BREW"}) {
    SCOPED_TRACE(method);
    SiteRoutes site;
    Recorder rec;
    http::Request req = MakeRequest("/7/x");
    req.method = method;
    site.r.ServeHTTP(rec, req);
    EXPECT_EQ(site.hit, "article");
    EXPECT_EQ(rec.status(), 200);
  }
}

TEST(RouterClean, RedirectsToTheCleanPath) {
  struct Case {
    std::string path;  // decoded
    std::string query;
    bool has_query;
    std::string location;  // empty: clean, no redirect
  };
  const Case cases[] = {
      {"//12/x", "a=1", true, "/12/x?a=1"},
      {"/12/x/.", "", false, "/12/x"},
      {"/.", "", false, "/"},
      {"/..", "", false, "/"},
      {"/12/../", "", false, "/"},
      {"/../../12/x", "", false, "/12/x"},
      {"/a/./b/../../c/", "", false, "/c/"},
      {"/a//", "", false, "/a/"},
      {"", "", false, "/"},
      {"12/x", "", false, "/12/x"},
      {"/12/x/..", "", false, "/12"},
      {"/...", "", false, ""},  // three dots is an ordinary segment
      {"/.a/..b/", "", false, ""},
      // The query travels exactly as sent, a lone "?" included.
      {"//", "", true, "/?"},
      {"/12//x", "a=%2F&b=c d", true, "/12/x?a=%2F&b=c d"},
      // ... except control bytes, which would end the header line.
      {"//", "a\r\nSet-Cookie: x\x7F\x01", true, "/?a%0D%0ASet-Cookie: x%7F%01"},
      // The clean path is re-encoded: nothing in it can end the path or the header line.
      {"//a b/x?y#z%", "", false, "/a%20b/x%3Fy%23z%25"},
      {"//l\r\nSet-Cookie: x", "", false, "/l%0D%0ASet-Cookie:%20x"},
      {"//\xC3\xA9\xFF", "", false, "/%C3%A9%FF"},
      {"//-._~!$&'()*+,;=:@", "", false, "/-._~!$&'()*+,;=:@"},
      // Never a scheme-relative Location that would leave the site.
      {"///evil.example/x", "", false, "/evil.example/x"},
      {"/../\\/evil", "", false, "/%5C/evil"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("path " + c.path);
    SiteRoutes site;
    Recorder rec;
    http::Request req = MakeRequest(c.path, c.query, c.has_query);
    site.r.ServeHTTP(rec, req);
    if (c.location.empty()) {
      EXPECT_FALSE(rec.headers().Has("Location"));
      EXPECT_NE(rec.status(), 301);
      continue;
    }
    EXPECT_EQ(site.hit, "") << "a handler ran for an unclean path";
    EXPECT_EQ(rec.status(), 301);
    EXPECT_EQ(rec.headers().Get("Location"), c.location);
    EXPECT_EQ(rec.body(), "");
    EXPECT_FALSE(rec.headers().Has("Content-Type"));
  }
}

TEST(RouterClean, AbsoluteFormTargetGetsAnAbsoluteLocation) {
  SiteRoutes site;
  Recorder rec;
  http::Request req = MakeRequest("//12/./x", "", true);
  req.scheme = "http";
  req.authority = "example.test:8080";
  req.target = "http://example.test:8080//12/./x?";
  site.r.ServeHTTP(rec, req);
  EXPECT_EQ(rec.status(), 301);
  EXPECT_EQ(rec.headers().Get("Location"), "http://example.test:8080/12/x?");

  // An absolute-form target without a path.
  Recorder rec2;
  http::Request bare = MakeRequest("");
  bare.scheme = "http";
  bare.authority = "example.test";
  bare.target = "http://example.test";
  site.r.ServeHTTP(rec2, bare);
  EXPECT_EQ(rec2.status(), 301);
  EXPECT_EQ(rec2.headers().Get("Location"), "http://example.test/");
}

TEST(RouterTemplate, VariablesAndOrder) {
  struct Case {
    std::string tmpl;
    std::string path;
    std::map<std::string, std::string> vars;  // empty with matches=false
    bool matches;
  };
  const Case cases[] = {
      // The user regex is one unit: its alternation does not swallow the literal text.
      {"/{x:a|bc}", "/bc", {{"x", "bc"}}, true},
      {"/{x:a|bc}", "/a", {{"x", "a"}}, true},
      {"/{x:a|bc}d", "/bcd", {{"x", "bc"}}, true},
      {"/{x:a|bc}d", "/a", {}, false},
      // Nested braces, groups of its own, several variables in one segment.
      {"/{x:[a-z]{2}}", "/ab", {{"x", "ab"}}, true},
      {"/{x:[a-z]{2}}", "/abc", {}, false},
      // Several counted repeats in one variable: each closing brace of a count ends no variable.
      {"/dan/{date:[0-9]{4}-[0-9]{2}-[0-9]{2}}", "/dan/2026-02-30", {{"date", "2026-02-30"}}, true},
      {"/dan/{date:[0-9]{4}-[0-9]{2}-[0-9]{2}}", "/dan/2026-2-30", {}, false},
      {"/dan/{date:[0-9]{4}-[0-9]{2}-[0-9]{2}}", "/dan/2026-02-301", {}, false},
      {"/{x:(ab)+}/{y}", "/abab/z", {{"x", "abab"}, {"y", "z"}}, true},
      {"/{x:(?P<n>a)(b)(?:c)}/{y:(d)+}/{z}",
       "/abc/dd/e",
       {{"x", "abc"}, {"y", "dd"}, {"z", "e"}},
       true},
      {"/{a}-{b:[0-9]+}", "/x-y-12", {{"a", "x-y"}, {"b", "12"}}, true},
      // More groups than the router keeps inline.
      {"/{x:(a)(b)(c)(d)(e)(f)(g)(h)(i)}/{y}",
       "/abcdefghi/z",
       {{"x", "abcdefghi"}, {"y", "z"}},
       true},
      // Literal text is literal, regex metacharacters included.
      {"/a.b", "/a.b", {}, true},
      {"/a.b", "/axb", {}, false},
      {"/(x)+", "/(x)+", {}, true},
      {"/{x}", "/", {}, false},  // the default pattern needs one byte
      // The whole path must match, not a prefix or a suffix.
      {"/{id:[0-9]+}", "/12x", {}, false},
      {"/{id:[0-9]+}", "x/12", {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tmpl + " on " + c.path);
    router::Router r;
    std::map<std::string, std::string> got;
    bool called = false;
    r.Handle(c.tmpl, [&](http::ResponseWriter&, http::Request& req) {
      called = true;
      for (const auto& [name, value] : c.vars) got[name] = std::string(req.PathValue(name));
    });
    ASSERT_TRUE(r.Err().Empty()) << r.Err().Text();
    Recorder rec;
    http::Request req = MakeRequest(c.path);
    r.ServeHTTP(rec, req);
    EXPECT_EQ(called, c.matches);
    if (c.matches) {
      EXPECT_EQ(got, c.vars);
    }
  }
}

// A route is passed by without running its pattern when the path lies outside the range of
// texts the pattern can match, and a template without variables is compared as text. Paths at
// the edges of those ranges must still reach the route they match, and only it.
TEST(RouterTemplate, PathsAtTheEdgesOfWhatARouteCanMatch) {
  struct Case {
    std::string tmpl;
    std::string path;
    bool matches;
  };
  const std::string a100(100, 'a');
  const Case cases[] = {
      {"/{id:[0-9]+}/{slug}", "/0/x", true},
      {"/{id:[0-9]+}/{slug}", "/9/x", true},
      {"/{id:[0-9]+}/{slug}", "/99999999999999999999/\xFF\xFF", true},
      {"/{id:[0-9]+}/{slug}", "/:/x", false},
      {"/{id:[0-9]+}/{slug}", "/nope", false},
      {"/{id:[0-9]+}/{slug}", "/", false},
      {"/dan/{d:[0-9]{4}-[0-9]{2}-[0-9]{2}}", "/dan/0000-00-00", true},
      {"/dan/{d:[0-9]{4}-[0-9]{2}-[0-9]{2}}", "/dan/9999-99-99", true},
      {"/dan/{d:[0-9]{4}-[0-9]{2}-[0-9]{2}}", "/dan/9999-99-990", false},
      {"/dan/{d:[0-9]{4}-[0-9]{2}-[0-9]{2}}", "/dan", false},
      // Beyond the 64 bytes the bound keeps.
      {"/{x:a{100}}", "/" + a100, true},
      {"/{x:a{100}}", "/" + a100 + "a", false},
      {"/{x:a+}", "/" + a100 + a100, true},
      // Bytes above 0x7F order after every ASCII byte.
      {"/{x:(?:\xC3\xA9)+}", "/\xC3\xA9\xC3\xA9", true},
      {"/{x:\xC3\xA9+}", "/\xC3\xA9\xA9", true},
      {"/{x:[\x80-\xFF]+}", "/\xFF", true},
      {"/{x:[\x80-\xFF]+}", "/~", false},
      {"/{x:(?i)abc}", "/ABC", true},
      {"/{x:(?i)abc}", "/aBc", true},
      {"/{x:.*}", "/", true},
      {"/{x:.*}", "/\xFF/\xFF", true},
      {"/{x:|b}c", "/c", true},
      {"/{x:|b}c", "/bc", true},
      {"/{x:|b}c", "/d", false},
      // The literal text between variables, in order, at the start and at the end.
      {"/{id:[0-9]+}/{slug}", "/123abc", false},
      {"/{a}-{b:[0-9]+}", "/x-y-12", true},
      {"/{a}-{b:[0-9]+}", "/xy12", false},
      {"/{x}.html", "/a.html", true},
      {"/{x}.html", "/a.htm", false},
      {"/{x}.html", "/.html", false},
      {"/{x:.*}/end", "/a/b/end", true},
      {"/{x:.*}/end", "/end", false},
      {"/{x:.*}/end", "/a/end", true},
      {"/{x:[a-z]+}/{y:[a-z]+}/{z:[a-z]+}", "/a/b/c", true},
      {"/{x:[a-z]+}/{y:[a-z]+}/{z:[a-z]+}", "/a/b", false},
      {"/{x:.*}ab{y:.*}ab", "/abab", true},
      {"/{x:.*}ab{y:.*}ab", "/aba", false},
      {"{x:/.*}", "/anything", true},
      // Literal templates: the exact text only.
      {"/feed.atom", "/feed.atom", true},
      {"/feed.atom", "/feed.atom/", false},
      {"/feed.atom", "/feed.ato", false},
      {"/feed.atom", "/Feed.atom", false},
      {"/", "/", true},
      {"/", "/x", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tmpl + " on " + c.path);
    router::Router r;
    bool called = false;
    r.Handle(c.tmpl, [&](http::ResponseWriter&, http::Request&) { called = true; });
    ASSERT_TRUE(r.Err().Empty()) << r.Err().Text();
    Recorder rec;
    http::Request req = MakeRequest(c.path);
    r.ServeHTTP(rec, req);
    EXPECT_EQ(called, c.matches);
    if (!c.matches) ExpectNotFound(rec);
    // A handler may wait, so the router must never claim a path a route matches as one it
    // answers itself (the server would then run that handler on its loop).
    if (c.matches) {
      EXPECT_FALSE(r.AnswersItself(c.path));
    }
  }
}

TEST(RouterMatch, AnswersItselfOnlyWhereNoHandlerRuns) {
  struct Case {
    std::string path;
    bool itself;
  };
  const Case cases[] = {
      {"/", false},
      {"/12/some-slug", false},
      {"/feed.atom", false},
      {"/dan/2026-12-21", false},
      // The redirects to the clean form.
      {"//", true},
      {"/12/../x", true},
      {"", true},
      // Paths outside every route's range or lacking its literal text.
      {"/favicon.ico", true},
      {"/nope", true},
      {"/123abc", true},
  };
  router::Router r;
  int handled = 0;
  for (const char* t :
       {"/", "/{id:[0-9]+}/{slug}", "/dan/{d:[0-9]{4}-[0-9]{2}-[0-9]{2}}", "/feed.atom"}) {
    r.Handle(t, [&](http::ResponseWriter&, http::Request&) { ++handled; });
  }
  ASSERT_TRUE(r.Err().Empty());
  for (const Case& c : cases) {
    SCOPED_TRACE("path " + c.path);
    EXPECT_EQ(r.AnswersItself(c.path), c.itself);
    Recorder rec;
    http::Request req = MakeRequest(c.path);
    const int before = handled;
    r.ServeHTTP(rec, req);
    EXPECT_EQ(handled == before, c.itself);
  }
}

TEST(RouterTemplate, FirstRegisteredMatchWinsWithItsOwnVariables) {
  router::Router r;
  std::string hit;
  r.Handle("/{x:[a-z]+}/{y:[0-9]}", [&](http::ResponseWriter&, http::Request&) { hit = "digits"; });
  r.Handle("/{p}/{q}", [&](http::ResponseWriter&, http::Request& req) {
    hit = "any";
    EXPECT_EQ(req.PathValue("x"), "") << "a failed route left its variables behind";
    EXPECT_EQ(req.PathValue("p"), "ab");
    EXPECT_EQ(req.PathValue("q"), "cd");
  });
  r.Handle("/ab/cd", [&](http::ResponseWriter&, http::Request&) { hit = "literal"; });
  Recorder rec;
  http::Request req = MakeRequest("/ab/cd");
  r.ServeHTTP(rec, req);
  EXPECT_EQ(hit, "any");
}

TEST(RouterTemplate, MalformedTemplatesAddNoRoute) {
  for (const char* tmpl : {"/{", "/{x", "/}", "/{x:[0-9]+", "/{}", "/{:[0-9]+}", "/{x:}", "/{x:(}",
                           "/{x:[a-}", "/{x:a{2}", "/{x:a)(b}"}) {
    SCOPED_TRACE(tmpl);
    router::Router r;
    bool called = false;
    r.Handle(tmpl, [&](http::ResponseWriter&, http::Request&) { called = true; });
    EXPECT_FALSE(r.Err().Empty());
    EXPECT_NE(r.Err().Text().find(tmpl), std::string::npos) << r.Err().Text();
    // A later valid route still works; the bad one never matches anything.
    r.Handle("/{any:.*}", [&](http::ResponseWriter&, http::Request&) {});
    Recorder rec;
    http::Request req = MakeRequest("/x");
    r.ServeHTTP(rec, req);
    EXPECT_FALSE(called);
    EXPECT_EQ(rec.status(), 200);
  }
}

TEST(RouterLimits, MebibytePathsAreAnswered) {
  const std::size_t mib = 1 << 20;
  {
    SiteRoutes site;
    Recorder rec;
    http::Request req = MakeRequest("/" + std::string(mib, 'a'));
    site.r.ServeHTTP(rec, req);
    ExpectNotFound(rec);
  }
  {
    SiteRoutes site;
    Recorder rec;
    http::Request req = MakeRequest("/" + std::string(mib, '7') + "/" + std::string(mib, 's'));
    site.r.ServeHTTP(rec, req);
    EXPECT_EQ(site.hit, "article");
    EXPECT_EQ(site.id.size(), mib);
    EXPECT_EQ(site.slug.size(), mib);
  }
  {
    // Cleaning a mebibyte of ".." and of slashes.
    std::string dots;
    while (dots.size() < mib) dots += "/a/..";
    SiteRoutes site;
    Recorder rec;
    http::Request req = MakeRequest(dots + "/" + std::string(mib, '/') + "12/x");
    site.r.ServeHTTP(rec, req);
    EXPECT_EQ(rec.status(), 301);
    EXPECT_EQ(rec.headers().Get("Location"), "/12/x");
  }
}

}  // namespace
