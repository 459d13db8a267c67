// The route table of the site: which paths reach a page handler, which get the router's own
// 404 or 301. Only the router's replies are asserted, so the test holds for any handler.
#include "internal/server/routes.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/support/recorder.h"

namespace {

using testsupport::Recorder;

TEST(CreateRoutes, SiteTable) {
  enum Want { kHandler, kNotFound, kRedirect };
  struct Case {
    std::string path;  // decoded, as the server hands it over
    Want want;
    std::string location = "";
  };
  const Case cases[] = {
      {"/", kHandler},
      {"/12/some-slug", kHandler},
      {"/012/x", kHandler},
      {"/12/a b", kHandler},
      {"/12/some-slug/", kNotFound},
      {"/12", kNotFound},
      {"/12/", kNotFound},
      {"/abc/x", kNotFound},
      {"/index.html", kNotFound},
      {"/favicon.ico", kNotFound},
      {"/12/a/b", kNotFound},
      {"//12/x", kRedirect, "/12/x"},
      {"/12/x/.", kRedirect, "/12/x"},
      {"/12/../", kRedirect, "/"},
      // The day pages, the feed, the sitemap and robots.txt; near misses stay not found.
      {"/dan/2026-12-20", kHandler},
      {"/feed.atom", kHandler},
      {"/sitemap.xml", kHandler},
      {"/robots.txt", kHandler},
      {"/sitemap-news.xml", kHandler},
      {"/preview.png", kHandler},
      {"/icon.png", kHandler},
      {"/preview.jpg", kNotFound},
      {"/icon.png/", kNotFound},
      {"/dan/2026-1-20", kNotFound},
      {"/dan/2026-12-20/", kNotFound},
      {"/dan/20261220", kNotFound},
      {"/dan", kNotFound},
      {"/feed.xml", kNotFound},
      {"/feed.atom/", kNotFound},
      {"/dan/2026-12-20/x", kNotFound},
  };
  // Pages whose store cannot be opened: every handler answers, with a 500 of its own.
  const server::TemplateSet no_templates;
  const server::Pages pages(
      [] {
        return base::Result<std::unique_ptr<server::ArticleStore>>(
            nullptr, base::ConnectionError("sql: cannot connect"));
      },
      no_templates);
  const std::unique_ptr<router::Router> routes = server::CreateRoutes(pages);
  ASSERT_TRUE(routes->Err().Empty()) << routes->Err().Text();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    Recorder rec;
    http::Request req;
    req.method = "GET";
    req.target = req.raw_path = req.path = c.path;
    req.host = "127.0.0.1:8080";
    routes->ServeHTTP(rec, req);
    const bool router_404 = rec.status() == 404 && rec.body() == "404 page not found\n";
    switch (c.want) {
      case kHandler:
        EXPECT_FALSE(router_404);
        EXPECT_NE(rec.status(), 301);
        break;
      case kNotFound:
        EXPECT_TRUE(router_404) << rec.status() << " " << rec.body();
        break;
      case kRedirect:
        EXPECT_EQ(rec.status(), 301);
        EXPECT_EQ(rec.headers().Get("Location"), c.location);
        break;
    }
  }
}

}  // namespace
