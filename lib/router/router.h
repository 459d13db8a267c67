// Request router: routes of path templates tried in registration order against the decoded
// path; unclean paths get a 301 to their clean form, unmatched ones the plain-text 404.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/error.h"
#include "lib/http/http.h"

namespace router {

// The canonical form of a decoded path: a leading "/", no runs of slashes, no "." segments,
// each ".." removing the segment before it (never above the root), and a trailing "/" kept.
// Linear in the path length.
std::string CleanPath(std::string_view p);

// Shared by every connection of a server. Filled with Handle before serving starts and only
// read afterwards: ServeHTTP is const and safe on any number of threads at once without a
// lock; Handle must not run while requests are served.
class Router {
 public:
  Router();
  ~Router();
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;

  // Adds a route. The template is literal text plus variables: "{name}" matches one or more
  // bytes other than "/", "{name:regex}" matches the RE2 regex (braces may nest inside it).
  // The whole decoded path must match. The matcher is compiled here, once. A malformed
  // template or regex adds no route; Err() then tells why.
  void Handle(std::string_view path_template, http::Handler handler);

  // The first registration failure, or empty.
  const base::Error& Err() const { return err_; }

  // Cleans the decoded path (301 to the clean form when it differs), then calls the handler
  // of the first matching route with its variables set on the request (req.PathValue), or
  // answers "404 page not found". Every method reaches the handler.
  void ServeHTTP(http::ResponseWriter& w, http::Request& req) const;

  // True when ServeHTTP would answer `path` with the router's own reply (the not-found reply,
  // or the redirect to the clean form) without calling any handler, as far as a cheap look
  // can tell; false when a route may match. Such a request needs no wait, so a server may
  // serve it without a coroutine (http::ServerOptions::never_waits).
  bool AnswersItself(std::string_view path) const;

 private:
  struct Route;
  std::vector<std::unique_ptr<Route>> routes_;
  base::Error err_;
};

}  // namespace router
