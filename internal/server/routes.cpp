/*
 * Binds each URL pattern to a Pages member function through one small lambda, passing the handler
 * through the decorator, when there is one, before the router takes it.
 */
#include "internal/server/routes.h"

namespace server {

std::unique_ptr<router::Router> CreateRoutes() { return CreateRoutes(SitePages()); }

std::unique_ptr<router::Router> CreateRoutes(const Pages& pages, const RouteDecorator& decorate) {
  auto r = std::make_unique<router::Router>();
  auto add = [&](const std::string& route,
                 void (Pages::*serve)(http::ResponseWriter&, http::Request&) const) {
    // `serve` is copied because it is gone once `add` returns; `pages` is only referred to, hence
    // its lifetime rule.
    http::Handler h = [&pages, serve](http::ResponseWriter& w, http::Request& req) {
      (pages.*serve)(w, req);
    };
    r->Handle(route, decorate ? decorate(route, std::move(h)) : std::move(h));
  };
  add("/", &Pages::Home);
  add("/{id:[0-9]+}/{slug}", &Pages::Article);
  add("/dan/{date:[0-9]{4}-[0-9]{2}-[0-9]{2}}", &Pages::Day);
  add("/feed.atom", &Pages::Feed);
  add("/sitemap.xml", &Pages::Sitemap);
  add("/robots.txt", &Pages::Robots);
  return r;
}

}  // namespace server
