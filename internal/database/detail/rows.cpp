#include "internal/database/detail/rows.h"

#include <time.h>

#include <cstdio>

namespace database::detail {

std::string DateText(std::int64_t year, int month, int day) {
  char buf[48];
  const int n =
      std::snprintf(buf, sizeof buf, "%04lld-%02d-%02d", static_cast<long long>(year), month, day);
  return std::string(buf, static_cast<std::size_t>(n));
}

namespace {

// The real-time clock as an instant alone: an age needs no zone offset, and looking the offset
// up (base::Now) costs more than the rest of a label.
base::Time Instant() {
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  base::Time t;
  t.sec = ts.tv_sec;
  t.nsec = static_cast<std::int32_t>(ts.tv_nsec);
  return t;
}

}  // namespace

void Label(model::DisplayArticle& a) {
  a.FormatedCreatedAt = model::AgeLabel(a.CreatedAt, Instant());
  a.SourceName = model::SourceName(a.SourceId);
}

base::Error ScanListed(sql::Rows& rows, model::DisplayArticle& a) {
  if (base::Error err = rows.Scan(a.ID, a.Title, a.Content.text, a.Slug, a.OriginalUrl, a.SourceId,
                                  a.CreatedAt)) {
    return err;
  }
  Label(a);
  return {};
}

}  // namespace database::detail
