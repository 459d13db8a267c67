// The site's sitemaps (sitemaps.org 0.9, and Google's news extension of it): the addresses of
// its recent pages for crawlers, XML documents built whole from the store's article links,
// every text escaped by xml.h.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/model/model.h"

namespace server {

// The sitemap under `base`: the home page, the day page of every day that has one of `links`
// (newest first, lastmod its newest article) and the page of every article of `links`.
std::string Sitemap(std::string_view base, const std::vector<model::ArticleLink>& links);

// The news sitemap's namespace, and the publication it names.
inline constexpr std::string_view kNewsNamespace = "http://www.google.com/schemas/sitemap-news/0.9";
inline constexpr std::string_view kNewsPublication = "Trelovanik";
inline constexpr std::string_view kNewsLanguage = "hr";

// The news sitemap under `base`: one <url> per link in the order given, each with one
// <news:news> naming the publication and language and carrying the article's publication
// date (W3C date and time to the second, in its own offset) and title.
std::string NewsSitemap(std::string_view base, const std::vector<model::ArticleLink>& links);

}  // namespace server
