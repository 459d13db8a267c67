// Metrics of the process itself at each scrape: the standard process_* family read from /proc
// (start time, resident memory, CPU time, open and allowed descriptors), and what its HTTP
// server on a port counts: the connections open on it (idle ones included, which no handler
// sees), the accepts that failed for want of descriptors and the idle connections closed to
// make room then.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <prometheus/collectable.h>

namespace metrics {

class ProcessCollector final : public prometheus::Collectable {
 public:
  // `prefix` begins the server's metrics' names (prefix + "_open_connections", ...); `port`
  // is the listening port of the server (of this process) whose counts they are.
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

// The connections open on the servers of this process that listen on `port`.
long OpenConnections(std::uint16_t port);

}  // namespace metrics
