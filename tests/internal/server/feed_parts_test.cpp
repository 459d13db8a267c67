// The pieces the feed, the sitemap and the link previews are built from: XML text, addresses,
// the preview description, day names and conditional GET.
#include <gtest/gtest.h>

#include <cstdint>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "internal/server/conditional.h"
#include "internal/server/days.h"
#include "internal/server/preview.h"
#include "internal/server/urls.h"
#include "internal/server/xml.h"
#include "tests/support/recorder.h"

namespace {

// Markup characters become entities, characters XML forbids are dropped, and each byte of
// malformed UTF-8 becomes U+FFFD. Tab, line feed and carriage return become character references,
// because an XML parser would otherwise normalize them in attribute values.
TEST(XMLText, HostileBytesStayText) {
  // The control byte case passes its length of 16, since a plain literal would end at the NUL. It
  // is split into pieces because a hex escape would swallow following letters such as the e of
  // esc.
  const struct {
    std::string in, want;
  } cases[] = {
      {"plain Čćžšđ €", "plain Čćžšđ €"},
      {"<b>&amp;</b> \"q\" 'a'", "&lt;b&gt;&amp;amp;&lt;/b&gt; &quot;q&quot; &apos;a&apos;"},
      {"x]]>y<![CDATA[z", "x]]&gt;y&lt;![CDATA[z"},
      {"tab\tlf\ncr\r", "tab&#x9;lf&#xA;cr&#xD;"},
      {std::string("nul\0bel\x07"
                   "esc\x1b"
                   "del\x7f",
                   16),
       "nulbelescdel\x7f"},                                        // C0 dropped; DEL is an XML char
      {"\xEF\xBF\xBE\xEF\xBF\xBF|\xEF\xBF\xBD", "|\xEF\xBF\xBD"},  // U+FFFE, U+FFFF dropped
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},    // a surrogate as bytes
      {"\xC0\xAF\xE0\x80\xAF", std::string(15, ' ')},              // overlong forms (checked below)
      {"\xF4\x90\x80\x80", std::string(12, ' ')},                  // beyond U+10FFFF
      {"cut \xE2\x82", "cut \xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xF0\x9F\x93\xB0 ok", "\xF0\x9F\x93\xB0 ok"},  // astral plane kept
  };
  for (const auto& c : cases) {
    std::string want = c.want;
    // A want made up only of spaces stands for replacement characters, three bytes each: 15 spaces
    // mean five of them, for the five bad bytes of the overlong case. An empty want would stay
    // empty.
    if (want.find_first_not_of(' ') == std::string::npos) {
      want.clear();
      for (std::size_t i = 0; i < c.want.size() / 3; ++i)
        want += "\xEF\xBF\xBD";  // one per bad byte
    }
    EXPECT_EQ(server::XMLText(c.in), want) << c.in;
  }
}

// A character at a time, as the rules of xml.h say, for comparison with AppendXML's runs.
std::string XMLOneByOne(std::string_view in) {
  std::string out;
  for (std::size_t i = 0; i < in.size();) {
    const auto c = static_cast<unsigned char>(in[i]);
    std::size_t n = c < 0x80                 ? 1
                    : c >= 0xC2 && c <= 0xDF ? 2
                    : c >= 0xE0 && c <= 0xEF ? 3
                    : c >= 0xF0 && c <= 0xF4 ? 4
                                             : 0;
    std::uint32_t cp = n == 1 ? c : n == 2 ? c & 0x1F : n == 3 ? c & 0x0F : c & 0x07;
    for (std::size_t k = 1; n != 0 && k < n; ++k) {
      if (i + k >= in.size() || (static_cast<unsigned char>(in[i + k]) & 0xC0) != 0x80) {
        n = 0;
        break;
      }
      cp = cp << 6 | (static_cast<unsigned char>(in[i + k]) & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF are not well-formed.
    if ((n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
        (cp >= 0xD800 && cp <= 0xDFFF)) {
      n = 0;
    }
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
      continue;
    }
    switch (cp) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&apos;";
        break;
      case '\t':
        out += "&#x9;";
        break;
      case '\n':
        out += "&#xA;";
        break;
      case '\r':
        out += "&#xD;";
        break;
      default:
        if (cp >= 0x20 && cp != 0xFFFE && cp != 0xFFFF) out.append(in.substr(i, n));
    }
    i += n;
  }
  return out;
}

// AppendXML copies runs and looks bytes up four at a time: over generated texts of every
// kind of byte at every offset (escapes, controls, characters of each length, cut and stray
// sequences, the non-characters), it gives what one character at a time gives, appended to
// whatever the string held.
TEST(XMLText, RunsAgreeWithOneCharacterAtATime) {
  const std::string_view pieces[] = {"a",
                                     "bcdefgh",
                                     " ",
                                     "&",
                                     "<",
                                     ">",
                                     "\"",
                                     "'",
                                     "\t",
                                     "\n",
                                     "\r",
                                     "\x01",
                                     "\x7f",
                                     "č",
                                     "€",
                                     "😀",
                                     "\xEF\xBF\xBE",
                                     "\xEF\xBF\xBF",
                                     "\xC3",
                                     "\xE2\x82",
                                     "\x80",
                                     "\xC0\xAF",
                                     "\xED\xA0\x80",
                                     "\xF4\x90\x80\x80",
                                     "\xFF"};
  std::uint64_t state = 0x9E3779B97F4A7C15ULL;
  const auto next = [&state] {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  };
  for (int round = 0; round < 3000; ++round) {
    std::string in;
    const std::size_t parts = next() % 24;
    for (std::size_t k = 0; k < parts; ++k) in += pieces[next() % std::size(pieces)];
    std::string out = "prefix";
    server::AppendXML(out, in);
    ASSERT_EQ(out, "prefix" + XMLOneByOne(in)) << "round " << round;
  }
}

// An accepted base comes back with its scheme in lower case and no trailing slashes, so a path
// starting with a slash can be appended directly. Queries, fragments, user info, missing hosts and
// bad ports are refused.
TEST(SiteURL, OnlyPlainWebBases) {
  const struct {
    std::string in;
    std::string want;  // empty: refused
  } cases[] = {
      {"http://127.0.0.1:8080", "http://127.0.0.1:8080"},
      {"HTTPS://vijesti.example/", "https://vijesti.example"},
      {"https://vijesti.example/portal//", "https://vijesti.example/portal"},
      {"http://[::1]:8080", "http://[::1]:8080"},
      {"ftp://vijesti.example", ""},
      {"vijesti.example", ""},
      {"javascript:alert(1)//", ""},
      {"https://vijesti.example/?a=1", ""},
      {"https://vijesti.example/#top", ""},
      {"https://user:pw@vijesti.example", ""},
      {"https://", ""},
      {"https://:8080", ""},
      {"https://vijesti.example:99999", ""},
      {"https://vijesti.example:", ""},
      {"https://vije sti.example", ""},
      {"https://vijesti.example/\"><script>", ""},
      {"https://vijesti.example/\n", ""},
  };
  for (const auto& c : cases) {
    auto [url, err] = server::ParseSiteURL(c.in);
    if (c.want.empty()) {
      EXPECT_TRUE(err) << c.in << " gave " << url;
      // The error has to name the setting, so whoever configured it can tell which value was
      // refused.
      EXPECT_NE(err.Text().find("SITE_URL"), std::string::npos) << err.Text();
    } else {
      EXPECT_FALSE(err) << c.in << ": " << err.Text();
      EXPECT_EQ(url, c.want);
    }
  }
}

// PathSegment encodes the slash and question mark too, so a slug stays one path segment.
// ExternalURL takes a whole address and leaves its delimiters alone. Both encode text outside
// ASCII byte by byte: č is the two bytes C4 8D and becomes %C4%8D.
TEST(Addresses, SegmentsAndOriginals) {
  EXPECT_EQ(server::PathSegment("some-slug_1.~"), "some-slug_1.~");
  EXPECT_EQ(server::PathSegment("a b/c?d#e%f\"<>"), "a%20b%2Fc%3Fd%23e%25f%22%3C%3E");
  EXPECT_EQ(server::PathSegment("čaša"), "%C4%8Da%C5%A1a");
  EXPECT_EQ(server::ExternalURL("https://vopa.example/a?b=1&c=2#d"),
            "https://vopa.example/a?b=1&c=2#d");
  EXPECT_EQ(server::ExternalURL("HTTP://vopa.example/a b\"<č>"),
            "HTTP://vopa.example/a%20b%22%3C%C4%8D%3E");
  // An empty string is the refusal. The scheme must be http or https, followed by two slashes,
  // with nothing before it; even a leading space is refused.
  for (const char* refused : {"javascript:alert(1)", " https://x.example", "data:text/html,x",
                              "/relative", "https:x", "vbscript://x", ""}) {
    EXPECT_EQ(server::ExternalURL(refused), "") << refused;
  }
}

TEST(Description, FirstLineAsPlainText) {
  const struct {
    std::string in, want;
  } cases[] = {
      {"Prvi red.<br>\nDrugi red.", "Prvi red."},
      {"  <p>Naslov <b>masno</b> &amp; &lt;tag&gt; &quot;x&quot; &#39;y&#x27; &#268;</p>\nx",
       "Naslov masno & <tag> \"x\" 'y' Č"},
      {"\n  \n<img src=x onerror=alert(1)>\n\tTreći   red\t s  razmacima ",
       "Treći red s razmacima"},
      {"a<br>b", "a b"},
      {"5 < 6 & 7 > 3", "5 < 6 & 7 > 3"},  // not markup
      {"&bogus; &#; &#xZZ;", "&bogus; &#; &#xZZ;"},
      {"<!-- komentar -->Tekst", "Tekst"},
      // The template engine's reading: a comment ends at "-->", not at its first ">"; a
      // no-break space folds like a blank; legacy names need no ";".
      {"<!-- a > b -->Tekst", "Tekst"},
      {"a&nbsp;&nbsp; b&#xA0;c", "a b c"},
      {"x&colon;y &amp z &ampere;", "x:y & z &ampere;"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(server::Description(c.in), c.want) << c.in;
  // Cut at a character boundary, never inside one.
  const std::string long_text = std::string(9, 'a') + "čččč";
  EXPECT_EQ(server::Description(long_text, 10), "aaaaaaaaa…");
  EXPECT_EQ(server::Description(long_text, 11), "aaaaaaaaač…");
  EXPECT_EQ(server::Description(std::string(300, 'x')).size(), 200u + std::string("…").size());
  // Plain text goes in several bytes at a time: the limit, white space, control bytes and
  // markup falling at or near the edges of those steps change nothing.
  const struct {
    std::string in;
    std::size_t limit;
    std::string want;
  } edges[] = {
      {"abcdefghijklmnop qrstuvwx", 16, "abcdefghijklmnop…"},
      {"abcdefgh\x01ijklmno", 100, "abcdefgh\x01ijklmno"},
      {"abcdefg  \t hijklmnopq", 100, "abcdefg hijklmnopq"},
      {"abcdefghij", 8, "abcdefgh…"},
      {"abcdefgh ij", 7, "abcdefg…"},
      {"abcdefgh&amp;ijklmnop<b>qr</b>stuvwxyz01234567", 20, "abcdefgh&ijklmnopqrs…"},
      {"čččččččččččč", 9, "čččč…"},
  };
  for (const auto& c : edges) EXPECT_EQ(server::Description(c.in, c.limit), c.want) << c.in;
  // Only a bounded prefix is read: a huge line of markup gives what its window holds, and a
  // line that runs on past the window counts as cut, at a character boundary.
  const std::string tags = "<b></b>";
  std::string markup;
  while (markup.size() < 2 * server::kDescriptionWindow) markup += tags;
  EXPECT_EQ(server::Description(markup + "kasno\nDrugi"), "");
  std::string short_then_markup = "Kratko ";
  while (short_then_markup.size() < 2 * server::kDescriptionWindow) short_then_markup += tags;
  EXPECT_EQ(server::Description(short_then_markup), "Kratko…");
  const std::string wide(server::kDescriptionWindow, 'x');
  EXPECT_EQ(
      server::Description(std::string(server::kDescriptionWindow - 1, 'a') + "č" + wide, 1 << 20),
      std::string(server::kDescriptionWindow - 1, 'a') + "…");
  EXPECT_EQ(server::Description("Cijeli red.\n" + wide), "Cijeli red.");
}

// Dates need the exact four-two-two digit form in ASCII and must exist in the Gregorian calendar:
// 2000 is a leap year because 400 divides it, 1900 is not.
TEST(Days, OnlyRealCalendarDays) {
  const struct {
    const char* text;
    bool real;
  } cases[] = {
      {"2026-12-20", true},      {"2024-02-29", true},  {"2000-02-29", true},
      {"0001-01-01", true},      {"9999-12-31", true},  {"2026-02-30", false},
      {"2026-13-01", false},     {"2023-02-29", false}, {"1900-02-29", false},
      {"2026-04-31", false},     {"2026-00-10", false}, {"2026-01-00", false},
      {"0000-01-01", false},     {"2026-1-01", false},  {"2026/01/01", false},
      {"２０２６-01-01", false},
  };
  for (const auto& c : cases) {
    const std::optional<std::int64_t> day = server::ParseDay(c.text);
    EXPECT_EQ(day.has_value(), c.real) << c.text;
    if (day) {
      // Parsing and naming are inverses, so an accepted date comes back unchanged.
      EXPECT_EQ(server::DayName(*day), c.text);
    }
  }
  // Days are consecutive integers, so plain subtraction crosses months: seven days before 7 March
  // 2026 is 28 February.
  const std::int64_t d = *server::ParseDay("2026-03-07");
  EXPECT_EQ(server::DayLabel(d), "07.03.2026.");
  EXPECT_EQ(server::DayName(d - 7), "2026-02-28");
  EXPECT_EQ(server::DayOf(server::NoonOf(d)), d);
  // The day of an instant is the date in its own offset: 23:30 at +01:00 on the 7th.
  EXPECT_EQ(server::DayOf(base::FromCivil(base::Civil{2026, 3, 7, 23, 30, 0, 0}, 3600)), d);
  // The day before 0001-01-01 is still a valid integer but falls outside the days that can be
  // named.
  EXPECT_FALSE(server::NamedDay(*server::ParseDay("0001-01-01") - 1));
}

// The day of an instant in its own offset, by arithmetic alone, is the calendar's: around
// midnights, before 1970, in year 1, at offsets either side of UTC.
TEST(Days, DayOfIsTheCalendarDayOfTheLocalReading) {
  const struct {
    base::Civil at;
    std::int32_t offset;
  } cases[] = {
      {{2026, 3, 7, 0, 0, 0, 0}, 3600},
      {{2026, 3, 6, 23, 59, 59, 999999999}, 3600},
      {{2026, 3, 7, 0, 30, 0, 0}, 14 * 3600},
      {{2026, 3, 6, 23, 30, 0, 0}, -12 * 3600},
      {{1970, 1, 1, 0, 0, 0, 0}, 0},
      {{1969, 12, 31, 23, 59, 59, 0}, -3600},
      {{1, 1, 1, 0, 0, 0, 0}, 0},
      {{1900, 2, 28, 12, 0, 0, 0}, 5400},
      {{9999, 12, 31, 23, 59, 59, 0}, -3600},
  };
  for (const auto& c : cases) {
    const base::Time t = base::FromCivil(c.at, c.offset);
    EXPECT_EQ(server::DayOf(t), base::DaysFromCivil(c.at.year, c.at.month, c.at.day))
        << c.at.year << "-" << c.at.month << "-" << c.at.day << " " << c.offset;
  }
}

// The feed's and the sitemaps' time stamps are RFC 3339 without the fraction, as base writes
// them: every offset, the years at the ends of four digits, and those past them.
TEST(XMLText, StampsAsRFC3339ToTheSecond) {
  const struct {
    base::Civil at;
    std::int32_t offset;
  } cases[] = {
      {{2026, 3, 7, 10, 0, 0, 123456789}, 3600},
      {{2026, 3, 7, 10, 0, 0, 0}, 0},
      {{2026, 3, 7, 10, 0, 0, 0}, -(9 * 3600 + 30 * 60)},
      {{1, 1, 1, 0, 0, 0, 0}, 0},
      {{9999, 12, 31, 23, 59, 59, 999}, 14 * 3600},
      {{10000, 1, 1, 0, 0, 0, 0}, 0},
      {{-5, 6, 1, 12, 0, 0, 0}, 0},
      {{2026, 3, 7, 10, 0, 0, 0}, 100 * 3600},
  };
  for (const auto& c : cases) {
    base::Time t = base::FromCivil(c.at, c.offset);
    std::string out = "x";
    server::AppendStamp(out, t);
    t.nsec = 0;
    // Appended, not "x" + ...: GCC 12 warns falsely (-Wrestrict) on that operator+.
    std::string want = "x";
    want += base::FormatRFC3339(t);
    EXPECT_EQ(out, want);
  }
}

// The field is a comma-separated list of quoted tags, and the quotes are part of the tag. A comma
// inside quotes does not split it, a W/ prefix is ignored in the comparison, and a star matches
// whatever the tag is.
TEST(ConditionalGet, IfNoneMatchLists) {
  const std::string tag = "\"0123abcd\"";
  const struct {
    const char* field;
    bool match;
  } cases[] = {
      {"\"0123abcd\"", true},
      {"W/\"0123abcd\"", true},  // weak comparison
      {"\"zz\", W/\"0123abcd\"", true},
      {" \"zz\" ,\t\"0123abcd\" ", true},
      {"*", true},
      {"\"zz\", *", true},
      {"\"0123ABCD\"", false},
      {"0123abcd", false},  // not quoted
      {"\"0123abcd", false},
      {"w/\"0123abcd\"", false},  // the prefix is case-sensitive
      {"\"0123abcd\"x", false},
      {"", false},
      {",,,", false},
      {"\"a,b\", \"0123abcd\"", true},
  };
  for (const auto& c : cases) EXPECT_EQ(server::NoneMatchMatches(c.field, tag), c.match) << c.field;
}

// A matching tag means the client already has this body: GET and HEAD answer 304, while another
// method gets 412. Without a match the body is served with 200.
TEST(ConditionalGet, ServesOr304Or412) {
  const std::string body = "<feed/>";
  const std::string etag = server::ETagOf(body);
  // The tag depends on the content, so a single trailing space has to change it.
  EXPECT_NE(etag, server::ETagOf("<feed/> "));
  struct Case {
    const char* method;
    std::vector<std::string> if_none_match;
    int status;
    bool with_body;
  };
  const Case cases[] = {
      {"GET", {}, 200, true},
      {"GET", {"\"other\""}, 200, true},
      {"GET", {etag}, 304, false},
      {"HEAD", {"W/" + etag}, 304, false},
      {"GET", {"\"a\"", "\"b\", " + etag}, 304, false},  // several fields
      {"POST", {etag}, 412, false},
      {"POST", {"\"other\""}, 200, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + std::to_string(c.if_none_match.size()));
    http::Request req;
    req.method = c.method;
    // Each value is added as a header field of its own, so a match in the second field has to
    // count as well.
    for (const std::string& v : c.if_none_match) req.header.Add("if-none-match", v);
    testsupport::Recorder rec;
    // The result is false for 304 and 412 too: these are normal replies, not failures to serve.
    EXPECT_FALSE(server::ServeConditional(rec, req, body, "application/atom+xml; charset=utf-8",
                                          "public, max-age=300"));
    EXPECT_EQ(rec.status(), c.status);
    // The tag and the caching rule go out with every status tested here, so a 304 also carries
    // them.
    EXPECT_EQ(rec.headers().Get("ETag"), etag);
    EXPECT_EQ(rec.headers().Get("Cache-Control"), "public, max-age=300");
    if (c.with_body) {
      EXPECT_EQ(rec.body(), body);
      EXPECT_EQ(rec.headers().Get("Content-Type"), "application/atom+xml; charset=utf-8");
    } else if (c.status == 304) {
      EXPECT_EQ(rec.body(), "");
    }
  }
}

// HTTP dates: written as IMF-fixdate in GMT whatever the instant's offset; read in all three
// forms a recipient must take, anything else (or a day that does not exist) refused.
TEST(ConditionalGet, HTTPDates) {
  EXPECT_EQ(server::HTTPDate(base::FromCivil(base::Civil{1994, 11, 6, 9, 49, 37, 999}, 3600)),
            "Sun, 06 Nov 1994 08:49:37 GMT");
  EXPECT_EQ(server::HTTPDate(base::FromCivil(base::Civil{2026, 3, 1, 0, 30, 0, 0}, 3600)),
            "Sat, 28 Feb 2026 23:30:00 GMT");
  EXPECT_EQ(server::HTTPDate(base::FromCivil(base::Civil{1970, 1, 1, 0, 0, 0, 0}, 0)),
            "Thu, 01 Jan 1970 00:00:00 GMT");
  const std::int64_t t1994 = 784111777;  // 1994-11-06 08:49:37 UTC
  const struct {
    std::string text;
    std::optional<std::int64_t> want;
  } cases[] = {
      {"Sun, 06 Nov 1994 08:49:37 GMT", t1994},
      {"Sunday, 06-Nov-94 08:49:37 GMT", t1994},
      {"Sun Nov  6 08:49:37 1994", t1994},
      {"Sun, 06 Nov 1994 08:49:37 UTC", std::nullopt},
      {"Sun, 6 Nov 1994 08:49:37 GMT", std::nullopt},
      {"Sun, 31 Apr 2026 08:49:37 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 24:00:00 GMT", std::nullopt},
      {"Xyz, 06 Nov 1994 08:49:37 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 08:49:37 GMT, Mon, 07 Nov 1994 08:49:37 GMT", std::nullopt},
      {"784111777", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(server::ParseHTTPDate(c.text), c.want) << c.text;
}

// If-Modified-Since: 304 when the copy is not older than the last change, in whole seconds;
// ignored beside If-None-Match, for any method but GET and HEAD, and when it is not one date.
TEST(ConditionalGet, IfModifiedSince) {
  const std::string body = "<urlset/>";
  // Changed at 10:00:00.5 UTC: a copy from 10:00:00 holds it (the date has no fraction).
  const base::Time changed = [] {
    base::Time t = base::FromCivil(base::Civil{2026, 3, 7, 11, 0, 0, 500000000}, 3600);
    return t;
  }();
  const std::string at = "Sat, 07 Mar 2026 10:00:00 GMT", before = "Sat, 07 Mar 2026 09:59:59 GMT",
                    after = "Sun, 08 Mar 2026 10:00:00 GMT";
  struct Case {
    const char* what;
    const char* method;
    std::vector<std::string> since;
    std::string none_match;
    int status;
  };
  const Case cases[] = {
      {"same second", "GET", {at}, "", 304},
      {"later copy", "HEAD", {after}, "", 304},
      {"older copy", "GET", {before}, "", 200},
      {"not a date", "GET", {"gestern"}, "", 200},
      {"two fields", "GET", {at, at}, "", 200},
      {"not a read", "POST", {at}, "", 200},
      {"If-None-Match decides, not matching", "GET", {after}, "\"other\"", 200},
      {"If-None-Match decides, matching", "GET", {before}, server::ETagOf(body), 304},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    http::Request req;
    req.method = c.method;
    for (const std::string& v : c.since) req.header.Add("If-Modified-Since", v);
    if (!c.none_match.empty()) req.header.Add("If-None-Match", c.none_match);
    testsupport::Recorder rec;
    EXPECT_FALSE(server::ServeConditional(rec, req, body, "application/xml; charset=utf-8",
                                          "public, max-age=3600", changed));
    EXPECT_EQ(rec.status(), c.status);
    EXPECT_EQ(rec.headers().Get("Last-Modified"), at);
    EXPECT_EQ(rec.headers().Get("ETag"), server::ETagOf(body));
    EXPECT_EQ(rec.body(), c.status == 200 ? body : "");
  }
  // Without a last change (an empty page) there is no Last-Modified and no date to compare.
  http::Request req;
  req.method = "GET";
  req.header.Add("If-Modified-Since", after);
  testsupport::Recorder rec;
  EXPECT_FALSE(server::ServeConditional(rec, req, body, "", "public, max-age=3600"));
  EXPECT_EQ(rec.status(), 200);
  EXPECT_FALSE(rec.headers().Has("Last-Modified"));
}

// Where on-page links start, the home of an original's site, and the structured data's
// headline.
TEST(Addresses, SitePathSiteOfAndHeadline) {
  EXPECT_EQ(server::SitePath("http://127.0.0.1:8080"), "");
  EXPECT_EQ(server::SitePath("https://example.org/vijesti"), "/vijesti");
  EXPECT_EQ(server::SitePath("https://example.org/a/b"), "/a/b");
  EXPECT_EQ(server::SiteOf("https://vopa.example/a/b?c#d"), "https://vopa.example/");
  EXPECT_EQ(server::SiteOf("HTTP://x.example:8080"), "HTTP://x.example:8080/");
  EXPECT_EQ(server::SiteOf("https://x.example?q"), "https://x.example/");
  for (const char* none : {"javascript:alert(1)", "/relative", "https:///x", ""})
    EXPECT_EQ(server::SiteOf(none), "") << none;

  const std::string word = "riječ ";  // 6 characters, 7 bytes
  std::string long_title;
  while (long_title.size() < 400) long_title += word;
  const struct {
    std::string in;
    std::size_t limit;
    std::string want;
  } cases[] = {
      {"Kratki naslov", 110, "Kratki naslov"},
      {"abc def ghi", 11, "abc def ghi"},   // exactly the limit
      {"abc def ghij", 11, "abc def…"},     // one over: back to the last blank
      {"abc def  ghij", 12, "abc def…"},    // blanks before the cut dropped
      {"abcdefghijkl", 11, "abcdefghij…"},  // one word: cut at the limit
      {"čćžšđ čćžšđ čćžšđ", 10, "čćžšđ…"},  // counted in characters
  };
  for (const auto& c : cases) EXPECT_EQ(server::Headline(c.in, c.limit), c.want) << c.in;
  const std::string h = server::Headline(long_title);
  std::size_t chars = 0;
  for (const char ch : h) chars += (static_cast<unsigned char>(ch) & 0xC0) != 0x80;
  EXPECT_LE(chars, 110u);
  EXPECT_GE(chars, 100u);
  EXPECT_EQ(h.substr(h.size() - std::string("riječ…").size()), "riječ…") << h;
}

}  // namespace
