// The site's route table: which page handler answers which URL shape.
#pragma once

#include <memory>

#include "lib/router/router.h"

namespace server {

// A new router holding, in this order, "/" -> rootHandler and "/{id:[0-9]+}/{slug}" ->
// articleHandler.
std::unique_ptr<router::Router> CreateRoutes();

}  // namespace server
