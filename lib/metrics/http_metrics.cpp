#include "lib/metrics/http_metrics.h"

#include <string_view>
#include <utility>

namespace metrics {
namespace {

// Points into the stack frame of a running Wrap call. Handlers that share a thread share this
// pointer, so it is reliable only until the handler first waits; code that needs the record later
// must fetch it before that.
thread_local RequestRecord* current = nullptr;

// From half a millisecond (a not-found reply) to the server's 15 s reply limit.
const prometheus::Histogram::BucketBoundaries& LatencyBuckets() {
  static const prometheus::Histogram::BucketBoundaries b = {
      0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10, 15};
  return b;
}

}  // namespace

// Passes everything on and remembers the status the reply went out with.
class StatusWriter final : public http::ResponseWriter {
 public:
  explicit StatusWriter(http::ResponseWriter& w) : w_(w) {}
  http::Header& header() override { return w_.header(); }
  void WriteHeader(int status) override {
    if (record.status_ == 0 && !w_.Started()) record.status_ = status;
    w_.WriteHeader(status);
  }
  base::Error Write(std::string_view bytes) override {
    if (record.status_ == 0) record.status_ = 200;
    return w_.Write(bytes);
  }
  bool Started() const override { return w_.Started(); }
  base::Error End() override { return w_.End(); }
  bool Lost() const override { return w_.Lost(); }
  // A handler that wrote nothing sends an empty 200.
  int Status() const { return record.status_ == 0 ? 200 : record.status_; }
  RequestRecord record;

 private:
  http::ResponseWriter& w_;
};

HTTPMetrics::HTTPMetrics(prometheus::Registry& registry, const std::string& prefix)
    : requests_(
          prometheus::BuildCounter()
              .Name(prefix + "_requests_total")
              .Help("Requests answered, by route template and status (\"cut\": the reply never "
                    "reached its client whole).")
              .Register(registry)),
      latency_(prometheus::BuildHistogram()
                   .Name(prefix + "_request_duration_seconds")
                   .Help("From the request's handler starting to the end of its reply, by route.")
                   .Register(registry)),
      render_(prometheus::BuildHistogram()
                  .Name(prefix + "_render_duration_seconds")
                  .Help("From the handler's data being ready (its query answered) to the end of "
                        "its reply: rendering into the response, by route.")
                  .Register(registry)),
      in_flight_(prometheus::BuildGauge()
                     .Name(prefix + "_handlers_in_flight")
                     .Help("Handlers running now, waiting ones included.")
                     .Register(registry)
                     .Add({})),
      unmatched_(&AddRoute("unmatched")) {}

// A repeated name gets the existing entry. Callers keep the returned address, so routes_ must not
// move its elements as it grows.
RouteMetrics& HTTPMetrics::AddRoute(const std::string& route) {
  std::lock_guard lock(mu_);
  for (RouteMetrics& r : routes_) {
    if (r.name == route) return r;
  }
  RouteMetrics& r = routes_.emplace_back();
  r.name = route;
  r.latency = &latency_.Add({{"route", route}}, LatencyBuckets());
  r.render = &render_.Add({{"route", route}}, LatencyBuckets());
  return r;
}

prometheus::Counter& HTTPMetrics::StatusCounter(RouteMetrics& r, int status) {
  // A status outside the table is counted under label "0", so -1 cannot index out of bounds.
  if (status < 0 || status >= static_cast<int>(r.by_status.size())) status = 0;
  if (prometheus::Counter* c = r.by_status[status].load(std::memory_order_acquire)) return *c;
  // Family::Add gives back the same counter for the same labels, so a race here only repeats
  // a lookup.
  prometheus::Counter& c = requests_.Add({{"route", r.name}, {"status", std::to_string(status)}});
  // Pairs with the acquire load above: a thread that sees the pointer also sees the finished
  // counter.
  r.by_status[status].store(&c, std::memory_order_release);
  return c;
}

prometheus::Counter& HTTPMetrics::CutCounter(RouteMetrics& r) {
  if (prometheus::Counter* c = r.cut.load(std::memory_order_acquire)) return *c;
  prometheus::Counter& c = requests_.Add({{"route", r.name}, {"status", "cut"}});
  r.cut.store(&c, std::memory_order_release);
  return c;
}

RequestRecord* HTTPMetrics::Current() { return current; }

http::Handler HTTPMetrics::Wrap(http::Handler inner) {
  return [this, inner = std::move(inner)](http::ResponseWriter& w, http::Request& req) {
    const auto start = std::chrono::steady_clock::now();
    in_flight_.Increment();
    StatusWriter sw(w);
    sw.record.route_ = unmatched_;
    current = &sw.record;
    inner(sw, req);
    // Other handlers of this thread may have run meanwhile and left theirs.
    current = nullptr;
    in_flight_.Decrement();
    const auto end = std::chrono::steady_clock::now();
    RouteMetrics& r = *sw.record.route_;
    // A reply the handler did not end is ended by the server after this: one still whole
    // now can yet fail then, but one lost now is lost for good.
    (sw.Lost() ? CutCounter(r) : StatusCounter(r, sw.Status())).Increment();
    r.latency->Observe(std::chrono::duration<double>(end - start).count());
    if (sw.record.HasData()) {
      r.render->Observe(std::chrono::duration<double>(end - sw.record.data_ready_).count());
    }
  };
}

http::Handler HTTPMetrics::Route(const std::string& route, http::Handler handler) {
  // Looked up once at registration, so requests neither search the list nor take its lock.
  RouteMetrics* r = &AddRoute(route);
  return [r, handler = std::move(handler)](http::ResponseWriter& w, http::Request& req) {
    // Straight from Wrap's call through the router, before anything waited.
    if (current != nullptr) current->route_ = r;
    handler(w, req);
  };
}

}  // namespace metrics
