// The HTTP/1.1 server: listens on one TCP address and serves every connection with its own
// coroutine; handlers run on a bounded pool of worker threads so blocking handlers never
// stall other connections' I/O.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "lib/base/error.h"
#include "lib/http/http.h"

namespace http {

struct ServerOptions {
  std::string address = "127.0.0.1";
  std::uint16_t port = 8080;  // 0: an ephemeral port (tests), see Server::Port()
  // From the start of reading a request: request line, header and body; also the idle limit.
  std::chrono::milliseconds read_timeout{15000};
  // From the end of the header: the handler's work and the whole reply.
  std::chrono::milliseconds write_timeout{15000};
  // Request line and header lines together; larger heads get 431.
  std::size_t max_header_bytes = (1u << 20) + 4096;
  // Largest request body the server reads for a handler; a larger one gets 413 and a close.
  std::size_t max_body_bytes = 8u << 20;
  // Threads running the network I/O (each its own event loop); 0: one per core.
  int io_threads = 0;
  // Threads running handlers, which may block (database logins): at most this many handlers
  // run at once, the rest wait their turn.
  int handler_threads = 64;
  Handler handler;
};

// Raises the process's soft limit on open files to its hard limit, so thousands of
// connections fit; call once at start.
base::Error RaiseOpenFileLimit();

class Server {
 public:
  explicit Server(ServerOptions options);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds and listens. The error text names the address and the cause.
  base::Error Listen();
  // The bound port (after Listen).
  std::uint16_t Port() const;
  // Serves until the listener fails for a lasting reason (returned) or Shutdown (empty).
  base::Error Serve();
  // Listen, then Serve.
  base::Error ListenAndServe();
  // Stops accepting and ends Serve (tests). Handlers already running finish first; the
  // connections are then dropped. Safe from any thread, also before Serve starts.
  void Shutdown();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace http
