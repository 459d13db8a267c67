/*
 * Builds the whole Atom document in one string, front to back: the feed's own elements first, then
 * one entry per record in the order given. Element and Link escape the text or address they are
 * given but copy names and attributes as they are. The output depends on the arguments alone, with
 * no clock read, so equal input gives equal bytes and an entity tag over them stays stable.
 */
#include "internal/server/feed.h"

#include "internal/server/preview.h"
#include "internal/server/urls.h"
#include "internal/server/xml.h"

namespace server {
namespace {

// RFC 3339 to the second: feed readers and crawlers need no more.
std::string Stamp(base::Time t) {
  t.nsec = 0;
  return base::FormatRFC3339(t);
}

void Element(std::string& out, std::string_view name, std::string_view text) {
  out.append("<").append(name).append(">");
  AppendXML(out, text);
  out.append("</").append(name).append(">\n");
}

// Only href is escaped; rel and type must be literals that need no escaping.
void Link(std::string& out, std::string_view rel, std::string_view type, std::string_view href) {
  out.append("<link rel=\"").append(rel).append("\" type=\"").append(type).append("\" href=\"");
  AppendXML(out, href);
  out.append("\"/>\n");
}

// Compares seconds first and the fraction only on a tie; equal instants are not later, so the
// first one found stays.
bool Later(const base::Time& a, const base::Time& b) {
  return a.sec != b.sec ? a.sec > b.sec : a.nsec > b.nsec;
}

// Keeps each line feed and puts a <br> before it: "a\nb" becomes "a<br>\nb".
std::string WithLineBreaks(std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 16);
  for (const char c : text) {
    if (c == '\n') out.append("<br>");
    out.push_back(c);
  }
  return out;
}

}  // namespace

std::string AtomFeed(std::string_view base, const std::vector<model::DisplayArticle>& articles) {
  std::string out;
  out.reserve(1024 + articles.size() * 2048);
  out.append("<?xml version=\"1.0\" encoding=\"utf-8\"?>\n");
  out.append("<feed xmlns=\"http://www.w3.org/2005/Atom\" xml:lang=\"hr\">\n");
  Element(out, "title", kSiteName);
  Element(out, "subtitle", "vijesti dana");
  Link(out, "self", "application/atom+xml", std::string(base) + "/feed.atom");
  Link(out, "alternate", "text/html", std::string(base) + "/");
  Element(out, "id", std::string(base) + "/");
  base::Time newest{};
  newest.sec = 0;  // the Unix epoch
  // Starting from a real article rather than the epoch keeps the result right even when every
  // article is dated before 1970. The loop then finds the newest whatever the order of the list.
  if (!articles.empty()) newest = articles.front().CreatedAt;
  for (const model::DisplayArticle& a : articles) {
    if (Later(a.CreatedAt, newest)) newest = a.CreatedAt;
  }
  Element(out, "updated", Stamp(newest));
  out.append("<author><name>").append(kSiteName).append("</name></author>\n");
  for (const model::DisplayArticle& a : articles) {
    const std::string url = ArticleURL(base, a.ID, a.Slug);
    out.append("<entry>\n");
    out.append("<title type=\"text\">");
    AppendXML(out, a.Title);
    out.append("</title>\n");
    Link(out, "alternate", "text/html", url);
    // An empty result means there is no usable external address, and the entry goes without its
    // related link.
    if (const std::string original = ExternalURL(a.OriginalUrl); !original.empty()) {
      Link(out, "related", "text/html", original);
    }
    // The page's address doubles as the entry's id, so a changed base or slug makes feed readers
    // see a new entry.
    Element(out, "id", url);
    Element(out, "updated", Stamp(a.CreatedAt));
    Element(out, "published", Stamp(a.CreatedAt));
    out.append("<author><name>");
    AppendXML(out, a.SourceName);
    out.append("</name></author>\n");
    out.append("<summary type=\"text\">");
    AppendXML(out, Description(a.Content.text));
    out.append("</summary>\n");
    out.append("<content type=\"html\">");
    // The breaks go in before the escaping, so "<br>" is written as character data; a reader
    // undoes the escaping and then parses the text as HTML, as type "html" asks.
    AppendXML(out, WithLineBreaks(a.Content.text));
    out.append("</content>\n");
    out.append("</entry>\n");
  }
  out.append("</feed>\n");
  return out;
}

}  // namespace server
