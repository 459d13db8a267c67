/*
 * Runs an http::Server for the length of one test. The constructor binds a loopback port and
 * starts a thread that stays in Serve; the destructor shuts the server down, joins that thread and
 * only then frees the server it was using.
 */
#include "tests/lib/http/client.h"

#include <string>

#include <gtest/gtest.h>

#include "lib/base/heap.h"

namespace http_test {

TestServer::TestServer(http::ServerOptions options) {
  options.address = "127.0.0.1";
  options.port = 0;
  if (options.io_threads == 0) options.io_threads = 2;
  server_ = std::make_unique<http::Server>(std::move(options));
  const base::Error err = server_->Listen();
  if (err) ADD_FAILURE() << err.Text();
  // Port 0 lets the system choose, so the number is read after Listen.
  port_ = server_->Port();
  thread_ = std::thread([this] {
    const base::Error e = server_->Serve();
    if (e) ADD_FAILURE() << e.Text();
  });
}

TestServer::~TestServer() {
  server_->Shutdown();
  thread_.join();
  server_.reset();
}

http::ServerOptions Options(http::Handler handler) {
  http::ServerOptions o;
  o.handler = std::move(handler);
  return o;
}

std::size_t ResidentKiB() { return base::ResidentBytes() / 1024; }

}  // namespace http_test
