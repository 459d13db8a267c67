#include "internal/database/detail/rows.h"

#include <cstdio>

namespace database::detail {

std::string DateText(std::int64_t year, int month, int day) {
  char buf[48];
  const int n =
      std::snprintf(buf, sizeof buf, "%04lld-%02d-%02d", static_cast<long long>(year), month, day);
  return std::string(buf, static_cast<std::size_t>(n));
}

void Label(model::DisplayArticle& a, const model::Clock& now) {
  a.FormatedCreatedAt = model::AgeLabel(a.CreatedAt, now());
  a.SourceName = model::SourceName(a.SourceId);
}

base::Error ScanListed(sql::Rows& rows, model::DisplayArticle& a, const model::Clock& now) {
  if (base::Error err = rows.Scan(a.ID, a.Title, a.Content.text, a.Slug, a.OriginalUrl, a.SourceId,
                                  a.CreatedAt)) {
    return err;
  }
  Label(a, now);
  return {};
}

}  // namespace database::detail
