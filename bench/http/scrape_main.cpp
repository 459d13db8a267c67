// The CPU time of a metrics scrape: a server holding CONNECTIONS idle connections (made by
// this program), its request metrics and its process collector exposed by a second server,
// and SCRAPES sequential scrapes over one kept-alive connection; prints the process's CPU time
// (user + system, both servers and this client) per scrape.
//   bench_http_scrape [CONNECTIONS] [SCRAPES]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <prometheus/registry.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "lib/base/log.h"
#include "lib/http/http.h"
#include "lib/http/server.h"
#include "lib/metrics/exposition.h"
#include "lib/metrics/http_metrics.h"
#include "lib/metrics/process.h"

namespace {

// Makes a blocking connection over loopback. The caller owns the descriptor; on failure it is
// closed here and -1 comes back.
int Connect(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Adds user and system time over all threads of the process, so a difference of two calls covers
// both servers as well as the client loop.
double CpuSeconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Runs a server on its own thread for the object's lifetime. Listening is done before the thread
// starts, so the port can be read as soon as the constructor returns. The destructor must shut the
// server down before joining, since the thread ends only when Serve returns. The thread holds
// `this`, so the object must stay where it was built.
struct Running {
  explicit Running(http::Handler h) {
    http::ServerOptions o;
    o.port = 0;
    o.io_threads = 1;
    o.handler = std::move(h);
    server = std::make_unique<http::Server>(std::move(o));
    if (base::Error err = server->Listen()) base::LogFatal(err.Text());
    thread = std::thread([this] { (void)server->Serve(); });
  }
  ~Running() {
    server->Shutdown();
    thread.join();
  }
  std::unique_ptr<http::Server> server;
  std::thread thread;
};

}  // namespace

int main(int argc, char** argv) {
  const int connections = argc > 1 ? std::atoi(argv[1]) : 2000;
  const int scrapes = argc > 2 ? std::atoi(argv[2]) : 200;
  if (base::Error err = http::RaiseOpenFileLimit()) base::LogLine(err.Text());
  auto registry = std::make_shared<prometheus::Registry>();
  metrics::HTTPMetrics site_metrics(*registry, "bench_http");
  Running site(site_metrics.Wrap([](http::ResponseWriter& w, http::Request&) {
    http::ErrorReply(w, "404 page not found", 404);
  }));
  const std::uint16_t site_port = site.server->Port();
  Running exposition(metrics::ExpositionHandler(
      {registry, std::make_shared<metrics::ProcessCollector>("bench_http", site_port)}));
  std::vector<int> idle;
  // A failed connection ends the loop early; the report therefore prints the number held, not the
  // number asked for.
  for (int i = 0; i < connections; ++i) {
    const int fd = Connect(site_port);
    if (fd < 0) break;
    idle.push_back(fd);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // all accepted
  const int fd = Connect(exposition.server->Port());
  const std::string req = "GET /metrics HTTP/1.1\r\nHost: b\r\n\r\n";
  char buf[65536];
  // Taken after the idle connections are made, so their setup is left out of the figure.
  const double start = CpuSeconds();
  int done = 0;
  for (; done < scrapes; ++done) {
    if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) break;
    std::string got;
    // The reply ends with the exposition's last line; its length is in the head.
    std::size_t want = std::string::npos;
    // Until the head is complete the wanted size is unknown (npos). With the blank line found at
    // offset 120 and a length of 5000, reading goes on to 120 + 4 + 5000 = 5124 bytes.
    while (want == std::string::npos || got.size() < want) {
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      got.append(buf, static_cast<std::size_t>(n));
      const std::size_t end = got.find("\r\n\r\n");
      const std::size_t cl = got.find("Content-Length: ");
      // The header must lie before the blank line, so the same words in the body are not taken for
      // it; 16 is the length of "Content-Length: ".
      if (end != std::string::npos && cl != std::string::npos && cl < end) {
        want = end + 4 + std::strtoul(got.c_str() + cl + 16, nullptr, 10);
      }
    }
    // The connection ended before a full head arrived: stop without counting this scrape.
    if (want == std::string::npos) break;
  }
  const double cpu = CpuSeconds() - start;
  // For example, 0.5 s over 200 scrapes prints 2.500 ms. The open connections are read here,
  // before the idle ones are closed below.
  std::printf("%zu idle connections, %d scrapes: %.3f ms CPU per scrape (open connections %ld)\n",
              idle.size(), done, done > 0 ? 1e3 * cpu / done : 0.0,
              metrics::OpenConnections(site_port));
  for (int f : idle) ::close(f);
  ::close(fd);
  return 0;
}
