// The feed and the sitemap read by a real XML parser (python3's xml.etree, through
// tests/e2e/xml_dump.py): whatever bytes an article's title, text, slug or address holds
// (markup, "]]>", controls, non-characters, invalid UTF-8), the document is well-formed and
// a reader gets the text back, less only what XML cannot carry.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "internal/server/feed.h"
#include "internal/server/sitemap.h"

namespace {

// What the parser took from `doc`, one line per feed, entry or url; "not well-formed: ..."
// when it refused the document.
std::string Parsed(const std::string& doc) {
  char path[] = "/tmp/feed-xml-XXXXXX";
  const int fd = mkstemp(path);
  EXPECT_GE(fd, 0);
  close(fd);
  std::ofstream(path, std::ios::binary) << doc;
  const char* src = std::getenv("WEB_SOURCE_DIR");
  const std::string cmd =
      std::string("python3 ") + (src ? src : ".") + "/tests/e2e/xml_dump.py " + path + " 2>&1";
  std::string out;
  if (FILE* p = popen(cmd.c_str(), "r")) {
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    EXPECT_EQ(pclose(p), 0) << out;
  }
  unlink(path);
  return out;
}

model::DisplayArticle Hostile(std::int64_t id, std::string title, std::string slug, std::string url,
                              std::string content) {
  model::DisplayArticle a;
  a.ID = id;
  a.Title = std::move(title);
  a.Slug = std::move(slug);
  a.OriginalUrl = std::move(url);
  a.Content.text = std::move(content);
  a.SourceName = "vopa";
  a.CreatedAt = base::FromCivil(base::Civil{2026, 3, 6, 23, 30, 0, 5}, 3600);
  return a;
}

TEST(FeedXML, HostileArticlesStayText) {
  const std::vector<model::DisplayArticle> articles = {
      Hostile(1, "A ]]> B <script>alert(1)</script> & \"q\" 'a' <![CDATA[x]]>", "s/l?u#g \"<&'",
              "javascript:alert(1)", "Prvi ]]> red\nDrugi <b>red</b> &amp; </content></entry>"),
      Hostile(2, "ctl\x01\x08\x0b\x0c\x1f|x\xef\xbf\xbey", "ok",
              "https://x.example/a b\"><x>?q=1&r=2", std::string("nul\0in text", 11)),
      Hostile(3, "bad\xff\xfe|\xed\xa0\x80|\xc3", "\xff\xfe", "HTTPS://X.example/\xc3\xa9",
              "\xed\xbf\xbf\xc3"),
      Hostile(4, "line\nfeed\r\ntab\t", "x", " https://x.example", "a\r\nb"),
  };
  const std::string out = Parsed(server::AtomFeed("https://vijesti.example/portal", articles));
  ASSERT_EQ(out.find("not well-formed"), std::string::npos) << out;
  const std::string want[] = {
      R"(feed	{"title": "Trelovanik", "updated": "2026-03-06T23:30:00+01:00", "id": "https://vijesti.example/portal/", )"
      R"("links": [["self", "application/atom+xml", "https://vijesti.example/portal/feed.atom"], )"
      R"(["alternate", "text/html", "https://vijesti.example/portal/"]]})",
      R"(entry	{"title": "A ]]> B <script>alert(1)</script> & \"q\" 'a' <![CDATA[x]]>", )"
      R"("id": "https://vijesti.example/portal/1/s%2Fl%3Fu%23g%20%22%3C&'", "updated": "2026-03-06T23:30:00+01:00", )"
      R"("published": "2026-03-06T23:30:00+01:00", "author": "vopa", "summary": "Prvi ]]> red", )"
      R"("content": "Prvi ]]> red<br>\nDrugi <b>red</b> &amp; </content></entry>", )"
      R"("links": [["alternate", "text/html", "https://vijesti.example/portal/1/s%2Fl%3Fu%23g%20%22%3C&'"]]})",
      R"("title": "ctl|xy")",
      R"(["related", "text/html", "https://x.example/a%20b%22%3E%3Cx%3E?q=1&r=2"])",
      R"("content": "nulin text")",
      R"("title": "bad\ufffd\ufffd|\ufffd\ufffd\ufffd|\ufffd")",
      R"("id": "https://vijesti.example/portal/3/%FF%FE")",
      R"(["related", "text/html", "HTTPS://X.example/%C3%A9"])",
      R"("content": "\ufffd\ufffd\ufffd\ufffd")",
      R"("title": "line\nfeed\r\ntab\t")",
      R"("content": "a\r<br>\nb")",
  };
  for (const std::string& w : want)
    EXPECT_NE(out.find(w), std::string::npos) << w << "\nin:\n" << out;
  // No address but http(s) is followed: the javascript: original and the one with a blank
  // in front give no related link.
  EXPECT_EQ(out.find("javascript"), std::string::npos) << out;
  EXPECT_EQ(out.find("\"related\", \"text/html\", \" https"), std::string::npos) << out;
}

TEST(FeedXML, SitemapOfHostileSlugs) {
  std::vector<model::ArticleLink> links = {
      {9, "a]]>b<c>&\"'", base::FromCivil(base::Civil{2026, 3, 7, 0, 0, 0, 0}, 3600), ""},
      {8, "\x01\xff/x", base::FromCivil(base::Civil{2026, 3, 6, 23, 59, 59, 999999999}, 3600), ""},
      {7, "z", base::FromCivil(base::Civil{2026, 3, 6, 8, 0, 0, 0}, 3600), ""},
  };
  const std::string out = Parsed(server::Sitemap("http://127.0.0.1:8080", links));
  EXPECT_EQ(
      out,
      "url\t[\"http://127.0.0.1:8080/\", null]\n"
      "url\t[\"http://127.0.0.1:8080/dan/2026-03-07\", \"2026-03-07T00:00:00+01:00\"]\n"
      "url\t[\"http://127.0.0.1:8080/dan/2026-03-06\", \"2026-03-06T23:59:59+01:00\"]\n"
      "url\t[\"http://127.0.0.1:8080/9/a%5D%5D%3Eb%3Cc%3E&%22'\", \"2026-03-07T00:00:00+01:00\"]\n"
      "url\t[\"http://127.0.0.1:8080/8/%01%FF%2Fx\", \"2026-03-06T23:59:59+01:00\"]\n"
      "url\t[\"http://127.0.0.1:8080/7/z\", \"2026-03-06T08:00:00+01:00\"]\n");
  // Without articles: the feed is still a feed, with a fixed date, and the sitemap has home.
  EXPECT_EQ(
      Parsed(server::AtomFeed("http://h", {}))
          .rfind("feed\t{\"title\": \"Trelovanik\", \"updated\": \"1970-01-01T00:00:00Z\"", 0),
      0u);
  EXPECT_EQ(Parsed(server::Sitemap("http://h", {})), "url\t[\"http://h/\", null]\n");
}

// The lines of one kind in xml_dump.py's output.
std::vector<std::string> Entries(const std::string& parsed) {
  std::vector<std::string> out;
  for (std::size_t at = 0; at < parsed.size();) {
    std::size_t end = parsed.find('\n', at);
    if (end == std::string::npos) end = parsed.size();
    if (parsed.compare(at, 6, "entry\t") == 0) out.push_back(parsed.substr(at + 6, end - at - 6));
    at = end + 1;
  }
  return out;
}

// The feed stays under its bound whatever the articles hold: texts that escape to six times
// their size, the longest title, slug and address it takes, and texts far past its limits.
// Every entry keeps its summary and link; the text goes in whole or not at all, newest
// entries first.
TEST(FeedXML, BoundedWhateverTheArticles) {
  std::vector<model::DisplayArticle> articles;
  const std::string quotes(server::kFeedContentChars, '"');  // 6 bytes each as XML text
  for (int i = 0; i < 50; ++i) {
    articles.push_back(
        Hostile(1000 + i, std::string(server::kFeedTitleChars + 40, '"'),
                std::string(server::kFeedSlugBytes - 4, '&') + std::to_string(i + 10),
                "https://x.example/" + std::string(server::kFeedURLChars - 18, '&'), quotes));
  }
  // Past the limits: a text of 20 MB, an address one character too long, a slug too long
  // for an address (left out).
  articles[3].Content.text = "Prvi red dugog teksta.\n" + std::string(20 << 20, 'x');
  articles[4].OriginalUrl += "&";
  articles[5].Slug = std::string(server::kFeedSlugBytes + 1, 's');
  const std::string feed = server::AtomFeed("https://vijesti.example", articles);
  EXPECT_LT(feed.size(), server::kFeedMaxBytes);
  const std::string parsed = Parsed(feed);
  const std::vector<std::string> entries = Entries(parsed);
  ASSERT_EQ(entries.size(), 49u) << parsed.substr(0, 2000);
  std::size_t with_content = 0;
  bool gap = false;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    SCOPED_TRACE(i);
    const std::string& e = entries[i];
    EXPECT_NE(e.find("\"summary\": \""), std::string::npos) << e.substr(0, 300);
    EXPECT_NE(e.find("[\"alternate\", \"text/html\", \"https://vijesti.example/"),
              std::string::npos);
    // The title cut at the bound: 199 quotes (no blank to cut at) and the ellipsis.
    std::string cut_title;
    for (std::size_t q = 0; q + 1 < server::kFeedTitleChars; ++q) cut_title += "\\\"";
    EXPECT_NE(e.find("\"title\": \"" + cut_title + "\\u2026\""), std::string::npos)
        << e.substr(0, 300);
    const bool has = e.find("\"content\": \"\"") == std::string::npos &&
                     e.find("\"content\": null") == std::string::npos;
    if (i == 3) {
      EXPECT_FALSE(has) << "a text past the limit goes in as its summary only";
    }
    if (i == 4) {
      EXPECT_EQ(e.find("\"related\""), std::string::npos)
          << "an address past the limit is left out";
    } else {
      EXPECT_NE(e.find("\"related\""), std::string::npos);
    }
    if (has) {
      EXPECT_FALSE(gap) << "contents go to the newest entries first";
      ++with_content;
    } else if (i != 3) {
      gap = true;
    }
  }
  // Some texts fit, not all: 49 of 48 KiB each would be 2.4 MB.
  EXPECT_GT(with_content, 5u);
  EXPECT_LT(with_content, 25u);
  EXPECT_EQ(feed.find(std::string(server::kFeedTitleChars, '"')), std::string::npos);
  EXPECT_EQ(feed.find(std::string(server::kFeedSlugBytes + 1, 's')), std::string::npos);
  // The same articles give the same bytes.
  EXPECT_EQ(server::AtomFeed("https://vijesti.example", articles), feed);
}

}  // namespace
