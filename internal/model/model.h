// The display model: DisplayArticle, the one record in which an article travels from the
// article store to a page, with its two presentation rules (source label and age label).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "lib/base/time.h"
#include "lib/htmltemplate/value.h"

namespace model {

// One article as shown on a page. A plain value that owns its texts; records are copied,
// never shared, so it needs no guard. The field names are the names templates use.
struct DisplayArticle {
  std::int64_t ID = 0;
  std::string Title;
  htmltemplate::HTML Content;  // trusted markup: inserted unescaped as element content
  std::string Slug;
  std::string OriginalUrl;
  std::int64_t SourceId = 0;
  base::Time CreatedAt;           // zero instant by default; keeps the offset it was read in
  std::string FormatedCreatedAt;  // the age label
  std::string SourceName;         // the source label
};

// Where an article's page is, and when it was stored: what the sitemaps list (the news
// sitemap with the title, which the other leaves empty).
struct ArticleLink {
  std::int64_t ID = 0;
  std::string Slug;
  base::Time CreatedAt;
  std::string Title;
};

// The articles nearest to a calendar day on either side: when the newest one stored before
// the day's first midnight was stored, and the oldest one from the next midnight on (listed
// articles only: content longer than 10 characters). Each is empty when there is none.
struct DayNeighbours {
  std::optional<base::Time> before;
  std::optional<base::Time> after;
};

// The clock the site reads "now" from: the day the home page lists and every age label.
// The site's is the real-time clock in the process's zone (base::Now); tests give their own,
// so that a page's labels are known in advance.
using Clock = std::function<base::Time()>;

// The one news source with a label of its own.
inline constexpr std::int64_t VopaSource = 1;

// "vopa" for VopaSource, "drimaljovac" for every other number.
std::string SourceName(std::int64_t sourceId);

// How long ago `createdAt` was, seen from `now`: "Prije %d minuta." under one hour (and for
// every instant in the future), "Prije %d sati." from one hour up to 24 hours inclusive, and
// beyond that the creation date "MM.DD.YYYY. HH:MM:SS" in createdAt's own offset.
std::string AgeLabel(const base::Time& createdAt, const base::Time& now);

}  // namespace model

// Templates reach a DisplayArticle's fields by name; texts are borrowed from the record.
template <>
struct htmltemplate::RecordTraits<model::DisplayArticle> {
  static constexpr std::string_view kName = "DisplayArticle";
  static constexpr std::array<std::string_view, 9> kFields = {
      "ID",       "Title",     "Content",           "Slug",      "OriginalUrl",
      "SourceId", "CreatedAt", "FormatedCreatedAt", "SourceName"};
  static Value Field(const model::DisplayArticle& record, std::size_t index);
};
