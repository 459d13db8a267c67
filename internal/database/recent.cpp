#include "internal/database/recent.h"

#include <cstdio>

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
                                                                          std::int64_t limit) {
  auto [stmt, err] = store.Prepare(kLatestQuery);
  if (err) return {{}, err};
  auto [rows, qerr] = stmt->Query({sql::Param(limit)});
  if (qerr) return {{}, qerr};

  std::vector<model::DisplayArticle> articles;
  while (rows->Next()) {
    model::DisplayArticle a;
    if (base::Error scan_err = rows->Scan(a.ID, a.Title, a.Content.text, a.Slug, a.OriginalUrl,
                                          a.SourceId, a.CreatedAt)) {
      // One error goes back and the scan error is the cause; should discarding the rest fail
      // too, the handle is left broken and its next statement says so.
      (void)rows->Close();
      return {std::move(articles), scan_err};
    }
    a.FormatedCreatedAt = model::AgeLabel(a.CreatedAt, base::Now());
    a.SourceName = model::SourceName(a.SourceId);
    articles.push_back(std::move(a));
  }
  base::Error iter_err = rows->Err();
  base::Error close_err = rows->Close();
  return {std::move(articles), iter_err ? std::move(iter_err) : std::move(close_err)};
}

std::pair<std::vector<ArticleLink>, base::Error> ArticleLinksSince(sql::DB& store,
                                                                   const base::Time& since,
                                                                   std::int64_t limit) {
  auto [stmt, err] = store.Prepare(kLinksQuery);
  if (err) return {{}, err};
  const base::Civil day = base::ToCivil(since);
  char date[48];
  const int n = std::snprintf(date, sizeof date, "%04lld-%02d-%02d",
                              static_cast<long long>(day.year), day.month, day.day);
  auto [rows, qerr] =
      stmt->Query({sql::Param(std::string(date, static_cast<std::size_t>(n))), sql::Param(limit)});
  if (qerr) return {{}, qerr};

  std::vector<ArticleLink> links;
  while (rows->Next()) {
    ArticleLink l;
    if (base::Error scan_err = rows->Scan(l.ID, l.Slug, l.CreatedAt)) {
      (void)rows->Close();  // as above: the scan error is the one to report
      return {std::move(links), scan_err};
    }
    links.push_back(std::move(l));
  }
  base::Error iter_err = rows->Err();
  base::Error close_err = rows->Close();
  return {std::move(links), iter_err ? std::move(iter_err) : std::move(close_err)};
}

}  // namespace database
