#include "internal/server/cards.h"

#include <algorithm>
#include <string>

#include "internal/server/preview.h"
#include "internal/server/urls.h"

namespace server {

std::vector<Card> Cards(std::span<const model::DisplayArticle> articles,
                        std::string_view site_path) {
  std::vector<Card> cards;
  cards.reserve(articles.size());
  for (const model::DisplayArticle& a : articles) {
    cards.push_back(Card{ArticleURL(site_path, a.ID, a.Slug),
                         Description(a.Content.text, kExcerptBytes), MachineInstant(a.CreatedAt)});
  }
  return cards;
}

std::string MachineInstant(const base::Time& t) {
  std::string s = base::FormatRFC3339(t);
  // The fraction, when there is one, follows the seconds: "...:SS.fffffffff" then the offset.
  const std::size_t dot = s.find('.');
  if (dot == std::string::npos) return s;
  std::size_t end = dot + 1;
  while (end < s.size() && s[end] >= '0' && s[end] <= '9') ++end;
  std::size_t keep = std::min(end, dot + 4);
  while (keep > dot + 1 && s[keep - 1] == '0') --keep;
  if (keep == dot + 1) keep = dot;
  s.erase(keep, end - keep);
  return s;
}

}  // namespace server

namespace htmltemplate {

Value RecordTraits<server::Card>::Field(const server::Card& card, std::size_t index) {
  switch (index) {
    case 0:
      return Value::BorrowText(card.path);
    case 1:
      return Value::BorrowText(card.excerpt);
    case 2:
      return Value::BorrowText(card.published);
    default:
      return Value();
  }
}

}  // namespace htmltemplate
