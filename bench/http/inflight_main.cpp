// What a connection costs while its handler runs and while it idles, measured in one process
// (the clients are bare sockets, which cost the process no user memory):
//   bench_http_inflight [CONNECTIONS]
// Every request's handler waits (as a page waiting on its database would) until the
// measurement is taken; then every connection idles, kept alive, and is measured again.
// Prints resident KiB per in-flight and per idle connection, and memory maps per in-flight
// handler (its stack and the guard page below it).
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "lib/base/heap.h"
#include "lib/base/wait.h"
#include "lib/http/http.h"
#include "lib/http/server.h"

namespace {

using Clock = std::chrono::steady_clock;

// Resident KiB of this process.
long ResidentKiB() { return static_cast<long>(base::ResidentBytes() / 1024); }

long Maps() {
  std::ifstream in("/proc/self/maps");
  std::string line;
  long n = 0;
  while (std::getline(in, line)) ++n;
  return n;
}

int Connect(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

int main(int argc, char** argv) {
  const int n = argc > 1 ? std::atoi(argv[1]) : 2000;
  if (base::Error err = http::RaiseOpenFileLimit())
    std::fprintf(stderr, "%s\n", err.Text().c_str());
  std::atomic<int> arrived{0};
  std::atomic<bool> release{false};
  http::ServerOptions o;
  o.address = "127.0.0.1";
  o.port = 0;
  o.io_threads = 2;
  o.read_timeout = std::chrono::seconds(120);
  o.write_timeout = std::chrono::seconds(120);
  o.handler = [&](http::ResponseWriter& w, http::Request& r) {
    if (r.path == "/hold") {
      arrived++;
      int p[2];
      if (::pipe2(p, O_NONBLOCK | O_CLOEXEC) == 0) {
        // Short waits until released: each is a real suspension of the coroutine.
        while (!release) {
          (void)base::WaitFd(p[0], base::WaitFor::kRead,
                             Clock::now() + std::chrono::milliseconds(50));
        }
        ::close(p[0]);
        ::close(p[1]);
      }
    }
    http::ErrorReply(w, "404 page not found", 404);
  };
  http::Server server(std::move(o));
  if (base::Error err = server.Listen()) {
    std::fprintf(stderr, "%s\n", err.Text().c_str());
    return 1;
  }
  const int port = server.Port();
  std::thread serving([&] { (void)server.Serve(); });

  // Warm: the loops, their stack pools and the allocator have met one request each.
  for (int i = 0; i < 4; ++i) {
    const int fd = Connect(port);
    const char req[] = "GET /warm HTTP/1.1\r\nHost: b\r\nConnection: close\r\n\r\n";
    (void)::send(fd, req, sizeof req - 1, MSG_NOSIGNAL);
    char buf[512];
    while (::recv(fd, buf, sizeof buf, 0) > 0) {
    }
    ::close(fd);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const long rss0 = ResidentKiB(), maps0 = Maps(), fds = n;
  std::vector<int> conns;
  const char hold[] = "GET /hold HTTP/1.1\r\nHost: b\r\n\r\n";
  for (int i = 0; i < n; ++i) {
    const int fd = Connect(port);
    if (fd < 0) break;
    (void)::send(fd, hold, sizeof hold - 1, MSG_NOSIGNAL);
    conns.push_back(fd);
  }
  while (arrived.load() < static_cast<int>(conns.size()))
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const long rss1 = ResidentKiB(), maps1 = Maps();
  release = true;
  for (int fd : conns) {
    char buf[512];
    (void)::recv(fd, buf, sizeof buf, 0);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const long rss2 = ResidentKiB(), maps2 = Maps();
  std::printf("connections: %zu (asked %ld)\n", conns.size(), fds);
  std::printf("in flight: %.2f KiB resident and %.2f memory maps per connection\n",
              double(rss1 - rss0) / double(conns.size()),
              double(maps1 - maps0) / double(conns.size()));
  std::printf(
      "idle (kept alive after the reply): %.2f KiB resident per connection, %ld maps left\n",
      double(rss2 - rss0) / double(conns.size()), maps2 - maps0);
  for (int fd : conns) ::close(fd);
  server.Shutdown();
  serving.join();
  return 0;
}
