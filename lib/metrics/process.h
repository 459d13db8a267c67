// Metrics of the process itself, read from /proc at each scrape: the standard process_*
// family (start time, resident memory, CPU time, open and allowed descriptors), and the TCP
// connections open on a local port of this network namespace (a server's clients, idle ones
// included, which no handler sees).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <prometheus/collectable.h>

namespace metrics {

class ProcessCollector final : public prometheus::Collectable {
 public:
  // `prefix` begins the connection gauge's name (prefix + "_open_connections"); `port` is
  // the listener's local port whose connections are counted.
  ProcessCollector(std::string prefix, std::uint16_t port);
  std::vector<prometheus::MetricFamily> Collect() const override;

 private:
  std::string prefix_;
  std::uint16_t port_;
};

// The number of entries of /proc/self/fd, or -1 when it cannot be read.
long OpenDescriptors();

// What /proc says of this process; each field negative when it could not be read.
struct ProcessStat {
  double start_time_seconds = -1;  // since the epoch
  double cpu_seconds = -1;         // user and system
  double resident_bytes = -1;
  double virtual_bytes = -1;
  double max_fds = -1;  // the soft limit
};
ProcessStat ReadProcessStat();

// The TCP sockets of this network namespace whose local port is `port`, in any state but
// LISTEN (from /proc/self/net/tcp and tcp6), or -1 when neither can be read.
long OpenConnections(std::uint16_t port);

}  // namespace metrics
