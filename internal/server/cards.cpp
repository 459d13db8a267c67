/*
 * Builds a listing's cards in two passes: the first writes path, excerpt and instant of each
 * article into one string, the second cuts that string into views. The instants come from an
 * appending formatter that MachineInstant also wraps; it fills a fixed buffer for ordinary years
 * and offsets and goes through FormatRFC3339 for the rest. The template adaptor hands the views
 * out by index, so the CardList has to outlive the values borrowed from it.
 */
#include "internal/server/cards.h"

#include <algorithm>
#include <string>

#include "internal/server/preview.h"
#include "internal/server/urls.h"

namespace server {

CardList::CardList(std::span<const model::DisplayArticle> articles, std::string_view site_path) {
  // Each card's three texts go one after the other into text_; the views are made once it no
  // longer moves. ends holds where each text ends.
  std::vector<std::size_t> ends;
  ends.reserve(3 * articles.size());
  std::string excerpt;  // one text's room for every excerpt
  for (const model::DisplayArticle& a : articles) {
    AppendArticleURL(text_, site_path, a.ID, a.Slug);
    ends.push_back(text_.size());
    DescriptionInto(excerpt, a.Content.text, kExcerptBytes);
    text_.append(excerpt);
    ends.push_back(text_.size());
    AppendMachineInstant(text_, a.CreatedAt);
    ends.push_back(text_.size());
  }
  cards_.reserve(articles.size());
  const std::string_view all = text_;
  std::size_t begin = 0;
  // Three ends belong to each article: ends 10, 25, 45 give path [0, 10), excerpt [10, 25) and
  // instant [25, 45), and the next card begins at 45.
  for (std::size_t i = 0; i < ends.size(); i += 3) {
    Card& card = cards_.emplace_back();
    card.path = all.substr(begin, ends[i] - begin);
    card.excerpt = all.substr(ends[i], ends[i + 1] - ends[i]);
    card.published = all.substr(ends[i + 1], ends[i + 2] - ends[i + 1]);
    begin = ends[i + 2];
  }
}

std::string MachineInstant(const base::Time& t) {
  std::string s;
  AppendMachineInstant(s, t);
  return s;
}

void AppendMachineInstant(std::string& out, const base::Time& t) {
  const base::Civil c = base::ToCivil(t);
  const int off = t.offset < 0 ? -t.offset : t.offset;
  if (c.year < 0 || c.year > 9999 || off / 3600 >= 100) {
    // Beyond four digits of year or two of offset hours: RFC 3339's text with the fraction cut.
    std::string s = base::FormatRFC3339(t);
    const std::size_t dot = s.find('.');
    if (dot != std::string::npos) {
      std::size_t end = dot + 1;
      while (end < s.size() && s[end] >= '0' && s[end] <= '9') ++end;
      // At most three digits stay and trailing zeros go: ".120456" becomes ".12", while ".000456"
      // loses its dot as well. Erasing only up to end leaves the offset in place.
      std::size_t keep = std::min(end, dot + 4);
      while (keep > dot + 1 && s[keep - 1] == '0') --keep;
      if (keep == dot + 1) keep = dot;
      s.erase(keep, end - keep);
    }
    out.append(s);
    return;
  }
  // "YYYY-MM-DDTHH:MM:SS.mmm+HH:MM": 29 bytes at most.
  char buf[32];
  std::size_t n = 0;
  const auto two = [&buf, &n](int v) {
    buf[n++] = static_cast<char>('0' + v / 10);
    buf[n++] = static_cast<char>('0' + v % 10);
  };
  const int y = static_cast<int>(c.year);
  two(y / 100);
  two(y % 100);
  buf[n++] = '-';
  two(c.month);
  buf[n++] = '-';
  two(c.day);
  buf[n++] = 'T';
  two(c.hour);
  buf[n++] = ':';
  two(c.minute);
  buf[n++] = ':';
  two(c.second);
  if (int ms = c.nsec / 1000000; ms != 0) {
    int len = 3;
    // Ends because ms is not zero here. 50 ms becomes 5 with len 2, and the loop below fills from
    // the right, giving ".05".
    while (ms % 10 == 0) {
      ms /= 10;
      --len;
    }
    buf[n++] = '.';
    for (int i = len - 1; i >= 0; --i, ms /= 10)
      buf[n + static_cast<std::size_t>(i)] = static_cast<char>('0' + ms % 10);
    n += static_cast<std::size_t>(len);
  }
  if (t.offset == 0) {
    buf[n++] = 'Z';
  } else {
    buf[n++] = t.offset < 0 ? '-' : '+';
    two(off / 3600);
    buf[n++] = ':';
    // Whole minutes only: an offset of -12600 seconds gives "-03:30".
    two(off / 60 % 60);
  }
  out.append(buf, n);
}

}  // namespace server

namespace htmltemplate {

// The indices follow the order of kFields, so both must change together.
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
