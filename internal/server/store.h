// The article store as the pages see it: one handle, opened for one request by a factory and
// closed when it is dropped, answering the queries the pages run. The site's factory opens a
// database handle with Connect; tests hand the pages a fake one. Only the model's types cross
// this seam: its users need neither the SQL layer nor its headers.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "internal/model/model.h"
#include "lib/base/error.h"
#include "lib/base/time.h"

namespace server {

class ArticleStore {
 public:
  virtual ~ArticleStore() = default;  // closes the handle
  // The articles of the calendar day of `day` (in its own offset), highest id first.
  virtual base::Result<std::vector<model::DisplayArticle>> ArticlesForDay(
      const base::Time& day) = 0;
  // One article by id and slug; "sql: no rows in result set" when there is none.
  virtual base::Result<model::DisplayArticle> ArticleByID(std::int64_t id,
                                                          const std::string& slug) = 0;
  // The `limit` articles stored last, of any day, newest first, for the feed: the store may
  // read their texts only as far as the feed's bounds need (feed.h), a cut text then being
  // longer than its bound.
  virtual base::Result<std::vector<model::DisplayArticle>> LatestArticles(std::int64_t limit) = 0;
  // The listed articles nearest to the day of `day` on either side (model::DayNeighbours).
  virtual base::Result<model::DayNeighbours> Neighbours(const base::Time& day) = 0;
  // The articles stored from the instant `since` on, with titles, newest first, at most
  // `limit`.
  virtual base::Result<std::vector<model::ArticleLink>> NewsSince(const base::Time& since,
                                                                  std::int64_t limit) = 0;
  // Where the articles stored since the start of the day of `since` are, highest id first.
  virtual base::Result<std::vector<model::ArticleLink>> ArticleLinksSince(const base::Time& since,
                                                                          std::int64_t limit) = 0;
};

// Opens a new handle; a non-empty error means there is none.
using StoreFactory = std::function<base::Result<std::unique_ptr<ArticleStore>>()>;

// The site's factory: each handle a new database::Connect, the queries of internal/database
// on it, every age label read from `now`.
StoreFactory ConnectStore(model::Clock now);

}  // namespace server
