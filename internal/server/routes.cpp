#include "internal/server/routes.h"

#include "internal/server/articles.h"

namespace server {

std::unique_ptr<router::Router> CreateRoutes() {
  auto r = std::make_unique<router::Router>();
  r->Handle("/", rootHandler);
  r->Handle("/{id:[0-9]+}/{slug}", articleHandler);
  return r;
}

}  // namespace server
