// Conditional GET for representations that are built whole before they are sent (the feed,
// the sitemaps, the pages of past days, the images): a strong ETag from the bytes and a
// Last-Modified, 304 Not Modified for a matching If-None-Match (or, without one, an
// If-Modified-Since not before the last change), and a Cache-Control so that a reverse proxy
// may keep them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "lib/base/error.h"
#include "lib/base/time.h"
#include "lib/http/http.h"

namespace server {

// A strong entity tag of `body`: a 64-bit hash of the bytes (FNV-1a over words) in hex, quoted.
std::string ETagOf(std::string_view body);

// Whether an If-None-Match field value (a "*" or a comma-separated list of entity tags,
// each possibly weak, "W/") matches `etag` by the weak comparison, as If-None-Match asks:
// the opaque tags are equal, whether either is weak or not. Malformed members match nothing.
bool NoneMatchMatches(std::string_view field, std::string_view etag);

// An instant as an HTTP date, IMF-fixdate in GMT to the second: "Sun, 06 Nov 1994 08:49:37 GMT".
std::string HTTPDate(const base::Time& t);

// The seconds since 1970 of an HTTP date in any of the three forms a recipient must take
// (IMF-fixdate, the obsolete RFC 850 form with a two-digit year, asctime's); none when
// `text` is not one.
std::optional<std::int64_t> ParseHTTPDate(std::string_view text);

// Sends `body` with its ETag, a Last-Modified of `last_modified` when given, and
// `cacheControl` (and `contentType` when not empty), or, when the request's conditions say
// the client's copy is current, no body:
//  - an If-None-Match field that matches: 304 for GET and HEAD, 412 for any other method (the
//    condition failed, and the request is not a read);
//  - with no If-None-Match, a GET or HEAD whose one If-Modified-Since date is not before
//    `last_modified` (compared in whole seconds, as the date has them): 304.
// The error is the writer's, when the body could not be written.
base::Error ServeConditional(http::ResponseWriter& wr, const http::Request& req,
                             std::string_view body, std::string_view content_type,
                             std::string_view cache_control,
                             const std::optional<base::Time>& last_modified = std::nullopt);

}  // namespace server
