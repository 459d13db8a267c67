// The two page handlers: the home page with the day's articles and the article page. Each is
// a thin wrapper over the process-wide Pages (pages.h), which opens the request's own database
// handle, runs one query, renders one page of the template set straight into the response and
// closes the handle on every path.
#pragma once

#include <cstdint>
#include <string_view>

#include "lib/http/http.h"

namespace server {

// "/": the articles stored today (process-local day), rendered with "homeHTML". 500 with the
// error's text when connecting, the query or the rendering fails.
void rootHandler(http::ResponseWriter& wr, http::Request& req);

// "/{id}/{slug}": one article, rendered with "articleHTML". 404 only when no article has that
// id and slug ("sql: no rows in result set"); every other failure of the lookup is the
// database's, not the article's, so it gets 500 like a failed connect or rendering.
void articleHandler(http::ResponseWriter& wr, http::Request& req);

// The route variable "id" (ASCII digits, leading zeros allowed) as a signed 64-bit integer;
// -1 when it is beyond that range or not a run of digits.
std::int64_t articleID(std::string_view digits);

}  // namespace server
