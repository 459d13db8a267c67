// What a listing page shows of each article beyond its record: the address of its page, the
// excerpt of its card and its instant in the form a <time datetime> takes. The pages compute them
// per request, beside the borrowed list of records, so that the record and its labels stay as the
// store made them.
#pragma once

#include <array>
#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/model/model.h"
#include "lib/base/time.h"
#include "lib/htmltemplate/value.h"

namespace server {

// One card of a listing, element i belonging to article i of the page's list. Templates see
// the fields as Path, Excerpt and Published. The texts are views into the CardList that made
// the card.
struct Card {
  // "{site path}/{id}/{slug}" with the slug as one path segment: a "?" or "#" in a slug stays
  // part of the path (in the template's URL context it would begin a query or a fragment).
  std::string_view path;
  std::string_view excerpt;    // plain text: the first line of the article, at most kExcerptBytes
  std::string_view published;  // MachineInstant of its CreatedAt
};

// The cards of a listing's articles, in their order; `site_path` is SitePath of the site's
// address, "" at a host's root. All the cards' texts share one buffer, so that a listing costs
// a few allocations rather than three per article; the cards view it, so a list stays where it
// was made (neither copied nor moved).
class CardList {
 public:
  explicit CardList(std::span<const model::DisplayArticle> articles,
                    std::string_view site_path = "");
  CardList(const CardList&) = delete;
  CardList& operator=(const CardList&) = delete;

  std::span<const Card> cards() const { return cards_; }

 private:
  std::string text_;
  std::vector<Card> cards_;
};

// An instant as HTML's global date and time string, in the instant's own offset:
// "2026-03-07T09:05:00+01:00", "...T08:05:00Z" at offset 0, with the seconds' fraction cut
// to milliseconds (the most that form allows) and left out when it is zero. Also ISO 8601
// and RFC 3339, as link previews want it.
std::string MachineInstant(const base::Time& t);
// The same appended to `out`.
void AppendMachineInstant(std::string& out, const base::Time& t);

}  // namespace server

// Templates reach a card's fields by name.
template <>
struct htmltemplate::RecordTraits<server::Card> {
  static constexpr std::string_view kName = "Card";
  static constexpr std::array<std::string_view, 3> kFields = {"Path", "Excerpt", "Published"};
  static Value Field(const server::Card& card, std::size_t index);
};
