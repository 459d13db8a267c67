#include "lib/metrics/process.h"

#include <dirent.h>
#include <prometheus/client_metric.h>
#include <prometheus/metric_family.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace metrics {
namespace {

// The kernel's state number of a listening socket in /proc/net/tcp.
constexpr unsigned kStateListen = 0x0A;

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

// Counts the lines of a /proc/net/tcp-style table whose local port is `port`, that are open
// (a descriptor holds them) and not LISTEN. Lines: "sl local_address rem_address st ...",
// addresses as HEX:HEXPORT.
long CountTable(const char* path, std::uint16_t port) {
  std::FILE* f = std::fopen(path, "re");
  if (f == nullptr) return -1;
  long n = 0;
  char line[512];
  bool header = true;
  while (std::fgets(line, sizeof line, f) != nullptr) {
    if (header) {
      header = false;
      continue;
    }
    // Fields: slot, local address, remote address, state.
    char* p = std::strchr(line, ':');  // end of the slot number
    if (p == nullptr) continue;
    char* local = p + 1;
    while (*local == ' ') ++local;
    char* colon = std::strchr(local, ':');
    if (colon == nullptr) continue;
    char* end = nullptr;
    const unsigned long lport = std::strtoul(colon + 1, &end, 16);
    if (end == colon + 1) continue;
    char* remote = end;
    while (*remote == ' ') ++remote;
    char* state = std::strchr(remote, ' ');
    if (state == nullptr) continue;
    char* rest = nullptr;
    const unsigned long st = std::strtoul(state, &rest, 16);
    // After the state: queues, timer, retransmits, uid, timeout, inode. A connection the
    // process has closed (TIME_WAIT, an orphaned FIN_WAIT) lingers in the table with inode 0
    // and holds no descriptor: it is no longer open.
    unsigned long inode = 0;
    if (std::sscanf(rest, " %*s %*s %*s %*s %*s %lu", &inode) != 1) continue;
    if (lport == port && st != kStateListen && inode != 0) ++n;
  }
  std::fclose(f);
  return n;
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

long OpenConnections(std::uint16_t port) {
  const long v4 = CountTable("/proc/self/net/tcp", port);
  const long v6 = CountTable("/proc/self/net/tcp6", port);
  if (v4 < 0 && v6 < 0) return -1;
  return (v4 < 0 ? 0 : v4) + (v6 < 0 ? 0 : v6);
}

ProcessCollector::ProcessCollector(std::string prefix, std::uint16_t port)
    : prefix_(std::move(prefix)), port_(port) {}

std::vector<prometheus::MetricFamily> ProcessCollector::Collect() const {
  std::vector<prometheus::MetricFamily> out;
  if (const long fds = OpenDescriptors(); fds >= 0) {
    out.push_back(Gauge("process_open_fds", "Open file descriptors of the process.",
                        static_cast<double>(fds)));
  }
  if (const long conns = OpenConnections(port_); conns >= 0) {
    out.push_back(Gauge(prefix_ + "_open_connections",
                        "TCP connections open on the server's port, idle ones included.",
                        static_cast<double>(conns)));
  }
  return out;
}

}  // namespace metrics
