/*
 * Fills a fresh router with the site's URL patterns, tying each one to a call on the shared Pages
 * object. Every handler goes through one helper that applies the optional decorator first.
 */
#include "internal/server/routes.h"

#include <utility>

#include "internal/server/articles.h"

namespace server {

std::unique_ptr<router::Router> CreateRoutes(const Pages& pages, const RouteDecorator& decorate) {
  auto r = std::make_unique<router::Router>();
  auto add = [&](const std::string& route, http::Handler h) {
    r->Handle(route, decorate ? decorate(route, std::move(h)) : std::move(h));
  };
  auto page = [&pages](void (Pages::*serve)(http::ResponseWriter&, http::Request&) const) {
    // The closure outlives this call, so it copies serve; pages refers to the caller's object.
    return [&pages, serve](http::ResponseWriter& w, http::Request& req) { (pages.*serve)(w, req); };
  };
  add("/", [&pages](http::ResponseWriter& w, http::Request& req) { rootHandler(pages, w, req); });
  add("/{id:[0-9]+}/{slug}",
      [&pages](http::ResponseWriter& w, http::Request& req) { articleHandler(pages, w, req); });
  // The pattern checks digits only: 2023-02-30 matches and is left for Day to refuse.
  add("/dan/{date:[0-9]{4}-[0-9]{2}-[0-9]{2}}", page(&Pages::Day));
  add("/feed.atom", page(&Pages::Feed));
  add("/sitemap.xml", page(&Pages::Sitemap));
  add("/sitemap-news.xml", page(&Pages::NewsSitemap));
  add("/robots.txt", page(&Pages::Robots));
  add("/preview.png", page(&Pages::Preview));
  add("/icon.png", page(&Pages::Icon));
  return r;
}

}  // namespace server
