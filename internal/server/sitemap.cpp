/*
 * Builds both sitemaps as strings from article links the caller has already fetched. The general
 * one walks the links twice, first to gather day pages and then to list articles, while the news
 * one walks them once in the order given. With no links, the first still lists the home page and
 * the second is an empty urlset.
 */
#include "internal/server/sitemap.h"

#include <functional>
#include <map>

#include "internal/server/days.h"
#include "internal/server/feed.h"
#include "internal/server/xml.h"

namespace server {
namespace {

// Seconds decide and nanoseconds break ties; equal times are not later.
bool Later(const base::Time& a, const base::Time& b) {
  return a.sec != b.sec ? a.sec > b.sec : a.nsec > b.nsec;
}

}  // namespace

std::string Sitemap(std::string_view base, const std::vector<model::ArticleLink>& links) {
  // Days newest first, each with its newest article.
  std::map<std::int64_t, base::Time, std::greater<>> day_pages;
  for (const model::ArticleLink& l : links) {
    const std::int64_t day = DayOf(l.CreatedAt);
    // Such an article loses only its day page; the loop over articles below still lists it.
    if (!NamedDay(day)) continue;
    // emplace leaves an existing entry alone, so links may come in any order: 08:00, 17:00, 12:00
    // on one day keeps 17:00.
    auto [it, fresh] = day_pages.emplace(day, l.CreatedAt);
    if (!fresh && Later(l.CreatedAt, it->second)) it->second = l.CreatedAt;
  }

  std::string out;
  // An estimate, not a limit: ten links reserve 1536 bytes, and the string grows if needed.
  out.reserve(256 + links.size() * 128);
  out.append("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n");
  out.append("<urlset xmlns=\"http://www.sitemaps.org/schemas/sitemap/0.9\">\n");
  auto url = [&](std::string_view loc, const base::Time* lastmod) {
    out.append("<url><loc>");
    AppendXML(out, loc);
    out.append("</loc>");
    if (lastmod != nullptr) {
      out.append("<lastmod>");
      AppendStamp(out, *lastmod);
      out.append("</lastmod>");
    }
    out.append("</url>\n");
  };
  url(std::string(base) + "/", nullptr);
  for (const auto& [day, newest] : day_pages)
    url(std::string(base) + "/dan/" + DayName(day), &newest);
  std::string loc;  // one buffer for every article's address
  for (const model::ArticleLink& l : links) {
    loc.clear();
    AppendArticleURL(loc, base, l.ID, l.Slug);
    url(loc, &l.CreatedAt);
  }
  out.append("</urlset>\n");
  return out;
}

std::string NewsSitemap(std::string_view base, const std::vector<model::ArticleLink>& links) {
  std::string out;
  out.reserve(512 + links.size() * 384);
  out.append("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n");
  out.append("<urlset xmlns=\"http://www.sitemaps.org/schemas/sitemap/0.9\" xmlns:news=\"");
  // This and the other constants go in unescaped, so they must hold no XML special characters.
  out.append(kNewsNamespace);
  out.append("\">\n");
  std::string loc;  // one buffer for every article's address
  for (const model::ArticleLink& l : links) {
    loc.clear();
    AppendArticleURL(loc, base, l.ID, l.Slug);
    out.append("<url><loc>");
    AppendXML(out, loc);
    out.append("</loc><news:news><news:publication><news:name>");
    out.append(kNewsPublication);
    out.append("</news:name><news:language>");
    out.append(kNewsLanguage);
    out.append("</news:language></news:publication><news:publication_date>");
    AppendStamp(out, l.CreatedAt);
    out.append("</news:publication_date><news:title>");
    AppendXML(out, l.Title);
    out.append("</news:title></news:news></url>\n");
  }
  out.append("</urlset>\n");
  return out;
}

}  // namespace server
