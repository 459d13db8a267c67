/*
 * Turns the kernel's view of this process and the HTTP server's connection counts into Prometheus
 * families, built anew for each Collect() call. Values flow one way: small readers of /proc and
 * the resource limit return plain numbers, with -1 for what they could not learn, and Collect()
 * wraps each known one in a family of a single sample. A failed read thus drops its own metric
 * from the scrape instead of reporting a false zero. Nothing is cached between calls.
 */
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

// The system's boot time in seconds since the epoch (the "btime" line of /proc/stat), or -1.
double BootTime() {
  // The "e" opens the file close-on-exec, so a program started from another thread meanwhile does
  // not inherit the descriptor.
  std::FILE* f = std::fopen("/proc/stat", "re");
  if (f == nullptr) return -1;
  char line[256];
  double boot = -1;
  while (std::fgets(line, sizeof line, f) != nullptr) {
    unsigned long long t = 0;
    // The literal must match from the start of the buffer, so other lines return 0. A line longer
    // than the buffer arrives in pieces, which are tested one by one in the same way.
    if (std::sscanf(line, "btime %llu", &t) == 1) {
      boot = static_cast<double>(t);
      break;
    }
  }
  std::fclose(f);
  return boot;
}

}  // namespace

long OpenDescriptors() {
  DIR* d = ::opendir("/proc/self/fd");
  // Listing the directory takes a descriptor too, so this also fails once the process has none
  // left.
  if (d == nullptr) return -1;
  long n = 0;
  while (const dirent* e = ::readdir(d)) {
    // Descriptors are listed by number, so the dot test skips just "." and "..".
    if (e->d_name[0] != '.') ++n;
  }
  ::closedir(d);
  // With 0, 1 and 2 open, the listing shows four numbers and the result is 3.
  return n - 1;  // the directory's own descriptor
}

long OpenConnections(std::uint16_t port) { return http::CountConnections(port).open; }

ProcessStat ReadProcessStat() {
  ProcessStat st;
  // The stat line gives times in clock ticks and resident memory in pages; these two convert them
  // to seconds and bytes.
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
      // Skipped fields (%*) do not count in sscanf's result, so 5 means that all the wanted values
      // were read; a shorter line leaves every field at -1.
      if (std::sscanf(p + 1,
                      " %*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu %*d %*d %*d %*d %*d "
                      "%*d %llu %llu %lld",
                      &utime, &stime, &start, &vsize, &rss) == 5) {
        // At 100 ticks a second, utime 250 and stime 50 give 3 seconds.
        st.cpu_seconds = static_cast<double>(utime + stime) / static_cast<double>(ticks);
        // The start is counted in ticks since boot, so without a boot time this field alone stays
        // unknown.
        if (const double boot = BootTime(); boot >= 0) {
          st.start_time_seconds = boot + static_cast<double>(start) / static_cast<double>(ticks);
        }
        st.virtual_bytes = static_cast<double>(vsize);
        if (page > 0) st.resident_bytes = static_cast<double>(rss) * static_cast<double>(page);
      }
    }
  }
  // An unlimited setting has no number to report and stays -1, like a failed call.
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
  // One read serves all the values below, so CPU time and memory come from the same stat line.
  const ProcessStat st = ReadProcessStat();
  if (st.start_time_seconds >= 0) {
    out.push_back(Gauge("process_start_time_seconds",
                        "Start time of the process since unix epoch in seconds.",
                        st.start_time_seconds));
  }
  // Zero is a real value here: a young process may not have used a full tick yet.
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
  // The server's own counts: a few atomic loads, where reading the kernel's TCP table
  // would walk every socket of the host.
  const http::ConnectionCounts c = http::CountConnections(port_);
  // These three are added without a test, so they appear in every scrape, also at zero.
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
