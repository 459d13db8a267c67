#include "internal/server/routes.h"

namespace server {

std::unique_ptr<router::Router> CreateRoutes() { return CreateRoutes(SitePages()); }

std::unique_ptr<router::Router> CreateRoutes(const Pages& pages) {
  auto r = std::make_unique<router::Router>();
  auto page = [&pages](void (Pages::*serve)(http::ResponseWriter&, http::Request&) const) {
    return [&pages, serve](http::ResponseWriter& w, http::Request& req) { (pages.*serve)(w, req); };
  };
  r->Handle("/", page(&Pages::Home));
  r->Handle("/{id:[0-9]+}/{slug}", page(&Pages::Article));
  r->Handle("/dan/{date:[0-9]{4}-[0-9]{2}-[0-9]{2}}", page(&Pages::Day));
  r->Handle("/feed.atom", page(&Pages::Feed));
  r->Handle("/sitemap.xml", page(&Pages::Sitemap));
  r->Handle("/robots.txt", page(&Pages::Robots));
  return r;
}

}  // namespace server
