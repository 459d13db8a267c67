// A TCP socket listening on an ephemeral loopback port that never accepts: a server that takes
// connections and says nothing, or one that tells whether anybody dialled it. Closed with it.
#pragma once

#include <cstdint>

namespace testsupport {

class Listener {
 public:
  explicit Listener(int backlog = 4);
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  bool ok() const { return port_ != 0; }
  std::uint16_t port() const { return port_; }
  // Whether a connection waits to be accepted now.
  bool Dialled() const;

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

}  // namespace testsupport
