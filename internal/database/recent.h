// Queries of the article store beyond the two pages' own: the newest articles of any day, for
// the feed, and the addresses of the articles since a day, for the sitemap. Errors come back
// unchanged, with the text of the client or the server.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "internal/database/articles.h"
#include "internal/model/model.h"
#include "lib/base/error.h"
#include "lib/base/time.h"
#include "lib/sql/sql.h"

namespace database {

// The `limit` articles stored last (content longer than 10 characters, as on the listings),
// newest created_at first (highest id first among equals), labelled like the listings'
// records; content unchanged.
[[nodiscard]] base::Result<std::vector<model::DisplayArticle>> LatestArticles(
    sql::DB& store, std::int64_t limit, const model::Clock& now = RealTimeInstant);

using model::ArticleLink;

// How much of each text a feed query reads: the title and the content up to these many
// characters (a text longer than its limit comes back with one character more, so that the
// reader can tell it was cut), the original's address up to `url_chars`, and only articles
// whose slug has at most `slug_bytes` bytes (a longer one makes an address no feed should
// carry). Nothing of an article's text beyond them leaves the server.
struct TextLimits {
  std::int64_t title_chars = 0;
  std::int64_t content_chars = 0;
  std::int64_t url_chars = 0;
  std::int64_t slug_bytes = 0;
};

// LatestArticles with every text read only up to `limits`, for a document of bounded size.
[[nodiscard]] base::Result<std::vector<model::DisplayArticle>> LatestArticles(
    sql::DB& store, std::int64_t limit, const TextLimits& limits,
    const model::Clock& now = RealTimeInstant);

// The articles stored from midnight at the start of the calendar day of `since` (in its own
// offset; read as midnight in the connection's time zone, like the day listing's bounds) on,
// content longer than 10 characters, highest id first, at most `limit`.
[[nodiscard]] base::Result<std::vector<ArticleLink>> ArticleLinksSince(sql::DB& store,
                                                                       const base::Time& since,
                                                                       std::int64_t limit);

// The articles stored from the instant `since` on (content longer than 10 characters), with
// their titles, newest created_at first (highest id first among equals), at most `limit`:
// the news sitemap's.
[[nodiscard]] base::Result<std::vector<ArticleLink>> NewsSince(sql::DB& store,
                                                               const base::Time& since,
                                                               std::int64_t limit);

// The listed articles nearest to the calendar day of `day` (in its own offset; its bounds
// read as midnight in the connection's time zone, like the day listing's): one statement of
// two index probes on created_at, the newest before the day's midnight and the oldest from
// the next midnight on.
[[nodiscard]] base::Result<model::DayNeighbours> DayNeighbours(sql::DB& store,
                                                               const base::Time& day);

}  // namespace database
