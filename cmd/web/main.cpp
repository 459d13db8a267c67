// Entry point of the site: the route table behind the HTTP server on 127.0.0.1:8080. It takes
// no arguments and runs until killed or until the listener fails, which ends it with status 1.
#include <chrono>
#include <memory>
#include <utility>

#include "internal/database/database.h"
#include "internal/server/pages.h"
#include "internal/server/routes.h"
#include "internal/server/urls.h"
#include "lib/base/log.h"
#include "lib/http/server.h"

int main() {
  using namespace std::chrono_literals;
  // The template set is already built (during static initialisation). Without the database
  // password no page could be served, so say so now rather than on every request.
  if (const base::Error err = database::LoadPasswordSetting()) base::LogFatal(err.Text());
  // The base of the feed's, the sitemap's and the link previews' absolute addresses. A wrong
  // one would go out in every feed and sitemap, and crawlers and feed readers would keep it:
  // better not to start than to guess.
  auto [siteURL, urlErr] = server::SiteURLSetting();
  if (urlErr) base::LogFatal(urlErr.Text());
  server::UseSiteURL(std::move(siteURL));

  // Thousands of kept-alive connections need descriptors; a refusal here is not fatal, the
  // server then holds fewer at once.
  (void)http::RaiseOpenFileLimit();

  // Lives as long as the process; only read once serving starts.
  const std::unique_ptr<router::Router> routes = server::CreateRoutes();

  http::Server srv(http::ServerOptions{
      .address = "127.0.0.1",
      .port = 8080,
      .read_timeout = 15s,
      .write_timeout = 15s,
      .handler = [r = routes.get()](http::ResponseWriter& w,
                                    http::Request& req) { r->ServeHTTP(w, req); },
  });
  const base::Error err = srv.ListenAndServe();
  base::LogFatal(err ? err.Text() : "server stopped");
}
