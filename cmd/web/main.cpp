// Entry point of the site: the route table behind the HTTP server on 127.0.0.1:8080 and, when
// METRICS_ADDR is set, the metrics and health listener on that address. It takes no arguments
// and runs until killed or until a listener fails, which ends it with status 1.
#include <malloc.h>

#include <chrono>
#include <functional>
#include <memory>
#include <thread>
#include <utility>

#include "internal/database/database.h"
#include "internal/model/model.h"
#include "internal/server/metrics.h"
#include "internal/server/pages.h"
#include "internal/server/routes.h"
#include "internal/server/store.h"
#include "internal/server/templates.h"
#include "internal/server/urls.h"
#include "lib/base/heap.h"
#include "lib/base/log.h"
#include "lib/base/time.h"
#include "lib/http/server.h"

namespace {

constexpr std::uint16_t kSitePort = 8080;

}  // namespace

int main() {
  using namespace std::chrono_literals;
  // glibc gives each busy thread a heap of its own, and each reserves 64 MiB of address space
  // that it keeps; with a loop per CPU that alone can pass an address-space limit (prlimit
  // --as, a container's), and a burst of large pages then leaves every later allocation of
  // some loops failing although nothing is in use. A few heaps, shared by the loops, keep
  // what a burst freed usable by every loop.
  (void)::mallopt(M_ARENA_MAX, 4);
  // Those heaps keep what a burst of large pages freed, each its share of the peak, in
  // pieces below memory still in use: the returner gives it back once the burst is over.
  base::HeapReturner heap_returner;
  if (const base::Error err = heap_returner.Start(std::chrono::milliseconds(100)))
    base::LogLine(err.Text());
  // The template set is already built (during static initialisation). Without the database
  // password no page could be served, so say so now rather than on every request.
  if (const base::Error err = database::LoadPasswordSetting()) base::LogFatal(err.Text());
  if (const base::Error err = database::CheckRequireAuthSetting()) base::LogFatal(err.Text());
  // The base of the feed's, the sitemap's and the link previews' absolute addresses. A wrong
  // one would go out in every feed and sitemap, and crawlers and feed readers would keep it:
  // better not to start than to guess.
  auto [siteURL, urlErr] = server::SiteURLSetting();
  if (urlErr) base::LogFatal(urlErr.Text());
  // Likewise an operator who asked for metrics and would get none.
  auto [metrics_addr, addr_err] = server::MetricsAddressSetting();
  if (addr_err) base::LogFatal(addr_err.Text());

  // Thousands of kept-alive connections need descriptors; a refusal here is not fatal, the
  // server then holds fewer at once.
  (void)http::RaiseOpenFileLimit();

  // The one object graph of the site, built here and living as long as the process: one
  // clock for "today" and every age label, the store factory that opens each request's
  // database handle, the pages over them and the template set, and the route table over the
  // pages. With METRICS_ADDR the same graph is decorated: the factory's handles timed, each
  // route and the whole table counted. The template set alone is built before main (see
  // templates.h).
  const model::Clock clock = base::Now;
  std::unique_ptr<server::SiteMetrics> site_metrics;
  if (!metrics_addr.host.empty()) site_metrics = std::make_unique<server::SiteMetrics>(kSitePort);
  server::StoreFactory store = server::ConnectStore(clock);
  if (site_metrics) store = site_metrics->Store(std::move(store));
  const server::Pages pages(std::move(store), server::templates, clock, std::move(siteURL));
  const std::unique_ptr<router::Router> routes =
      server::CreateRoutes(pages, site_metrics ? site_metrics->Routes() : server::RouteDecorator());
  http::Handler site = [r = routes.get()](http::ResponseWriter& w, http::Request& req) {
    r->ServeHTTP(w, req);
  };
  std::unique_ptr<http::Server> metrics_server;
  if (site_metrics) {
    site = site_metrics->SiteHandler(*routes);
    // One loop is plenty for a scraper and a prober; their waits (the health check's login)
    // suspend only their own coroutine.
    metrics_server = std::make_unique<http::Server>(http::ServerOptions{
        .address = metrics_addr.host,
        .port = metrics_addr.port,
        .read_timeout = 15s,
        .write_timeout = 15s,
        .io_threads = 1,
        .handler = site_metrics->ListenerHandler(),
    });
    if (const base::Error err = metrics_server->Listen()) base::LogFatal(err.Text());
    std::thread([srv = metrics_server.get()] {
      const base::Error err = srv->Serve();
      base::LogFatal(err ? err.Text() : "metrics server stopped");
    }).detach();
  }

  // A path no route can match gets the router's own reply, which needs no wait: the server
  // may answer it on its loop without starting a coroutine. The metrics decorator around the
  // table waits for nothing either, so the fast path holds with it too.
  std::function<bool(const http::Request&)> never_waits =
      [r = routes.get()](const http::Request& req) { return r->AnswersItself(req.path); };
  http::Server srv(http::ServerOptions{
      .address = "127.0.0.1",
      .port = kSitePort,
      .read_timeout = 15s,
      .write_timeout = 15s,
      .handler = std::move(site),
      .never_waits = std::move(never_waits),
  });
  const base::Error err = srv.ListenAndServe();
  base::LogFatal(err ? err.Text() : "server stopped");
}
