#include "internal/server/store.h"

#include "internal/database/articles.h"
#include "internal/database/database.h"
#include "internal/database/recent.h"
#include "lib/sql/sql.h"

namespace server {
namespace {

class SQLStore final : public ArticleStore {
 public:
  explicit SQLStore(std::unique_ptr<sql::DB> db) : db_(std::move(db)) {}

  base::Result<std::vector<model::DisplayArticle>> ArticlesForDay(const base::Time& day) override {
    return database::ArticlesForDay(*db_, day);
  }
  base::Result<model::DisplayArticle> ArticleByID(std::int64_t id,
                                                  const std::string& slug) override {
    return database::ArticleByID(*db_, id, slug);
  }
  base::Result<std::vector<model::DisplayArticle>> LatestArticles(std::int64_t limit) override {
    return database::LatestArticles(*db_, limit);
  }
  base::Result<std::vector<database::ArticleLink>> ArticleLinksSince(const base::Time& since,
                                                                     std::int64_t limit) override {
    return database::ArticleLinksSince(*db_, since, limit);
  }

 private:
  std::unique_ptr<sql::DB> db_;  // its destructor closes the handle
};

}  // namespace

base::Result<std::unique_ptr<ArticleStore>> ConnectStore() {
  auto [db, err] = database::Connect();
  if (err) return {nullptr, err};
  return {std::unique_ptr<ArticleStore>(std::make_unique<SQLStore>(std::move(db))), base::Error()};
}

}  // namespace server
