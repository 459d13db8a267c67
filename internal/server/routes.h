// The site's route table: which page handler answers which URL shape.
#pragma once

#include <memory>

#include "internal/server/pages.h"
#include "lib/router/router.h"

namespace server {

// A new router holding, in this order, "/" -> rootHandler and "/{id:[0-9]+}/{slug}" ->
// articleHandler: the table below over the process-wide pages, which those handlers wrap.
std::unique_ptr<router::Router> CreateRoutes();

// The route table over `pages` (which must outlive the router): "/" -> Home and
// "/{id:[0-9]+}/{slug}" -> Article.
std::unique_ptr<router::Router> CreateRoutes(const Pages& pages);

}  // namespace server
