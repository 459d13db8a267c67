// The site's metrics and health check, served on a listener of their own (METRICS_ADDR) so
// that the site's address answers only the site's pages: the route table counted by route
// and status with latency and rendering time, the database's durations and errors by kind,
// handlers in flight, open connections and descriptors, in Prometheus' text format at
// /metrics; /healthz logs in to the database with a short deadline (200, or 503 with the
// cause).
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "internal/server/routes.h"
#include "internal/server/store.h"
#include "lib/base/error.h"
#include "lib/http/http.h"
#include "lib/metrics/http_metrics.h"
#include "lib/router/router.h"

namespace prometheus {
class Registry;
class Histogram;
class Counter;
template <typename T>
class Family;
}  // namespace prometheus

namespace metrics {
class ProcessCollector;
}

namespace server {

// The login deadline of /healthz, in seconds: short enough for a balancer's or monitor's
// probe, long enough for a login through PgBouncer under load.
inline constexpr int kHealthLoginSeconds = 2;

// METRICS_ADDR as host and port ("127.0.0.1:9100", "[::1]:9100"); unset or empty: none, with
// an empty host and no error. A malformed value is an error naming it.
struct ListenAddress {
  std::string host;
  std::uint16_t port = 0;
};
base::Result<ListenAddress> MetricsAddressSetting();
base::Result<ListenAddress> ParseListenAddress(std::string_view text);

class SiteMetrics {
 public:
  // `site_port`: the site's listener, whose open connections are counted.
  explicit SiteMetrics(std::uint16_t site_port);
  ~SiteMetrics();
  SiteMetrics(const SiteMetrics&) = delete;
  SiteMetrics& operator=(const SiteMetrics&) = delete;

  // A factory opening what `inner` opens, each query timed (login included: a page's one
  // statement goes out with its login) and its failure counted by kind.
  StoreFactory Store(StoreFactory inner);
  // The decorator of the site's routes (CreateRoutes): each route's requests counted and
  // timed under its template, a failed rendering counted as such.
  RouteDecorator Routes();
  // The site's handler: `routes` (built with Routes(), outliving this handler), every request
  // counted, also those no route takes.
  http::Handler SiteHandler(const router::Router& routes);
  // The metrics listener's handler: GET /metrics, GET /healthz, GET /livez (200 while the
  // process answers, without the database), anything else 404.
  http::Handler ListenerHandler();

  // Counts one failure of `kind` from `source` ("database", "render", "health").
  void CountError(std::string_view source, base::ErrorKind kind);

 private:
  struct Queries;
  class TimedStore;
  void Health(http::ResponseWriter& w, http::Request& req);

  std::shared_ptr<prometheus::Registry> registry_;
  metrics::HTTPMetrics http_;
  std::shared_ptr<metrics::ProcessCollector> process_;
  std::unique_ptr<Queries> queries_;
};

}  // namespace server
