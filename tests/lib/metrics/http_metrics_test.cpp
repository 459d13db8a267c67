// The request metrics and their exposition through real servers on loopback: counts by route
// and status from many clients at once, the router's own replies as "unmatched", rendering
// timed only where the data was marked ready, handlers in flight while they wait, and the
// connections of a listening port.
#include <gtest/gtest.h>
#include <prometheus/registry.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "lib/base/wait.h"
#include "lib/http/server.h"
#include "lib/metrics/exposition.h"
#include "lib/metrics/http_metrics.h"
#include "lib/metrics/process.h"
#include "lib/router/router.h"
#include "tests/support/http_client.h"

namespace {

using namespace std::chrono_literals;
using testsupport::RawClient;
using testsupport::Reply;

// A server on an ephemeral loopback port, serving in a thread of its own.
class Serving {
 public:
  explicit Serving(http::Handler handler,
                   std::chrono::milliseconds write_timeout = std::chrono::seconds(15))
      : server_(
            std::make_unique<http::Server>(http::ServerOptions{.address = "127.0.0.1",
                                                               .port = 0,
                                                               .write_timeout = write_timeout,
                                                               .io_threads = 2,
                                                               .handler = std::move(handler)})) {
    const base::Error err = server_->Listen();
    EXPECT_FALSE(err) << err.Text();
    thread_ = std::thread([this] { (void)server_->Serve(); });
  }
  ~Serving() {
    server_->Shutdown();
    thread_.join();
  }
  std::uint16_t Port() const { return server_->Port(); }

 private:
  std::unique_ptr<http::Server> server_;
  std::thread thread_;
};

Reply Get(std::uint16_t port, const std::string& path) {
  RawClient c(port);
  EXPECT_TRUE(c.Send("GET " + path + " HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n"));
  return c.Read(false, 10s);
}

// The exposition's sample lines as name{labels} -> value.
std::map<std::string, double> Scrape(std::uint16_t port) {
  const Reply r = Get(port, "/metrics");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.Get("content-type"), "text/plain; version=0.0.4; charset=utf-8");
  std::map<std::string, double> out;
  std::size_t pos = 0;
  while (pos < r.body.size()) {
    std::size_t end = r.body.find('\n', pos);
    if (end == std::string::npos) end = r.body.size();
    const std::string line = r.body.substr(pos, end - pos);
    pos = end + 1;
    if (line.empty() || line[0] == '#') continue;
    const std::size_t space = line.rfind(' ');
    out[line.substr(0, space)] = std::stod(line.substr(space + 1));
  }
  return out;
}

struct Site {
  std::shared_ptr<prometheus::Registry> registry = std::make_shared<prometheus::Registry>();
  metrics::HTTPMetrics http{*registry, "t_http"};
  router::Router routes;
  http::Handler handler;
};

TEST(HTTPMetrics, CountsEveryRequestByRouteAndStatusFromManyClients) {
  Site site;
  site.routes.Handle("/a/{x}",
                     site.http.Route("/a/{x}", [](http::ResponseWriter& w, http::Request& req) {
                       metrics::RequestRecord* rec = metrics::HTTPMetrics::Current();
                       if (req.PathValue("x") == "missing") {
                         http::ErrorReply(w, "no such thing", 404);
                         return;
                       }
                       if (rec != nullptr) rec->DataReady();
                       (void)w.Write("found " + std::string(req.PathValue("x")));
                     }));
  site.routes.Handle("/empty",
                     site.http.Route("/empty", [](http::ResponseWriter&, http::Request&) {}));
  const router::Router* r = &site.routes;
  Serving server(
      site.http.Wrap([r](http::ResponseWriter& w, http::Request& req) { r->ServeHTTP(w, req); }));
  Serving listener(metrics::ExpositionHandler({site.registry}));

  // Per client: 5 found, 3 missing, 2 to no route, 1 empty reply.
  constexpr int kClients = 8;
  std::atomic<int> wrong{0};
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back([&, i] {
      const std::vector<std::pair<std::string, int>> sent = {
          {"/a/1", 200},     {"/a/2", 200},       {"/a/3", 200},       {"/a/4", 200},
          {"/a/5", 200},     {"/a/missing", 404}, {"/a/missing", 404}, {"/a/missing", 404},
          {"/nowhere", 404}, {"/a/b/c", 404},     {"/empty", 200}};
      for (const auto& [path, status] : sent) {
        if (Get(server.Port(), path + "?c=" + std::to_string(i)).status != status) ++wrong;
      }
    });
  }
  for (std::thread& t : clients) t.join();
  EXPECT_EQ(wrong.load(), 0);

  std::map<std::string, double> m = Scrape(listener.Port());
  EXPECT_EQ(m[R"(t_http_requests_total{route="/a/{x}",status="200"})"], 5 * kClients);
  EXPECT_EQ(m[R"(t_http_requests_total{route="/a/{x}",status="404"})"], 3 * kClients);
  EXPECT_EQ(m[R"(t_http_requests_total{route="unmatched",status="404"})"], 2 * kClients);
  EXPECT_EQ(m[R"(t_http_requests_total{route="/empty",status="200"})"], 1 * kClients);
  EXPECT_EQ(m[R"(t_http_request_duration_seconds_count{route="/a/{x}"})"], 8 * kClients);
  EXPECT_EQ(m[R"(t_http_request_duration_seconds_bucket{route="unmatched",le="+Inf"})"],
            2 * kClients);
  // Rendering is timed only for the requests whose data was marked ready.
  EXPECT_EQ(m[R"(t_http_render_duration_seconds_count{route="/a/{x}"})"], 5 * kClients);
  EXPECT_EQ(m[R"(t_http_render_duration_seconds_count{route="/empty"})"], 0);
  EXPECT_EQ(m["t_http_handlers_in_flight"], 0);
  // Outside a handler there is no record.
  EXPECT_EQ(metrics::HTTPMetrics::Current(), nullptr);

  // Anything but GET and HEAD is refused by the exposition.
  RawClient c(listener.Port());
  ASSERT_TRUE(c.Send("POST /metrics HTTP/1.1\r\nHost: t\r\nContent-Length: 0\r\n\r\n"));
  EXPECT_EQ(c.Read(false, 10s).status, 405);
}

TEST(HTTPMetrics, HandlersWaitingCountAsInFlightAndConnectionsAsOpen) {
  Site site;
  site.routes.Handle("/wait", site.http.Route("/wait", [](http::ResponseWriter& w, http::Request&) {
    // A pipe of its own that nobody writes to: the wait suspends only this handler's
    // coroutine until the deadline.
    int fds[2];
    if (::pipe(fds) != 0) return;
    (void)base::WaitFd(fds[0], base::WaitFor::kRead, base::WaitClock::now() + 2500ms);
    ::close(fds[0]);
    ::close(fds[1]);
    (void)w.Write("waited");
  }));
  const router::Router* r = &site.routes;
  Serving server(
      site.http.Wrap([r](http::ResponseWriter& w, http::Request& req) { r->ServeHTTP(w, req); }));
  Serving listener(metrics::ExpositionHandler(
      {site.registry, std::make_shared<metrics::ProcessCollector>("t_http", server.Port())}));

  constexpr int kWaiting = 5;
  std::vector<std::unique_ptr<RawClient>> clients;
  for (int i = 0; i < kWaiting; ++i) {
    clients.push_back(std::make_unique<RawClient>(server.Port()));
    ASSERT_TRUE(clients.back()->Send("GET /wait HTTP/1.1\r\nHost: t\r\n\r\n"));
  }
  RawClient idle(server.Port());  // connected, no request: open, not in flight
  // On a loaded machine the last requests may take a moment to reach their handlers; the
  // handlers wait far longer than this look does.
  double in_flight = 0;
  long open = 0;
  std::map<std::string, double> scraped;
  for (const auto until = std::chrono::steady_clock::now() + 1s;
       std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(20ms)) {
    scraped = Scrape(listener.Port());
    in_flight = scraped["t_http_handlers_in_flight"];
    open = metrics::OpenConnections(server.Port());
    if (in_flight == kWaiting && open == kWaiting + 1) break;
  }
  // The scrape's own connection is the listener's, not counted with the server's.
  EXPECT_EQ(scraped["t_http_open_connections"], kWaiting + 1);
  EXPECT_EQ(scraped[R"(t_http_accept_failures_total{reason="descriptors"})"], 0);
  EXPECT_EQ(scraped.count("t_http_connections_reclaimed_total"), 1u);
  EXPECT_EQ(in_flight, kWaiting);
  EXPECT_EQ(open, kWaiting + 1);
  EXPECT_GT(metrics::OpenDescriptors(), 2 * kWaiting);

  for (auto& c : clients) EXPECT_EQ(c->Read(false, 10s).status, 200);
  std::map<std::string, double> m = Scrape(listener.Port());
  EXPECT_EQ(m["t_http_handlers_in_flight"], 0);
  EXPECT_EQ(m[R"(t_http_requests_total{route="/wait",status="200"})"], kWaiting);
  // The waits show in the latency: every one above a second.
  EXPECT_EQ(m[R"(t_http_request_duration_seconds_bucket{route="/wait",le="1"})"], 0);
}

// A reply cut at the write deadline (its handler stalled as on a database that does not
// answer, and wrote its 200 page afterwards) counts as "cut", never as the status it was to
// have; a client gone before the reply is counted the same. Replies that made it count as
// their status.
TEST(HTTPMetrics, RepliesCutAtTheDeadlineOrLostCountAsCutNotAsTheirStatus) {
  Site site;
  site.routes.Handle(
      "/stall", site.http.Route("/stall", [](http::ResponseWriter& w, http::Request& req) {
        if (req.raw_query == "fast") {
          (void)w.Write("quick");
          return;
        }
        int fds[2];
        if (::pipe(fds) != 0) return;
        (void)base::WaitFd(fds[0], base::WaitFor::kRead, base::WaitClock::now() + 700ms);
        ::close(fds[0]);
        ::close(fds[1]);
        (void)w.Write("late page");
      }));
  const router::Router* r = &site.routes;
  Serving server(
      site.http.Wrap([r](http::ResponseWriter& w, http::Request& req) { r->ServeHTTP(w, req); }),
      200ms);
  Serving listener(metrics::ExpositionHandler({site.registry}));

  constexpr int kStalled = 3;
  std::vector<std::thread> clients;
  for (int i = 0; i < kStalled; ++i) {
    clients.emplace_back([&] {
      RawClient c(server.Port());
      EXPECT_TRUE(c.Send("GET /stall HTTP/1.1\r\nHost: t\r\n\r\n"));
      bool closed = false;
      EXPECT_EQ(c.ReadToClose(5s, &closed), "");
      EXPECT_TRUE(closed);
    });
  }
  for (std::thread& t : clients) t.join();
  EXPECT_EQ(Get(server.Port(), "/stall?fast").status, 200);
  // The stalled handlers end after their clients saw the close.
  std::map<std::string, double> m;
  for (const auto until = std::chrono::steady_clock::now() + 5s;
       std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(50ms)) {
    m = Scrape(listener.Port());
    if (m["t_http_handlers_in_flight"] == 0) break;
  }
  EXPECT_EQ(m[R"(t_http_requests_total{route="/stall",status="cut"})"], kStalled);
  EXPECT_EQ(m[R"(t_http_requests_total{route="/stall",status="200"})"], 1);
}

// The process_* family against what the test itself does: it started before now and after
// the boot, burns CPU and touches memory, and its descriptor limit is the one getrlimit says.
TEST(ProcessStat, FollowsTheProcess) {
  const metrics::ProcessStat before = metrics::ReadProcessStat();
  const double now = static_cast<double>(std::time(nullptr));
  EXPECT_GT(before.start_time_seconds, now - 24 * 3600.0 * 365);
  EXPECT_LE(before.start_time_seconds, now + 1);  // btime is rounded to the second

  // 64 MiB touched page by page, and a tenth of a second of CPU.
  constexpr std::size_t kBytes = 64 << 20;
  std::unique_ptr<char[]> block(new char[kBytes]);
  std::memset(block.get(), 1, kBytes);
  // Spun by this process's own CPU clock, not the wall's: on a busy machine 150 ms of wall
  // time may hold far less CPU.
  auto cpu_now = [] {
    timespec ts{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
  };
  const double spin_until = cpu_now() + 0.15;
  volatile unsigned sink = 0;
  while (cpu_now() < spin_until) sink = sink + 1;

  const metrics::ProcessStat after = metrics::ReadProcessStat();
  EXPECT_GE(after.cpu_seconds, before.cpu_seconds + 0.1);
  EXPECT_GE(after.resident_bytes, before.resident_bytes + 0.9 * kBytes);
  EXPECT_GE(after.virtual_bytes, after.resident_bytes);
  EXPECT_EQ(after.start_time_seconds, before.start_time_seconds);
  rlimit lim{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &lim), 0);
  EXPECT_EQ(after.max_fds, static_cast<double>(lim.rlim_cur));
  EXPECT_EQ(block[kBytes - 1], 1);
}

}  // namespace
