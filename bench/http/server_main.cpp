// The server under benchmark: every request gets the router's not-found reply.
//   bench_http_server PORT IO_THREADS [READ_TIMEOUT_MS]
#include <cstdio>
#include <cstdlib>
#include <string>

#include "lib/base/log.h"
#include "lib/http/http.h"
#include "lib/http/server.h"

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s PORT IO_THREADS [READ_TIMEOUT_MS]\n", argv[0]);
    return 2;
  }
  // A failure here is only logged, and the server goes on with the limit it has.
  if (base::Error err = http::RaiseOpenFileLimit()) base::LogLine(err.Text());
  http::ServerOptions o;
  o.port = static_cast<std::uint16_t>(std::atoi(argv[1]));
  o.io_threads = std::atoi(argv[2]);
  // Without the third argument the option keeps its default.
  if (argc > 3) o.read_timeout = std::chrono::milliseconds(std::atoi(argv[3]));
  o.handler = [](http::ResponseWriter& w, http::Request&) {
    http::ErrorReply(w, "404 page not found", 404);
  };
  // This holds only while the handler does nothing that can wait; change both together.
  o.never_waits = [](const http::Request&) { return true; };  // a fixed reply
  // The options are moved from here, so they must be complete by now.
  http::Server server(std::move(o));
  if (base::Error err = server.ListenAndServe()) base::LogFatal(err.Text());
  return 0;
}
