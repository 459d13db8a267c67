// A server whose address space is capped (as `prlimit --as` does) meets more connections
// and larger handler allocations than fit: every failed allocation, of a handler's memory or
// of a coroutine's stack, costs only its own connection; the process stays up, serves
// afterwards and does not flood standard error. The server runs in a child process, so the
// cap binds it alone; this test's own process is the client.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lib/base/wait.h"
#include "lib/http/http.h"
#include "lib/http/server.h"
#include "tests/lib/http/client.h"

namespace {

using namespace std::chrono_literals;
using http_test::RawClient;
using Clock = std::chrono::steady_clock;

long VmSizeKiB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmSize:", 0) == 0) return std::stol(line.substr(7));
  }
  return 0;
}

// The child: a server capped at its present size plus `headroom`, whose /big handler asks
// for 48 MiB and holds it for a moment; writes its port to `report` and serves until killed.
[[noreturn]] void ServeCapped(int report, long headroom_kib) {
  http::ServerOptions o;
  o.address = "127.0.0.1";
  o.port = 0;
  o.io_threads = 2;
  o.handler = [](http::ResponseWriter& w, http::Request& r) {
    if (r.path == "/big" || r.path == "/hold") {
      std::string big(r.path == "/big" ? 48u << 20 : 10u, 'x');
      int p[2];
      if (::pipe2(p, O_NONBLOCK | O_CLOEXEC) == 0) {
        (void)base::WaitFd(p[0], base::WaitFor::kRead, Clock::now() + 300ms);
        ::close(p[0]);
        ::close(p[1]);
      }
      (void)w.Write(big.substr(0, 10));
      return;
    }
    (void)w.Write("small");
  };
  auto server = std::make_unique<http::Server>(std::move(o));
  if (server->Listen()) std::_Exit(3);
  const std::uint16_t port = server->Port();
  rlimit cap{};
  cap.rlim_cur = cap.rlim_max = static_cast<rlim_t>((VmSizeKiB() + headroom_kib) * 1024);
  if (::setrlimit(RLIMIT_AS, &cap) != 0) std::_Exit(4);
  if (::write(report, &port, sizeof port) != sizeof port) std::_Exit(5);
  (void)server->Serve();
  std::_Exit(6);
}

TEST(OutOfMemory, FailedAllocationsCostOnlyTheirConnections) {
#ifdef WEB_SANITIZED
  GTEST_SKIP() << "the sanitizers reserve more address space than any cap allows";
#endif
  char log_path[] = "/tmp/http-oom-XXXXXX";
  const int log_fd = ::mkstemp(log_path);
  ASSERT_GE(log_fd, 0);
  int ports[2];
  ASSERT_EQ(::pipe(ports), 0);
  // 2 loop threads' stacks and the serve thread's are mapped when it starts: room for them,
  // a few coroutine stacks and two or three of the handlers' 48 MiB, not more.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::dup2(log_fd, STDERR_FILENO);
    ::close(ports[0]);
    ServeCapped(ports[1], 3 * 8192 + 140 * 1024);
  }
  ::close(ports[1]);
  std::uint16_t port = 0;
  ASSERT_EQ(::read(ports[0], &port, sizeof port), static_cast<ssize_t>(sizeof port));
  ::close(ports[0]);

  // 300 connections at once, each held by its handler for a moment, half of them asking for
  // the big page: their stacks alone would need 300 MiB, the big pages 7 GiB.
  std::vector<std::unique_ptr<RawClient>> clients;
  for (int i = 0; i < 300; ++i) {
    clients.push_back(std::make_unique<RawClient>(port));
    (void)clients.back()->Send(i % 2 ? "GET /big HTTP/1.1\r\nHost: t\r\n\r\n"
                                     : "GET /hold HTTP/1.1\r\nHost: t\r\n\r\n");
  }
  int served = 0;
  for (auto& c : clients) served += c->Read(false, 10s).status == 200;
  clients.clear();
  EXPECT_GT(served, 0) << "some handlers fit";
  EXPECT_LT(served, 300) << "the cap did bind";

  // Then 20 big pages at once, whose stacks fit but not their allocations.
  int big_served = 0;
  for (int i = 0; i < 20; ++i) {
    clients.push_back(std::make_unique<RawClient>(port));
    (void)clients.back()->Send("GET /big HTTP/1.1\r\nHost: t\r\n\r\n");
  }
  for (auto& c : clients) big_served += c->Read(false, 10s).status == 200;
  clients.clear();
  EXPECT_LT(big_served, 20);

  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, WNOHANG), 0) << "the server process ended";
  for (int i = 0; i < 3; ++i) {  // and it serves as before
    RawClient after(port);
    ASSERT_TRUE(after.Send("GET /small HTTP/1.1\r\nHost: t\r\n\r\n"));
    EXPECT_EQ(after.Read(false, 5s).body, "small");
  }
  ::kill(child, SIGKILL);
  ::waitpid(child, &status, 0);

  std::ifstream log(log_path);
  std::string line;
  int handler_lines = 0, other_lines = 0;
  while (std::getline(log, line)) {
    if (line.find("panic serving") != std::string::npos) {
      ++handler_lines;
    } else {
      ++other_lines;
    }
  }
  ::close(log_fd);
  ::unlink(log_path);
  std::printf("served %d of 300, then %d of 20; %d lines of failed handlers, %d others\n", served,
              big_served, handler_lines, other_lines);
  // One line per failed handler (std::bad_alloc)...
  EXPECT_GE(handler_lines, 20 - big_served);
  EXPECT_LE(handler_lines, (300 - served) + (20 - big_served));
  // ...and the connections dropped for want of a stack told at most once a second, not
  // once each.
  EXPECT_LE(other_lines, 12);
}

}  // namespace
