#include "internal/server/feed.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "internal/server/preview.h"
#include "internal/server/urls.h"
#include "internal/server/xml.h"

namespace server {
namespace {

// Literals as views: appended without measuring them first.
using namespace std::string_view_literals;

void Element(std::string& out, std::string_view name, std::string_view text) {
  out.append("<"sv).append(name).append(">"sv);
  AppendXML(out, text);
  out.append("</"sv).append(name).append(">\n"sv);
}

void Link(std::string& out, std::string_view rel, std::string_view type, std::string_view href) {
  out.append("<link rel=\""sv)
      .append(rel)
      .append("\" type=\""sv)
      .append(type)
      .append("\" href=\""sv);
  AppendXML(out, href);
  out.append("\"/>\n"sv);
}

// Compares seconds first and the fraction only on a tie; equal instants are not later, so the
// first one found stays.
bool Later(const base::Time& a, const base::Time& b) {
  return a.sec != b.sec ? a.sec > b.sec : a.nsec > b.nsec;
}

// The text as the HTML of its page, a <br> before every line feed, as XML text: each line
// escaped where it stands, the tags added already escaped, so the text is not copied first.
void AppendWithLineBreaks(std::string& out, std::string_view text) {
  while (!text.empty()) {
    const std::size_t lf = text.find('\n');
    AppendXML(out, text.substr(0, lf));
    if (lf == std::string_view::npos) break;
    out.append("&lt;br&gt;&#xA;"sv);
    text.remove_prefix(lf + 1);
  }
}

}  // namespace

namespace {

// Whether `text` has more than `limit` characters; reads no further than it must.
bool LongerThan(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return false;
  std::size_t chars = 0;
  for (const char c : text) {
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80 && ++chars > limit) return true;
  }
  return false;
}

}  // namespace

std::string AtomFeed(std::string_view base, const std::vector<model::DisplayArticle>& articles) {
  std::string out;
  out.reserve(1024 + articles.size() * 1024);
  out.append("<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"sv);
  out.append("<feed xmlns=\"http://www.w3.org/2005/Atom\" xml:lang=\"hr\">\n"sv);
  Element(out, "title", kSiteName);
  Element(out, "subtitle", "vijesti dana");
  Link(out, "self", "application/atom+xml", std::string(base) + "/feed.atom");
  Link(out, "alternate", "text/html", std::string(base) + "/");
  Element(out, "id", std::string(base) + "/");
  base::Time newest{};
  newest.sec = 0;  // the Unix epoch
  bool any = false;
  for (const model::DisplayArticle& a : articles) {
    if (a.Slug.size() > kFeedSlugBytes) continue;
    if (!any || Later(a.CreatedAt, newest)) newest = a.CreatedAt;
    any = true;
  }
  out.append("<updated>"sv);
  AppendStamp(out, newest);
  out.append("</updated>\n"sv);
  out.append("<author><name>"sv).append(kSiteName).append("</name></author>\n"sv);
  constexpr std::string_view kEnd = "</feed>\n";

  // Each entry without its content first, all of them bounded; then the contents, newest
  // first, as long as the document stays under the bound.
  struct Entry {
    std::string head;
    const model::DisplayArticle* article;
  };
  std::vector<Entry> entries;
  entries.reserve(articles.size());
  std::size_t total = out.size() + kEnd.size();
  for (const model::DisplayArticle& a : articles) {
    if (a.Slug.size() > kFeedSlugBytes) continue;
    std::string e;
    // Room for the usual entry at once: its addresses twice, title and summary, the rest.
    e.reserve(2 * base.size() + 4 * a.Slug.size() + 2 * a.Title.size() + 1024);
    const std::string url = ArticleURL(base, a.ID, a.Slug);
    e.append("<entry>\n"sv);
    e.append("<title type=\"text\">"sv);
    AppendXML(e, LongerThan(a.Title, kFeedTitleChars) ? Headline(a.Title, kFeedTitleChars)
                                                      : std::string_view(a.Title));
    e.append("</title>\n"sv);
    Link(e, "alternate", "text/html", url);
    if (const std::string original = ExternalURL(a.OriginalUrl);
        !original.empty() && !LongerThan(a.OriginalUrl, kFeedURLChars)) {
      Link(e, "related", "text/html", original);
    }
    Element(e, "id", url);
    // An article is stored once: both dates are that instant.
    const std::size_t stamp_at = e.size() + std::string_view("<updated>").size();
    e.append("<updated>"sv);
    AppendStamp(e, a.CreatedAt);
    const std::string_view written(e.data() + stamp_at, e.size() - stamp_at);
    char stamp[64];  // a copy: appending from the string itself could move it
    const std::size_t stamp_len = std::min(written.size(), sizeof stamp);
    std::memcpy(stamp, written.data(), stamp_len);
    e.append("</updated>\n<published>"sv);
    e.append(stamp, stamp_len);
    e.append("</published>\n"sv);
    e.append("<author><name>"sv);
    AppendXML(e, a.SourceName);
    e.append("</name></author>\n"sv);
    e.append("<summary type=\"text\">"sv);
    AppendXML(e, Description(a.Content.text));
    e.append("</summary>\n"sv);
    total += e.size() + std::string_view("</entry>\n").size();
    entries.push_back(Entry{std::move(e), &a});
  }
  // Room for the whole document at once, as far as the texts that may go in tell.
  std::size_t guess = total;
  for (const Entry& e : entries) {
    const std::size_t n = e.article->Content.text.size();
    if (n <= 4 * kFeedContentChars) guess += n + n / 8 + 64;
  }
  out.reserve(std::min(guess, kFeedMaxBytes));
  std::string content;
  for (const Entry& e : entries) {
    out.append(e.head);
    const std::string_view text = e.article->Content.text;
    if (!LongerThan(text, kFeedContentChars)) {
      content.assign("<content type=\"html\">");
      AppendWithLineBreaks(content, text);
      content.append("</content>\n"sv);
      if (total + content.size() < kFeedMaxBytes) {
        out.append(content);
        total += content.size();
      }
    }
    out.append("</entry>\n"sv);
  }
  out.append(kEnd);
  return out;
}

}  // namespace server
