// Metrics of the process itself at each scrape: its open descriptors (from /proc), and what
// its HTTP server on a port counts: the connections open on it (idle ones included, which no
// handler sees), the accepts that failed for want of descriptors and the idle connections
// closed to make room then.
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

// The connections open on the servers of this process that listen on `port`.
long OpenConnections(std::uint16_t port);

}  // namespace metrics
