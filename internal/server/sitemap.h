// The site's sitemap (sitemaps.org 0.9): the addresses of its recent pages for crawlers, an
// XML document built whole from the store's article links, every address escaped by xml.h.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/model/model.h"

namespace server {

// The sitemap under `base`: the home page, the day page of every day that has one of `links`
// (newest first, lastmod its newest article) and the page of every article of `links`.
std::string Sitemap(std::string_view base, const std::vector<model::ArticleLink>& links);

}  // namespace server
