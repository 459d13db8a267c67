// Addresses the site writes into its pages, feed and sitemap: its own paths from stored slugs,
// the base URL setting (SITE_URL) they hang from, and the stored addresses of the originals.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "lib/base/error.h"

namespace server {

// The route variable "id" (ASCII digits, leading zeros allowed) as a signed 64-bit integer;
// -1 when it is beyond that range or not a run of digits.
std::int64_t articleID(std::string_view digits);

// The base URL when SITE_URL is not set.
inline constexpr std::string_view kDefaultSiteURL = "http://127.0.0.1:8080";

// `text` as one path segment: RFC 3986 segment characters stay, every other byte ("/", "?",
// "#", "%", blanks, controls, non-ASCII) is percent-encoded, so the segment reads back whole.
std::string PathSegment(std::string_view text);

// The address of an article's page under `base` (a checked SITE_URL, or "" for the path
// alone): "{base}/{id}/{slug}", the slug as one path segment.
std::string ArticleURL(std::string_view base, std::int64_t id, std::string_view slug);

// ArticleURL appended to `out` (a buffer used again for each address saves an allocation
// each).
void AppendArticleURL(std::string& out, std::string_view base, std::int64_t id,
                      std::string_view slug);

// The base URL setting checked: "http" or "https" (any case, written in lower case), "://",
// a host of URL characters with an optional numeric port, and an optional path; no user
// information, query or fragment, no blank or control. A trailing "/" is dropped, so that
// base + "/path" is the address of a path. The error says what is wrong with it.
base::Result<std::string> ParseSiteURL(std::string_view text);

// The base URL from the environment (SITE_URL), checked by ParseSiteURL; kDefaultSiteURL when
// it is unset or empty.
base::Result<std::string> SiteURLSetting();

// The path of a checked base URL ("" for "http://host", "/vijesti" for
// "https://host/vijesti"): what every on-page link starts with, so that the pages stay under
// the site's address wherever it is mounted.
std::string_view SitePath(std::string_view site_url);

// The home of the site an address is on, "scheme://authority/", from ExternalURL of it; ""
// when it has none.
std::string SiteOf(std::string_view url);

// A stored address of an original article, fit to be followed from a feed: only an http or
// https URL (scheme in any case) is kept, with every byte that may not stand in a URI
// (blanks, controls, quotes, angle brackets, non-ASCII, ...) percent-encoded; any other
// scheme (javascript:, data:, a relative address) gives "".
std::string ExternalURL(std::string_view url);

}  // namespace server
