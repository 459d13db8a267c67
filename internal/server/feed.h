// The site's Atom 1.0 feed (RFC 4287): an XML document built whole from the store's records,
// every text and address escaped by xml.h.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/model/model.h"
#include "internal/server/urls.h"  // ArticleURL, which the feed's callers use too

namespace server {

// The site's name where feeds and link previews show it.
inline constexpr std::string_view kSiteName = "Trelovanik";

// The feed of `articles` (newest first) under `base`: one entry per article with its title,
// page (also its id), the original's address where it is an http(s) URL, `updated` and
// `published` from created_at, the source as author, the first line as summary and the text
// as HTML content (a <br> before every line feed, as on its page). The feed's own `updated`
// is the newest article's, or the Unix epoch
// without articles, so that the same articles always give the same bytes.
std::string AtomFeed(std::string_view base, const std::vector<model::DisplayArticle>& articles);

}  // namespace server
