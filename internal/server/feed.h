// The site's Atom 1.0 feed (RFC 4287): an XML document built whole from the store's records,
// every text and address escaped by xml.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/model/model.h"
#include "internal/server/urls.h"  // ArticleURL, which the feed's callers use too

namespace server {

// The site's name where feeds and link previews show it.
inline constexpr std::string_view kSiteName = "Trelovanik";

// The feed's bounds. The whole document stays under kFeedMaxBytes whatever the articles hold:
// a feed reader fetches it every few minutes and a slow one holds the whole reply meanwhile,
// so its size, not the articles', is what it costs. Each entry carries its title (cut at a
// word boundary past kFeedTitleChars characters), links, dates, author and summary (the
// excerpt); the text itself goes in as content only where the whole of it is at most
// kFeedContentChars characters and still fits under the bound, newest entries first, and
// otherwise the summary and the link stand for it. An original's address longer than
// kFeedURLChars is left out, and an article whose slug has more than kFeedSlugBytes bytes
// (an address too long to be useful) is not in the feed.
inline constexpr std::size_t kFeedMaxBytes = 1 << 20;
inline constexpr std::size_t kFeedTitleChars = 200;
inline constexpr std::size_t kFeedContentChars = 8192;
inline constexpr std::size_t kFeedURLChars = 512;
inline constexpr std::size_t kFeedSlugBytes = 256;

// The feed of `articles` (newest first) under `base`: one entry per article with its title,
// page (also its id), the original's address where it is an http(s) URL, `updated` and
// `published` from created_at, the source as author, the first line as summary and, within
// the bounds above, the text as HTML content (a <br> before every line feed, as on its page).
// The feed's own `updated` is the newest article's, or the Unix epoch without articles, so
// that the same articles always give the same bytes.
std::string AtomFeed(std::string_view base, const std::vector<model::DisplayArticle>& articles);

}  // namespace server
