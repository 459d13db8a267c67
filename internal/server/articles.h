// The two page handlers of the route table, the home page with the day's articles and the
// article page, each serving through the site's one Pages object (pages.h), which opens the
// request's own database handle, runs one query, renders one page of the template set
// straight into the response and closes the handle on every path.
#pragma once

#include "internal/server/pages.h"
#include "lib/http/http.h"

namespace server {

// "/": the articles stored today (process-local day), rendered with "homeHTML". 500 with the
// error's text when connecting, the query or the rendering fails.
void rootHandler(const Pages& pages, http::ResponseWriter& wr, http::Request& req);

// "/{id}/{slug}": one article, rendered with "articleHTML". 404 only when no article has that
// id and slug ("sql: no rows in result set"); every other failure of the lookup is the
// database's, not the article's, so it gets 500 like a failed connect or rendering.
void articleHandler(const Pages& pages, http::ResponseWriter& wr, http::Request& req);

}  // namespace server
