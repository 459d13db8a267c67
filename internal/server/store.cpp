#include "internal/server/store.h"

#include "internal/database/articles.h"
#include "internal/database/database.h"
#include "internal/database/recent.h"
#include "internal/server/feed.h"
#include "lib/sql/sql.h"

namespace server {
namespace {

class SQLStore final : public ArticleStore {
 public:
  SQLStore(std::unique_ptr<sql::DB> db, std::shared_ptr<const model::Clock> now)
      : db_(std::move(db)), now_(std::move(now)) {}

  base::Result<std::vector<model::DisplayArticle>> ArticlesForDay(const base::Time& day) override {
    return database::ArticlesForDay(*db_, day, *now_);
  }
  base::Result<model::DisplayArticle> ArticleByID(std::int64_t id,
                                                  const std::string& slug) override {
    return database::ArticleByID(*db_, id, slug, *now_);
  }
  base::Result<std::vector<model::DisplayArticle>> LatestArticles(std::int64_t limit) override {
    // The feed's bounds (feed.h), applied where the texts are read: a long text is never
    // fetched whole for it.
    const database::TextLimits limits{
        .title_chars = kFeedTitleChars,
        .content_chars = kFeedContentChars,
        .url_chars = kFeedURLChars,
        .slug_bytes = kFeedSlugBytes,
    };
    return database::LatestArticles(*db_, limit, limits, *now_);
  }
  base::Result<std::vector<model::ArticleLink>> NewsSince(const base::Time& since,
                                                          std::int64_t limit) override {
    return database::NewsSince(*db_, since, limit);
  }
  base::Result<model::DayNeighbours> Neighbours(const base::Time& day) override {
    return database::DayNeighbours(*db_, day);
  }
  base::Result<std::vector<model::ArticleLink>> ArticleLinksSince(const base::Time& since,
                                                                  std::int64_t limit) override {
    return database::ArticleLinksSince(*db_, since, limit);
  }

 private:
  std::unique_ptr<sql::DB> db_;              // its destructor closes the handle
  std::shared_ptr<const model::Clock> now_;  // the factory's, shared: a handle may outlive it
};

}  // namespace

StoreFactory ConnectStore(model::Clock now) {
  // The clock lives in a shared block, held by the factory's copies and by every handle.
  return [now = std::make_shared<const model::Clock>(
              std::move(now))]() -> base::Result<std::unique_ptr<ArticleStore>> {
    auto [db, err] = database::Connect();
    if (err) return {nullptr, err};
    return {std::make_unique<SQLStore>(std::move(db), now), base::Error()};
  };
}

}  // namespace server
