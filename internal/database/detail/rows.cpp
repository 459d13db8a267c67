/*
 * Turns scanned article rows into labelled records, and builds the day-bound and line-break texts
 * the queries use.
 */
#include "internal/database/detail/rows.h"

#include <cstdio>
#include <cstring>

namespace database::detail {

std::string DateText(std::int64_t year, int month, int day) {
  // The longest output is 44 characters (a 20-character year, two 11-character ints, two dashes),
  // so n stays below the buffer size.
  char buf[48];
  const int n =
      std::snprintf(buf, sizeof buf, "%04lld-%02d-%02d", static_cast<long long>(year), month, day);
  return std::string(buf, static_cast<std::size_t>(n));
}

std::string BreakLines(std::string_view text) {
  constexpr std::string_view kBreak = "<br>";
  const char* const begin = text.data();
  const char* const end = begin + text.size();
  std::size_t feeds = 0;
  // The break skips ++feeds, so only real line feeds count; empty text never reaches memchr.
  for (const char* p = begin; p != end; ++p, ++feeds) {
    p = static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(end - p)));
    if (p == nullptr) break;
  }
  if (feeds == 0) return std::string(text);
  std::string out;
  out.reserve(text.size() + feeds * kBreak.size());
  const char* run = begin;
  // Exactly the counted feeds are searched again, so memchr cannot return null here. "a\nb" has
  // one feed: 3 + 4 bytes reserved, giving "a<br>\nb".
  for (std::size_t i = 0; i < feeds; ++i) {
    const char* feed =
        static_cast<const char*>(std::memchr(run, '\n', static_cast<std::size_t>(end - run)));
    out.append(run, static_cast<std::size_t>(feed - run));
    out.append(kBreak);
    out.push_back('\n');
    run = feed + 1;
  }
  out.append(run, static_cast<std::size_t>(end - run));
  return out;
}

void Label(model::DisplayArticle& a, const model::Clock& now) {
  a.FormatedCreatedAt = model::AgeLabel(a.CreatedAt, now());
  a.SourceName = model::SourceName(a.SourceId);
}

base::Error ScanListed(sql::Rows& rows, model::DisplayArticle& a, const model::Clock& now) {
  // The targets follow the select list's column order; change both together.
  if (base::Error err = rows.Scan(a.ID, a.Title, a.Content.text, a.Slug, a.OriginalUrl, a.SourceId,
                                  a.CreatedAt)) {
    return err;
  }
  // Needs CreatedAt and SourceId from the scan, so it runs only after success.
  Label(a, now);
  return {};
}

}  // namespace database::detail
