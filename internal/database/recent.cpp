#include "internal/database/recent.h"

#include "internal/database/detail/rows.h"

namespace database {
namespace {

constexpr std::string_view kLatestQuery =
    "select id,title, content, slug, original_url, source_id, created_at from articles where "
    "LENGTH(content) > 10 order by created_at desc, id desc limit $1;";
constexpr std::string_view kLinksQuery =
    "select id, slug, created_at from articles where created_at >= $1 and LENGTH(content) > 10 "
    "order by id desc limit $2;";

}  // namespace

std::pair<std::vector<model::DisplayArticle>, base::Error> LatestArticles(sql::DB& store,
                                                                          std::int64_t limit,
                                                                          const model::Clock& now) {
  auto [stmt, err] = store.Prepare(kLatestQuery);
  if (err) return {{}, err};
  auto [rows, qerr] = stmt->Query({sql::Param(limit)});
  if (qerr) return {{}, qerr};

  return detail::ReadAll<model::DisplayArticle>(
      *rows,
      [&now](sql::Rows& r, model::DisplayArticle& a) { return detail::ScanListed(r, a, now); });
}

std::pair<std::vector<ArticleLink>, base::Error> ArticleLinksSince(sql::DB& store,
                                                                   const base::Time& since,
                                                                   std::int64_t limit) {
  auto [stmt, err] = store.Prepare(kLinksQuery);
  if (err) return {{}, err};
  const base::Civil day = base::ToCivil(since);
  auto [rows, qerr] =
      stmt->Query({sql::Param(detail::DateText(day.year, day.month, day.day)), sql::Param(limit)});
  if (qerr) return {{}, qerr};

  return detail::ReadAll<ArticleLink>(
      *rows, [](sql::Rows& r, ArticleLink& l) { return r.Scan(l.ID, l.Slug, l.CreatedAt); });
}

}  // namespace database
