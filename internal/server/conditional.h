// Conditional GET for representations that are built whole before they are sent (the feed,
// the sitemap, the pages of past days): a strong ETag from the bytes, 304 Not Modified for a
// matching If-None-Match, and a Cache-Control so that a reverse proxy may keep them.
#pragma once

#include <string>
#include <string_view>

#include "lib/base/error.h"
#include "lib/http/http.h"

namespace server {

// A strong entity tag of `body`: a 64-bit hash of the bytes (FNV-1a over words) in hex, quoted.
std::string ETagOf(std::string_view body);

// Whether an If-None-Match field value (a "*" or a comma-separated list of entity tags,
// each possibly weak, "W/") matches `etag` by the weak comparison, as If-None-Match asks:
// the opaque tags are equal, whether either is weak or not. Malformed members match nothing.
bool NoneMatchMatches(std::string_view field, std::string_view etag);

// Sends `body` with its ETag and `cacheControl` (and `contentType` when not empty), or, when
// an If-None-Match field of the request matches, no body: 304 for GET and HEAD, 412 for any
// other method (the condition failed, and the request is not a read). The error is the
// writer's, when the body could not be written.
base::Error ServeConditional(http::ResponseWriter& wr, const http::Request& req,
                             std::string_view body, std::string_view content_type,
                             std::string_view cache_control);

}  // namespace server
