// Test helpers of lib/http: a server running on an ephemeral port in a thread of its own, and
// the shared raw client (tests/support) that talks to it. Each object belongs to one test.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "lib/http/server.h"
#include "tests/support/http_client.h"

#include "tests/support/sanitized.h"  // WEB_SANITIZED

namespace http_test {

// This process's resident set (VmRSS), in KiB; 0 when /proc cannot tell.
std::size_t ResidentKiB();

using testsupport::RawClient;
using testsupport::Reply;

// A Server on 127.0.0.1 and an ephemeral port, serving in a background thread.
class TestServer {
 public:
  explicit TestServer(http::ServerOptions options);
  ~TestServer();
  std::uint16_t port() const { return port_; }

 private:
  std::unique_ptr<http::Server> server_;
  std::thread thread_;
  std::uint16_t port_ = 0;
};

http::ServerOptions Options(http::Handler handler);

// A plain GET of `target` with its Host field.
inline std::string Get(const std::string& target) {
  return "GET " + target + " HTTP/1.1\r\nHost: t\r\n\r\n";
}

}  // namespace http_test
