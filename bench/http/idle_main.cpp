// Idle-connection benchmark client.
//   bench_http_idle PORT SERVER_PID [CONNECTIONS] [SAMPLES]
// Measures a fresh request's median latency (new connection, GET, whole reply, close), then
// opens CONNECTIONS connections that each make one request and stay open (kept alive, idle),
// reads the growth of the server's resident memory, and measures the latency again.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
const char kRequest[] = "GET /idle HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";

long RssKiB(int pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return -1;
}

int Connect(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// Sends the request and reads until the whole reply (head + Content-Length body) is in.
bool Exchange(int fd) {
  if (::send(fd, kRequest, sizeof kRequest - 1, MSG_NOSIGNAL) !=
      static_cast<ssize_t>(sizeof kRequest - 1)) {
    return false;
  }
  std::string got;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return false;
    got.append(buf, static_cast<std::size_t>(n));
    const std::size_t end = got.find("\r\n\r\n");
    if (end == std::string::npos) continue;
    const std::size_t cl = got.find("Content-Length: ");
    if (cl == std::string::npos || cl > end) return false;
    const std::size_t len = std::strtoul(got.c_str() + cl + 16, nullptr, 10);
    if (got.size() >= end + 4 + len) return true;
  }
}

double MedianMicros(int port, int samples) {
  std::vector<double> t;
  t.reserve(samples);
  for (int i = 0; i < samples; ++i) {
    const auto start = Clock::now();
    const int fd = Connect(port);
    if (fd < 0 || !Exchange(fd)) {
      std::fprintf(stderr, "fresh request failed\n");
      std::exit(1);
    }
    t.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    ::close(fd);
  }
  std::sort(t.begin(), t.end());
  return t[t.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s PORT SERVER_PID [CONNECTIONS] [SAMPLES]\n", argv[0]);
    return 2;
  }
  const int port = std::atoi(argv[1]);
  const int pid = std::atoi(argv[2]);
  const int conns = argc > 3 ? std::atoi(argv[3]) : 10000;
  const int samples = argc > 4 ? std::atoi(argv[4]) : 2000;
  rlimit lim{};
  ::getrlimit(RLIMIT_NOFILE, &lim);
  lim.rlim_cur = lim.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &lim);

  // Warm the server up (threads, caches) before the baseline.
  MedianMicros(port, samples / 4 + 1);
  const double before_us = MedianMicros(port, samples);
  const long rss_before = RssKiB(pid);

  std::vector<int> held;
  held.reserve(conns);
  for (int i = 0; i < conns; ++i) {
    const int fd = Connect(port);
    if (fd < 0 || !Exchange(fd)) {
      std::fprintf(stderr, "idle connection %d failed: %s\n", i, std::strerror(errno));
      return 1;
    }
    held.push_back(fd);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const long rss_held = RssKiB(pid);
  const double during_us = MedianMicros(port, samples);

  // The held connections must still be open (the server must not have dropped them).
  int alive = 0;
  for (int fd : held) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 0) == 0) alive++;
  }
  for (int fd : held) ::close(fd);

  const double per_conn = static_cast<double>(rss_held - rss_before) * 1024.0 / conns;
  std::printf("idle connections held: %d (still open: %d)\n", conns, alive);
  std::printf(
      "server RSS: %ld KiB before, %ld KiB with them: %.0f bytes = %.2f KiB per idle connection "
      "(target <= 16 KiB)\n",
      rss_before, rss_held, per_conn, per_conn / 1024.0);
  std::printf(
      "fresh request median latency: %.1f us without, %.1f us with them: ratio %.2f (target <= "
      "2.00)\n",
      before_us, during_us, during_us / before_us);
  return 0;
}
