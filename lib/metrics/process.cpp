#include "lib/metrics/process.h"

#include <dirent.h>
#include <prometheus/client_metric.h>
#include <prometheus/metric_family.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "lib/http/server.h"

namespace metrics {
namespace {

prometheus::MetricFamily Gauge(std::string name, std::string help, double value) {
  prometheus::MetricFamily f;
  f.name = std::move(name);
  f.help = std::move(help);
  f.type = prometheus::MetricType::Gauge;
  prometheus::ClientMetric m;
  m.gauge.value = value;
  f.metric.push_back(std::move(m));
  return f;
}

prometheus::MetricFamily Counter(std::string name, std::string help, double value,
                                 std::vector<prometheus::ClientMetric::Label> labels = {}) {
  prometheus::MetricFamily f;
  f.name = std::move(name);
  f.help = std::move(help);
  f.type = prometheus::MetricType::Counter;
  prometheus::ClientMetric m;
  m.label = std::move(labels);
  m.counter.value = value;
  f.metric.push_back(std::move(m));
  return f;
}

}  // namespace

long OpenDescriptors() {
  DIR* d = ::opendir("/proc/self/fd");
  if (d == nullptr) return -1;
  long n = 0;
  while (const dirent* e = ::readdir(d)) {
    if (e->d_name[0] != '.') ++n;
  }
  ::closedir(d);
  return n - 1;  // the directory's own descriptor
}

long OpenConnections(std::uint16_t port) { return http::CountConnections(port).open; }

ProcessCollector::ProcessCollector(std::string prefix, std::uint16_t port)
    : prefix_(std::move(prefix)), port_(port) {}

std::vector<prometheus::MetricFamily> ProcessCollector::Collect() const {
  std::vector<prometheus::MetricFamily> out;
  if (const long fds = OpenDescriptors(); fds >= 0) {
    out.push_back(Gauge("process_open_fds", "Open file descriptors of the process.",
                        static_cast<double>(fds)));
  }
  // The server's own counts: a few atomic loads, where reading the kernel's TCP table
  // would walk every socket of the host.
  const http::ConnectionCounts c = http::CountConnections(port_);
  out.push_back(Gauge(prefix_ + "_open_connections",
                      "TCP connections open on the server's port, idle ones included.",
                      static_cast<double>(c.open)));
  out.push_back(Counter(prefix_ + "_accept_failures_total",
                        "Accepts of new connections that failed, by reason (descriptors: the "
                        "process's or the system's limit of open files).",
                        static_cast<double>(c.accept_failures_descriptors),
                        {{"reason", "descriptors"}}));
  out.push_back(Counter(prefix_ + "_connections_reclaimed_total",
                        "Idle connections closed to make room for new ones when descriptors "
                        "ran out.",
                        static_cast<double>(c.reclaimed)));
  return out;
}

}  // namespace metrics
