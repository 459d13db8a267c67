// The site's route table: which page handler answers which URL shape.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "internal/server/pages.h"
#include "lib/http/http.h"
#include "lib/router/router.h"

namespace server {

// Wraps a route's handler, told the route's template (the metrics name routes by it).
using RouteDecorator = std::function<http::Handler(const std::string& route, http::Handler)>;

// A new router over `pages` (which must outlive it), in this order: "/" -> rootHandler,
// "/{id:[0-9]+}/{slug}" -> articleHandler (articles.h), then "/dan/{date}" -> Pages::Day,
// "/feed.atom", "/sitemap.xml", "/sitemap-news.xml", "/robots.txt", "/preview.png" and
// "/icon.png".
// The later paths match neither of the first two routes, so those answer exactly the paths
// they did. `decorate`, when given, wraps each route's handler.
std::unique_ptr<router::Router> CreateRoutes(const Pages& pages,
                                             const RouteDecorator& decorate = {});

}  // namespace server
