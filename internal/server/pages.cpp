#include "internal/server/pages.h"

#include <exception>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "internal/server/cards.h"
#include "internal/server/conditional.h"
#include "internal/server/days.h"
#include "internal/server/feed.h"
#include "internal/server/images.h"
#include "internal/server/preview.h"
#include "internal/server/sitemap.h"
#include "lib/base/writer.h"
#include "lib/htmltemplate/value.h"

namespace server {
namespace {

constexpr int kStatusNotFound = 404;
constexpr int kStatusInternal = 500;
// A database out of reach is mostly back within a second or two (a restart, PgBouncer
// reconnecting): a client may ask again that soon. The sidecar gives readers its own value.
constexpr std::string_view kRetryAfterSeconds = "2";
constexpr std::string_view kPageTitle = "Pocetna";
// The router's own reply for a path it does not serve; a day that does not exist gets it too.
constexpr std::string_view kNotFound = "404 page not found";

// How long a proxy may keep what it fetched before asking again (with If-None-Match). A day
// two or more days back no longer changes; yesterday's page still does while its age labels
// count hours.
constexpr std::string_view kCacheFeed = "public, max-age=300";
constexpr std::string_view kCacheSitemap = "public, max-age=3600";
constexpr std::string_view kCacheSettledDay = "public, max-age=86400";
constexpr std::string_view kCacheYesterday = "public, max-age=300";
constexpr std::string_view kCacheImmutable = "public, max-age=31536000, immutable";

// The sitemap protocol's limit, less the home page and the day pages.
constexpr std::int64_t kSitemapArticles = 50000 - 1 - kSitemapDays;

using htmltemplate::Value;

// The links to the nearest earlier and later days that have articles, the later one only up
// to today: a crawler following them walks the stored days and nothing else.
void AddDayLinks(Value::Map& data, std::int64_t today, const model::DayNeighbours& around) {
  if (around.before) {
    if (const std::int64_t prev = DayOf(*around.before); NamedDay(prev)) {
      data.emplace("prevDay", Value(DayName(prev)));
      data.emplace("prevDayLabel", Value(DayLabel(prev)));
    }
  }
  if (around.after) {
    if (const std::int64_t next = DayOf(*around.after); next <= today && NamedDay(next)) {
      data.emplace("nextDay", Value(DayName(next)));
      data.emplace("nextDayLabel", Value(DayLabel(next)));
    }
  }
}

// A listing's articles and the days on either side that have some.
struct Listing {
  std::vector<model::DisplayArticle> articles;
  model::DayNeighbours around;
};

// The listing of the day of `day`: its articles, then its neighbours, on one handle.
base::Result<Listing> ListDay(ArticleStore& store, const base::Time& day) {
  base::Result<Listing> out;
  auto [articles, err] = store.ArticlesForDay(day);
  if (err) {
    out.second = std::move(err);
    return out;
  }
  auto [around, nerr] = store.Neighbours(day);
  out.first.articles = std::move(articles);
  out.first.around = around;
  out.second = std::move(nerr);
  return out;
}

// The newest created_at of what a page shows: its Last-Modified; none for an empty page.
template <class Items>
std::optional<base::Time> Newest(const Items& items) {
  std::optional<base::Time> newest;
  for (const auto& item : items) {
    const base::Time& t = item.CreatedAt;
    if (!newest || t.sec > newest->sec || (t.sec == newest->sec && t.nsec > newest->nsec)) {
      newest = t;
    }
  }
  return newest;
}

// Room for a listing page of these articles, so that building it whole does not copy it
// over and over while it grows: each card shows its texts once or twice in some markup. An
// untouched rest of a generous guess costs nothing. A card shows an excerpt, not the text.
std::size_t PageSizeGuess(const std::vector<model::DisplayArticle>& articles) {
  std::size_t n = 16384;
  for (const model::DisplayArticle& a : articles) {
    n += 768 + 2 * a.Title.size() + kExcerptBytes + 2 * a.Slug.size() + a.FormatedCreatedAt.size();
  }
  return n;
}

}  // namespace

// A database that cannot be reached or is going away: no connection, a login or statement
// past its deadline, a connection error from the server or the pooler (SQLSTATE class 08:
// PgBouncer sends 08P01 for its query_wait_timeout and query_timeout, and for a login it
// refuses), or the server shutting down or starting (57P01-57P03). Its error reply keeps the
// page's status and says when to ask again (MarkRetryable).
bool DatabaseOutOfReach(const base::Error& err) {
  if (err.Is(base::ErrorKind::kConnection) || err.Is(base::ErrorKind::kTimeout)) return true;
  if (!err.Is(base::ErrorKind::kServer)) return false;
  const std::string_view code = err.Code();
  return code.substr(0, 2) == "08" || code == "57P01" || code == "57P02" || code == "57P03";
}

void MarkRetryable(http::ResponseWriter& wr, const base::Error& err) {
  if (DatabaseOutOfReach(err)) wr.header().Set("Retry-After", kRetryAfterSeconds);
}

int QueryFailureStatus(bool lookup, const base::Error& err) {
  return lookup && err.Is(base::ErrorKind::kNotFound) ? kStatusNotFound : kStatusInternal;
}

Pages::Pages(StoreFactory connect, const TemplateSet& templates, Clock now, std::string site_url)
    : connect_(std::move(connect)),
      templates_(templates),
      now_(std::move(now)),
      siteURL_(std::move(site_url)),
      homeURL_(siteURL_ + "/"),
      sitePath_(SitePath(siteURL_)),
      previewURL_(siteURL_ + "/preview.png"),
      iconURL_(siteURL_ + "/icon.png") {}

void Pages::AddSiteKeys(Value::Map& data) const {
  data.emplace("home", Value::BorrowText(homeURL_));
  data.emplace("base", Value::BorrowText(sitePath_));
  data.emplace("preview", Value::BorrowText(previewURL_));
  data.emplace("logo", Value::BorrowText(iconURL_));
}

template <class Query, class Write>
void Pages::Serve(http::ResponseWriter& wr, bool lookup, Query&& query, Write&& write) const {
  auto [store, err] = connect_();
  if (err || store == nullptr) {
    MarkRetryable(wr, err);
    http::ErrorReply(wr, err ? err.Text() : "store: no handle", kStatusInternal);
    return;
  }
  // `store` owns the handle: it is closed when this returns, whichever way it leaves (after
  // the page, a rendering failure or an error reply), and just after the reply has ended,
  // so that the reply's last bytes go out with the rest of it, not on their own after the
  // close.
  struct EndReply {
    http::ResponseWriter& w;
    const int unwinding = std::uncaught_exceptions();
    ~EndReply() {
      // A handler that failed unexpectedly (out of memory) leaves its reply unended: the
      // server then closes the connection without completing it, so the client cannot take
      // a cut page for a whole one.
      if (std::uncaught_exceptions() > unwinding) return;
      // A reply that cannot reach its client leaves nobody to tell.
      static_cast<void>(w.End());
    }
  } end_reply{wr};
  auto [result, qerr] = query(*store);
  if (qerr) {
    MarkRetryable(wr, qerr);
    http::ErrorReply(wr, qerr.Text(), QueryFailureStatus(lookup, qerr));
    return;
  }
  // After output began, the reply keeps its 200 and only the error's text is appended.
  if (base::Error werr = write(result)) http::ErrorReply(wr, werr.Text(), kStatusInternal);
}

void Pages::Home(http::ResponseWriter& wr, http::Request&) const {
  const base::Time now = now_();
  Serve(
      wr, false, [&](ArticleStore& store) { return ListDay(store, now); },
      [&](const Listing& listing) {
        const std::vector<model::DisplayArticle>& articles = listing.articles;
        // The lists are borrowed: they outlive the rendering, which ends before Serve does.
        const CardList cards(articles, sitePath_);
        Value::Map data{
            {"title", Value(std::string(kPageTitle))},
            {"articles", Value::BorrowList(std::span<const model::DisplayArticle>(articles))},
            {"cards", Value::BorrowList(cards.cards())},
            {"canonical", Value::BorrowText(homeURL_)},
        };
        AddSiteKeys(data);
        AddDayLinks(data, DayOf(now), listing.around);
        return RenderTemplate(templates_, wr, "homeHTML", Value(std::move(data)));
      });
}

void Pages::Article(http::ResponseWriter& wr, http::Request& req) const {
  Serve(
      wr, true,
      [&](ArticleStore& store) {
        return store.ArticleByID(articleID(req.PathValue("id")),
                                 std::string(req.PathValue("slug")));
      },
      [&](const model::DisplayArticle& article) {
        Value::Map data{
            {"title", Value(std::string(kPageTitle))},
            {"article", Value::BorrowRecord(article)},
            {"canonical", Value(ArticleURL(siteURL_, article.ID, article.Slug))},
            {"description", Value(Description(article.Content.text))},
            {"published", Value(MachineInstant(article.CreatedAt))},
            {"headline", Value(Headline(article.Title))},
            {"authorURL", Value(SiteOf(article.OriginalUrl))},
        };
        AddSiteKeys(data);
        if (const std::int64_t day = DayOf(article.CreatedAt); NamedDay(day)) {
          data.emplace("day", Value(DayName(day)));
          data.emplace("dayLabel", Value(DayLabel(day)));
        }
        return RenderTemplate(templates_, wr, "articleHTML", Value(std::move(data)));
      });
}

void Pages::Day(http::ResponseWriter& wr, http::Request& req) const {
  const std::optional<std::int64_t> day = ParseDay(req.PathValue("date"));
  if (!day) {
    http::ErrorReply(wr, kNotFound, kStatusNotFound);
    return;
  }
  // A day after today has had no news yet and will get its page when it comes: now it does
  // not exist, or every future date would be a page of its own for crawlers to walk.
  const std::int64_t today = DayOf(now_());
  if (*day > today) {
    http::ErrorReply(wr, kNotFound, kStatusNotFound);
    return;
  }
  Serve(
      wr, false, [&](ArticleStore& store) { return ListDay(store, NoonOf(*day)); },
      [&](const Listing& listing) -> base::Error {
        const std::vector<model::DisplayArticle>& articles = listing.articles;
        // A past day before the oldest stored article has had no news and never will: like a
        // day after today it does not exist, so that no crawler walks back to year 1.
        if (*day < today && articles.empty() && !listing.around.before) {
          http::ErrorReply(wr, kNotFound, kStatusNotFound);
          return {};
        }
        const CardList cards(articles, sitePath_);
        const std::string day_name = DayName(*day);
        Value::Map map{
            {"title", Value("Vijesti " + DayLabel(*day))},
            {"articles", Value::BorrowList(std::span<const model::DisplayArticle>(articles))},
            {"cards", Value::BorrowList(cards.cards())},
            {"canonical", Value(siteURL_ + "/dan/" + day_name)},
            {"day", Value(day_name)},
            {"dayLabel", Value(DayLabel(*day))},
        };
        if (*day < today) map.emplace("past", Value(true));
        AddSiteKeys(map);
        AddDayLinks(map, today, listing.around);
        const Value data(std::move(map));
        if (*day >= today) return RenderTemplate(templates_, wr, "homeHTML", data);
        // A past day: the whole page first, for its ETag; a rendering failure then leaves
        // nothing written, so its reply is a clean 500.
        base::StringWriter page;
        page.out.reserve(PageSizeGuess(articles));
        if (base::Error err = RenderTemplate(templates_, page, "homeHTML", data)) return err;
        return ServeConditional(wr, req, page.out, "",
                                *day <= today - 2 ? kCacheSettledDay : kCacheYesterday,
                                Newest(articles));
      });
}

void Pages::Feed(http::ResponseWriter& wr, http::Request& req) const {
  Serve(
      wr, false, [&](ArticleStore& store) { return store.LatestArticles(kFeedArticles); },
      [&](const std::vector<model::DisplayArticle>& articles) {
        return ServeConditional(wr, req, AtomFeed(siteURL_, articles),
                                "application/atom+xml; charset=utf-8", kCacheFeed,
                                Newest(articles));
      });
}

void Pages::Sitemap(http::ResponseWriter& wr, http::Request& req) const {
  const std::int64_t today = DayOf(now_());
  Serve(
      wr, false,
      [&](ArticleStore& store) {
        return store.ArticleLinksSince(NoonOf(today - (kSitemapDays - 1)), kSitemapArticles);
      },
      [&](const std::vector<model::ArticleLink>& links) {
        return ServeConditional(wr, req, server::Sitemap(siteURL_, links),
                                "application/xml; charset=utf-8", kCacheSitemap, Newest(links));
      });
}

void Pages::NewsSitemap(http::ResponseWriter& wr, http::Request& req) const {
  base::Time since = now_();
  since.sec -= kNewsHours * 3600;
  Serve(
      wr, false, [&](ArticleStore& store) { return store.NewsSince(since, kNewsArticles); },
      [&](const std::vector<model::ArticleLink>& links) {
        return ServeConditional(wr, req, server::NewsSitemap(siteURL_, links),
                                "application/xml; charset=utf-8", kCacheFeed, Newest(links));
      });
}

void Pages::Robots(http::ResponseWriter& wr, http::Request&) const {
  wr.header().Set("Content-Type", "text/plain; charset=utf-8");
  wr.header().Set("Cache-Control", kCacheSitemap);
  const std::string text = "User-agent: *\nAllow: /\n\nSitemap: " + siteURL_ +
                           "/sitemap.xml\nSitemap: " + siteURL_ + "/sitemap-news.xml\n";
  // A client that went away leaves nobody to tell.
  (void)wr.Write(text);
}

void Pages::Preview(http::ResponseWriter& wr, http::Request& req) const {
  base::Time changed;
  changed.sec = images::kPreviewPNGStamp;
  // A client that went away leaves nobody to tell.
  (void)ServeConditional(wr, req, images::kPreviewPNG, "image/png", kCacheImmutable, changed);
}

void Pages::Icon(http::ResponseWriter& wr, http::Request& req) const {
  base::Time changed;
  changed.sec = images::kIconPNGStamp;
  // A client that went away leaves nobody to tell.
  (void)ServeConditional(wr, req, images::kIconPNG, "image/png", kCacheImmutable, changed);
}

}  // namespace server
