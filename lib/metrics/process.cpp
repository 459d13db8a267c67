#include "lib/metrics/process.h"

#include <dirent.h>
#include <prometheus/client_metric.h>
#include <prometheus/metric_family.h>
#include <sys/resource.h>
#include <unistd.h>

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

prometheus::MetricFamily Counter(std::string name, std::string help, double value) {
  prometheus::MetricFamily f;
  f.name = std::move(name);
  f.help = std::move(help);
  f.type = prometheus::MetricType::Counter;
  prometheus::ClientMetric m;
  m.counter.value = value;
  f.metric.push_back(std::move(m));
  return f;
}

// The system's boot time in seconds since the epoch (the "btime" line of /proc/stat), or -1.
double BootTime() {
  std::FILE* f = std::fopen("/proc/stat", "re");
  if (f == nullptr) return -1;
  char line[256];
  double boot = -1;
  while (std::fgets(line, sizeof line, f) != nullptr) {
    unsigned long long t = 0;
    if (std::sscanf(line, "btime %llu", &t) == 1) {
      boot = static_cast<double>(t);
      break;
    }
  }
  std::fclose(f);
  return boot;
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

ProcessStat ReadProcessStat() {
  ProcessStat st;
  const long ticks = ::sysconf(_SC_CLK_TCK);
  const long page = ::sysconf(_SC_PAGESIZE);
  if (std::FILE* f = std::fopen("/proc/self/stat", "re")) {
    char buf[1024];
    const std::size_t n = std::fread(buf, 1, sizeof buf - 1, f);
    std::fclose(f);
    buf[n] = '\0';
    // "pid (comm) state ...": the name may hold spaces and parentheses, so the fields are
    // counted from the last ')'. After it: state (3), ... utime (14), stime (15), ...
    // starttime (22), vsize (23), rss (24).
    if (const char* p = std::strrchr(buf, ')'); p != nullptr && ticks > 0) {
      unsigned long long utime = 0, stime = 0, start = 0, vsize = 0;
      long long rss = 0;
      if (std::sscanf(p + 1,
                      " %*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu %*d %*d %*d %*d %*d "
                      "%*d %llu %llu %lld",
                      &utime, &stime, &start, &vsize, &rss) == 5) {
        st.cpu_seconds = static_cast<double>(utime + stime) / static_cast<double>(ticks);
        if (const double boot = BootTime(); boot >= 0) {
          st.start_time_seconds = boot + static_cast<double>(start) / static_cast<double>(ticks);
        }
        st.virtual_bytes = static_cast<double>(vsize);
        if (page > 0) st.resident_bytes = static_cast<double>(rss) * static_cast<double>(page);
      }
    }
  }
  if (rlimit lim{}; ::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY) {
    st.max_fds = static_cast<double>(lim.rlim_cur);
  }
  return st;
}

ProcessCollector::ProcessCollector(std::string prefix, std::uint16_t port)
    : prefix_(std::move(prefix)), port_(port) {}

std::vector<prometheus::MetricFamily> ProcessCollector::Collect() const {
  std::vector<prometheus::MetricFamily> out;
  if (const long fds = OpenDescriptors(); fds >= 0) {
    out.push_back(Gauge("process_open_fds", "Open file descriptors of the process.",
                        static_cast<double>(fds)));
  }
  const ProcessStat st = ReadProcessStat();
  if (st.start_time_seconds >= 0) {
    out.push_back(Gauge("process_start_time_seconds",
                        "Start time of the process since unix epoch in seconds.",
                        st.start_time_seconds));
  }
  if (st.cpu_seconds >= 0) {
    out.push_back(Counter("process_cpu_seconds_total",
                          "Total user and system CPU time spent in seconds.", st.cpu_seconds));
  }
  if (st.resident_bytes >= 0) {
    out.push_back(Gauge("process_resident_memory_bytes", "Resident memory size in bytes.",
                        st.resident_bytes));
  }
  if (st.virtual_bytes >= 0) {
    out.push_back(
        Gauge("process_virtual_memory_bytes", "Virtual memory size in bytes.", st.virtual_bytes));
  }
  if (st.max_fds >= 0) {
    out.push_back(Gauge("process_max_fds", "Maximum number of open file descriptors.", st.max_fds));
  }
  if (const long conns = OpenConnections(port_); conns >= 0) {
    out.push_back(Gauge(prefix_ + "_open_connections",
                        "TCP connections open on the server's port, idle ones included.",
                        static_cast<double>(conns)));
  }
  return out;
}

}  // namespace metrics
