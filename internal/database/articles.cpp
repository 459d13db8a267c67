#include "internal/database/articles.h"

#include <time.h>

#include <new>

#include "internal/database/detail/rows.h"
#include "lib/base/utf8.h"

namespace database {

namespace {

// The lower bound is inclusive so that an article stored exactly at midnight is listed on
// the day it starts, and every article on exactly one day.
constexpr std::string_view kDayQuery =
    "select id,title, content, slug, original_url, source_id, created_at from articles where "
    "created_at >= $1 and created_at < $2 and LENGTH(content) > 10 order by id desc;";
constexpr std::string_view kByIDQuery =
    "select id,title, content, slug, original_url, source_id, created_at from articles where "
    "id = $1 and slug = $2;";

}  // namespace

base::Time RealTimeInstant() {
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  base::Time t;
  t.sec = ts.tv_sec;
  t.nsec = static_cast<std::int32_t>(ts.tv_nsec);
  return t;
}

base::Result<std::vector<model::DisplayArticle>> ArticlesForDay(sql::DB& store,
                                                                const base::Time& day,
                                                                const model::Clock& now) {
  auto [stmt, err] = store.Prepare(kDayQuery);
  if (err) return {{}, err};

  const base::Civil today = base::ToCivil(day);
  std::int64_t next_year = 0;
  int next_month = 0, next_day = 0;
  base::CivilFromDays(base::DaysFromCivil(today.year, today.month, today.day) + 1, next_year,
                      next_month, next_day);
  const std::vector<sql::Param> params{detail::DateText(today.year, today.month, today.day),
                                       detail::DateText(next_year, next_month, next_day)};

  auto [rows, qerr] = stmt->Query(params);
  if (qerr) return {{}, qerr};

  return detail::ReadAll<model::DisplayArticle>(
      *rows,
      [&now](sql::Rows& r, model::DisplayArticle& a) { return detail::ScanListed(r, a, now); });
}

base::Result<model::DisplayArticle> ArticleByID(sql::DB& store, std::int64_t ID,
                                                const std::string& slug, const model::Clock& now) {
  // A stored slug is PostgreSQL text: UTF-8 without NUL. A slug that is not cannot match any
  // row, and the server would refuse it as a parameter ("invalid byte sequence") instead of
  // finding nothing, so the answer is known without asking.
  if (!base::utf8::Valid(slug) || slug.find('\0') != std::string::npos) {
    return {model::DisplayArticle{}, base::NotFoundError(std::string(sql::kErrNoRows))};
  }
  auto [stmt, err] = store.Prepare(kByIDQuery);
  if (err) return {model::DisplayArticle{}, err};

  // QueryRow keeps the first row only and closes its row set once that row is read.
  sql::Row row = stmt->QueryRow({sql::Param(ID), sql::Param(slug)});
  model::DisplayArticle a;
  std::string content;
  if (base::Error scan_err =
          row.Scan(a.ID, a.Title, content, a.Slug, a.OriginalUrl, a.SourceId, a.CreatedAt)) {
    return {model::DisplayArticle{}, scan_err};
  }
  try {
    a.Content.text = detail::BreakLines(content);
    detail::Label(a, now);
  } catch (const std::bad_alloc&) {
    return {model::DisplayArticle{}, detail::NoMemoryError()};
  }
  return {std::move(a), {}};
}

}  // namespace database
