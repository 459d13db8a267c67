// Metrics of the process itself, read from /proc at each scrape: its open descriptors, and
// the TCP connections open on a local port of this network namespace (a server's clients,
// idle ones included, which no handler sees).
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

// The TCP sockets of this network namespace whose local port is `port`, in any state but
// LISTEN (from /proc/self/net/tcp and tcp6), or -1 when neither can be read.
long OpenConnections(std::uint16_t port);

}  // namespace metrics
