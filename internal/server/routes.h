// The site's route table: which page handler answers which URL shape.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "internal/server/pages.h"
#include "lib/router/router.h"

namespace server {

// A new router holding, in this order, "/" -> rootHandler and "/{id:[0-9]+}/{slug}" ->
// articleHandler, then the day pages, feed, sitemap and robots.txt: the table below over
// the process-wide pages, which those handlers wrap.
std::unique_ptr<router::Router> CreateRoutes();

// The route table over `pages` (which must outlive the router), in this order: "/" -> Home,
// "/{id:[0-9]+}/{slug}" -> Article, "/dan/{date:[0-9]{4}-[0-9]{2}-[0-9]{2}}" -> Day,
// "/feed.atom" -> Feed, "/sitemap.xml" -> Sitemap, "/robots.txt" -> Robots. The new paths
// match neither of the first two routes, so those answer exactly the paths they did.
// `decorate`, when given, wraps each route's handler and is told the route's template (the
// metrics listener names routes by it).
using RouteDecorator = std::function<http::Handler(const std::string& route, http::Handler)>;
std::unique_ptr<router::Router> CreateRoutes(const Pages& pages,
                                             const RouteDecorator& decorate = {});

}  // namespace server
