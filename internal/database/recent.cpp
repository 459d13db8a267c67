#include "internal/database/recent.h"

#include "internal/database/detail/rows.h"

namespace database {
namespace {

constexpr std::string_view kLatestQuery =
    "select id,title, content, slug, original_url, source_id, created_at from articles where "
    "LENGTH(content) > 10 order by created_at desc, id desc limit $1;";
// The latest articles with every text read only up to its limit: substr reads a prefix of a
// stored value without the rest (the listing's "LENGTH(content) > 10" in the same form, so
// that a long text is not read whole for it either).
constexpr std::string_view kLatestCutQuery =
    "select id, substr(title, 1, $2 + 1), substr(content, 1, $3 + 1), slug, "
    "substr(original_url, 1, $4 + 1), source_id, created_at from articles where "
    "LENGTH(substr(content, 1, 11)) > 10 and octet_length(slug) <= $5 "
    "order by created_at desc, id desc limit $1;";
// Past the limit, the lowest ids are dropped, not necessarily the oldest created_at.
constexpr std::string_view kLinksQuery =
    "select id, slug, created_at from articles where created_at >= $1 and LENGTH(content) > 10 "
    "order by id desc limit $2;";

// The bound is an instant with its offset ("2026-03-07T10:00:00+01:00"), the same whatever
// the connection's zone.
constexpr std::string_view kNewsQuery =
    "select id, slug, title, created_at from articles where created_at >= $1 and "
    "LENGTH(content) > 10 order by created_at desc, id desc limit $2;";

// Each bound is one probe of an index on created_at: walked from the bound away from the day,
// stopping at the first row whose content is long enough to be listed.
// A missing side comes back as a flag of 0 beside a placeholder instant; "offset 0" keeps the
// planner from running each probe twice (once for the flag, once for the instant).
constexpr std::string_view kNeighboursQuery =
    "select (b is not null)::int, coalesce(b, '2000-01-01'), (a is not null)::int, "
    "coalesce(a, '2000-01-01') from (select "
    "(select max(created_at) from articles where created_at < $1 and LENGTH(content) > 10) as b, "
    "(select min(created_at) from articles where created_at >= $2 and LENGTH(content) > 10) as a"
    " offset 0) n;";

}  // namespace

base::Result<std::vector<model::DisplayArticle>> LatestArticles(sql::DB& store, std::int64_t limit,
                                                                const model::Clock& now) {
  auto [stmt, err] = store.Prepare(kLatestQuery);
  if (err) return {{}, err};
  auto [rows, qerr] = stmt->Query({sql::Param(limit)});
  if (qerr) return {{}, qerr};

  return detail::ReadAll<model::DisplayArticle>(
      *rows,
      [&now](sql::Rows& r, model::DisplayArticle& a) { return detail::ScanListed(r, a, now); });
}

base::Result<std::vector<model::DisplayArticle>> LatestArticles(sql::DB& store, std::int64_t limit,
                                                                const TextLimits& limits,
                                                                const model::Clock& now) {
  auto [stmt, err] = store.Prepare(kLatestCutQuery);
  if (err) return {{}, err};
  auto [rows, qerr] = stmt->Query({sql::Param(limit), sql::Param(limits.title_chars),
                                   sql::Param(limits.content_chars), sql::Param(limits.url_chars),
                                   sql::Param(limits.slug_bytes)});
  if (qerr) return {{}, qerr};
  return detail::ReadAll<model::DisplayArticle>(
      *rows,
      [&now](sql::Rows& r, model::DisplayArticle& a) { return detail::ScanListed(r, a, now); });
}

base::Result<std::vector<ArticleLink>> ArticleLinksSince(sql::DB& store, const base::Time& since,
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

base::Result<std::vector<ArticleLink>> NewsSince(sql::DB& store, const base::Time& since,
                                                 std::int64_t limit) {
  auto [stmt, err] = store.Prepare(kNewsQuery);
  if (err) return {{}, err};
  auto [rows, qerr] = stmt->Query({sql::Param(base::FormatRFC3339(since)), sql::Param(limit)});
  if (qerr) return {{}, qerr};
  return detail::ReadAll<ArticleLink>(*rows, [](sql::Rows& r, ArticleLink& l) {
    return r.Scan(l.ID, l.Slug, l.Title, l.CreatedAt);
  });
}

base::Result<model::DayNeighbours> DayNeighbours(sql::DB& store, const base::Time& day) {
  auto [stmt, err] = store.Prepare(kNeighboursQuery);
  if (err) return {{}, err};
  const base::Civil c = base::ToCivil(day);
  std::int64_t next_year = 0;
  int next_month = 0, next_day = 0;
  base::CivilFromDays(base::DaysFromCivil(c.year, c.month, c.day) + 1, next_year, next_month,
                      next_day);
  sql::Row row = stmt->QueryRow({sql::Param(detail::DateText(c.year, c.month, c.day)),
                                 sql::Param(detail::DateText(next_year, next_month, next_day))});
  std::int64_t has_before = 0, has_after = 0;
  base::Time before, after;
  if (base::Error scan_err = row.Scan(has_before, before, has_after, after)) return {{}, scan_err};
  model::DayNeighbours n;
  if (has_before != 0) n.before = before;
  if (has_after != 0) n.after = after;
  return {n, {}};
}

}  // namespace database
