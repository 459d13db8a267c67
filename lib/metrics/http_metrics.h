// Request metrics of an HTTP service as handler decorators: requests by route and status
// (or "cut", for a reply that never reached its client whole),
// latency by route, handlers in flight, and the time from a handler's data being ready to the
// end of its reply (its rendering). Wrap() goes around the whole handler (the router), so
// that every request counts, also one no route matched; Route() goes around each route's
// handler and names the route of the request it serves.
#pragma once

#include <prometheus/counter.h>
#include <prometheus/family.h>
#include <prometheus/gauge.h>
#include <prometheus/histogram.h>
#include <prometheus/registry.h>

#include <array>
#include <atomic>
#include <chrono>
#include <deque>
#include <mutex>
#include <string>

#include "lib/http/http.h"

namespace metrics {

class HTTPMetrics;
class StatusWriter;

// Per route: the latency and render histograms (made with the route) and the request
// counters by status (each made on first use).
struct RouteMetrics {
  std::string name;
  prometheus::Histogram* latency = nullptr;
  prometheus::Histogram* render = nullptr;
  std::array<std::atomic<prometheus::Counter*>, 600> by_status{};
  // Replies that never reached their client whole (the write deadline passed, or the client
  // went away): counted with status "cut", never as the status they were begun with.
  std::atomic<prometheus::Counter*> cut{};
};

// The metrics of one request while its handler runs. Handed out by Current() only until the
// handler first waits (the code that runs straight from the handler's start, on its thread):
// whoever needs it later keeps the pointer, which stays valid until the handler returns.
class RequestRecord {
 public:
  // The handler's data is ready (its query answered): what follows until the end of the
  // reply counts as rendering.
  void DataReady() { data_ready_ = std::chrono::steady_clock::now(); }
  bool HasData() const { return data_ready_ != std::chrono::steady_clock::time_point{}; }
  // The status the reply went out with so far (200 once body bytes went out without one);
  // 0 while nothing has been sent or set.
  int Status() const { return status_; }

 private:
  friend class HTTPMetrics;
  friend class StatusWriter;
  RouteMetrics* route_ = nullptr;
  std::chrono::steady_clock::time_point data_ready_{};
  int status_ = 0;
};

class HTTPMetrics {
 public:
  // Registers the families in `registry`, which must outlive this, with names beginning
  // with `prefix` (e.g. "http").
  HTTPMetrics(prometheus::Registry& registry, const std::string& prefix);
  HTTPMetrics(const HTTPMetrics&) = delete;
  HTTPMetrics& operator=(const HTTPMetrics&) = delete;

  // The whole handler, counted: every request ends as one count of its route (or
  // "unmatched") and status, and one latency observation. Keep this object alive as long.
  http::Handler Wrap(http::Handler inner);
  // One route's handler, naming `route` (the route's template) as the request's route. Call
  // while building the handlers, before serving.
  http::Handler Route(const std::string& route, http::Handler handler);

  // The record of the request whose handler runs on this thread, valid as said above;
  // nullptr outside a wrapped handler.
  static RequestRecord* Current();

 private:
  RouteMetrics& AddRoute(const std::string& route);
  prometheus::Counter& StatusCounter(RouteMetrics& r, int status);
  prometheus::Counter& CutCounter(RouteMetrics& r);

  prometheus::Family<prometheus::Counter>& requests_;
  prometheus::Family<prometheus::Histogram>& latency_;
  prometheus::Family<prometheus::Histogram>& render_;
  prometheus::Gauge& in_flight_;
  std::mutex mu_;                    // guards adding routes and status counters
  std::deque<RouteMetrics> routes_;  // stable addresses
  RouteMetrics* unmatched_;
};

}  // namespace metrics
