// The site's pages as one object: it receives what opens a store handle, the template set,
// the clock and the base URL, and serves every page that reads the store through one
// skeleton (open a handle, run the page's query, write the page; every failure ends the
// request with the plain-text error reply; the handle is closed on every path). main builds
// the one instance and hands it to the route table (routes.h).
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "internal/server/store.h"
#include "internal/server/templates.h"
#include "internal/server/urls.h"
#include "lib/base/error.h"
#include "lib/base/time.h"
#include "lib/htmltemplate/value.h"
#include "lib/http/http.h"

namespace server {

// The page templates the server renders: a template set is of no use to it without them.
// The day pages are the home page's template with a day of their own.
inline constexpr std::array<std::string_view, 2> kPageTemplates = {"homeHTML", "articleHTML"};

// How many articles the feed carries, and how many days back the sitemap reaches (today
// included).
inline constexpr std::int64_t kFeedArticles = 50;
inline constexpr std::int64_t kSitemapDays = 30;
// The news sitemap's window and its most articles, as news crawlers take them.
inline constexpr std::int64_t kNewsHours = 48;
inline constexpr std::int64_t kNewsArticles = 1000;

// The status of a query's failure. Only a lookup of one thing that found no row means the
// page does not exist (404); any other failure is the database's, not the page's (500), so
// that browsers, caches and crawlers are not told that an existing page is gone.
int QueryFailureStatus(bool lookup, const base::Error& err);
// Whether a database failure means the database is out of reach or going away (the page
// will be back): the error reply then carries a Retry-After, which the sidecar shows readers
// as a 503; its status stays the page's own.
bool DatabaseOutOfReach(const base::Error& err);
// Adds that Retry-After to the reply `wr` when `err` is such a failure; before ErrorReply.
void MarkRetryable(http::ResponseWriter& wr, const base::Error& err);

class Pages {
 public:
  using Clock = model::Clock;

  // `templates` must outlive the pages. `now` is the clock of "today" (the process's local
  // zone); `siteURL` a base URL checked by ParseSiteURL, for absolute links.
  Pages(StoreFactory connect, const TemplateSet& templates, Clock now = base::Now,
        std::string site_url = std::string(kDefaultSiteURL));

  // "/": today's articles with "homeHTML", linking to yesterday; every failure 500. Beside
  // each listed article, its card (cards.h); the page's canonical address and the site's.
  void Home(http::ResponseWriter& wr, http::Request& req) const;
  // "/{id}/{slug}": one article with "articleHTML", its canonical address, link-preview
  // description, machine-readable instant and day; 404 when there is none, other failures 500.
  void Article(http::ResponseWriter& wr, http::Request& req) const;
  // "/dan/{date}": that day's articles with "homeHTML" like the home page's, linking to the
  // day before and, unless it is in the future, the day after. Not a real date, or a day
  // after today: the not-found reply. A past day's page is built whole and served with its
  // ETag (304 when it matches).
  void Day(http::ResponseWriter& wr, http::Request& req) const;
  // "/feed.atom": the newest kFeedArticles articles as Atom, with ETag.
  void Feed(http::ResponseWriter& wr, http::Request& req) const;
  // "/sitemap.xml": the last kSitemapDays days' day pages and articles, with ETag.
  void Sitemap(http::ResponseWriter& wr, http::Request& req) const;
  // "/sitemap-news.xml": the articles of the last kNewsHours hours, at most kNewsArticles,
  // newest first, in the news sitemap's form, with ETag.
  void NewsSitemap(http::ResponseWriter& wr, http::Request& req) const;
  // "/robots.txt": everything may be crawled; names both sitemaps. Reads no store.
  void Robots(http::ResponseWriter& wr, http::Request& req) const;
  // "/preview.png" and "/icon.png": the images of images.h, kept by caches for a year (their
  // addresses' bytes change only with a new build), with ETag and Last-Modified.
  void Preview(http::ResponseWriter& wr, http::Request& req) const;
  void Icon(http::ResponseWriter& wr, http::Request& req) const;

 private:
  // The skeleton every page that reads the store runs: `query(store)` gives (result, error);
  // `write(result)` puts the page into `wr` and gives the rendering error. `lookup`: the
  // query looks up one thing (see QueryFailureStatus).
  template <class Query, class Write>
  void Serve(http::ResponseWriter& wr, bool lookup, Query&& query, Write&& write) const;

  StoreFactory connect_;
  const TemplateSet& templates_;
  Clock now_;
  // The keys every HTML page gets: its links' start and the site's addresses.
  void AddSiteKeys(htmltemplate::Value::Map& data) const;

  std::string siteURL_;
  std::string homeURL_;     // siteURL_ + "/", made once: every page links home
  std::string sitePath_;    // SitePath(siteURL_): what every on-page link starts with
  std::string previewURL_;  // the link previews' picture, kPreviewPath under siteURL_
  std::string iconURL_;     // the square icon, kIconPath under siteURL_
};

}  // namespace server
