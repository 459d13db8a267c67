// Many connections and blocking handlers at once (also run under ThreadSanitizer).
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "lib/base/wait.h"
#include "lib/http/http.h"
#include "tests/lib/http/client.h"

namespace {

using namespace std::chrono_literals;
using http_test::Get;
using http_test::RawClient;
using http_test::TestServer;

TEST(ServerConcurrency, ManyKeptAliveClientsGetTheirOwnReplies) {
  http::ServerOptions o = http_test::Options([](http::ResponseWriter& w, http::Request& r) {
    if (r.raw_query == "big") {
      (void)w.Write(std::string(10000, r.path.back()));
    } else {
      (void)w.Write(r.path);
    }
  });
  o.io_threads = 4;
  TestServer srv(o);
  constexpr int kClients = 32, kRequests = 25;
  std::atomic<int> good{0};
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back([&, i] {
      RawClient c(srv.port());
      for (int j = 0; j < kRequests; ++j) {
        const std::string path =
            std::string("/").append(std::to_string(i)).append("/").append(std::to_string(j % 10));
        const bool big = j % 5 == 0;
        if (!c.Send(Get(path + (big ? "?big" : "")))) return;
        const http_test::Reply r = c.Read();
        if (r.ok && r.body == (big ? std::string(10000, path.back()) : path)) good++;
      }
    });
  }
  for (auto& t : clients) t.join();
  EXPECT_EQ(good.load(), kClients * kRequests);
}

TEST(ServerConcurrency, SixteenBlockedHandlersRunAtOnceAndDoNotStallOthers) {
  // Each /slow handler waits, in the blocking style of a database query, for a pipe that
  // the test fills only once all sixteen are inside: only handlers that run at once get
  // through, on two loop threads. Meanwhile a fast request must still be answered.
  constexpr int kSlow = 16;
  int pipe_fds[2];
  ASSERT_EQ(::pipe2(pipe_fds, O_NONBLOCK | O_CLOEXEC), 0);
  std::atomic<int> inside{0};
  http::ServerOptions o = http_test::Options([&](http::ResponseWriter& w, http::Request& r) {
    if (r.path == "/slow") {
      inside++;
      const auto deadline = std::chrono::steady_clock::now() + 20s;
      const int own = ::dup(pipe_fds[0]);  // one waiter per descriptor, like a database socket
      const bool woke =
          base::WaitFd(own, base::WaitFor::kRead, deadline) == base::WaitResult::kReady;
      ::close(own);
      (void)w.Write(woke && inside.load() >= kSlow ? "together" : "alone");
      return;
    }
    (void)w.Write("fast");
  });
  o.io_threads = 2;
  TestServer srv(o);

  std::vector<std::unique_ptr<RawClient>> slow;
  for (int i = 0; i < kSlow; ++i) {
    slow.push_back(std::make_unique<RawClient>(srv.port()));
    ASSERT_TRUE(slow.back()->Send(Get("/slow")));
  }
  const auto give_up = std::chrono::steady_clock::now() + 20s;
  while (inside.load() < kSlow && std::chrono::steady_clock::now() < give_up)
    std::this_thread::sleep_for(1ms);
  ASSERT_EQ(inside.load(), kSlow);
  RawClient fast(srv.port());
  ASSERT_TRUE(fast.Send(Get("/fast")));
  EXPECT_EQ(fast.Read().body, "fast");
  ASSERT_EQ(::write(pipe_fds[1], "x", 1), 1);  // stays readable: wakes every waiter
  for (auto& c : slow) EXPECT_EQ(c->Read().body, "together");
  ::close(pipe_fds[0]);
  ::close(pipe_fds[1]);
}

TEST(ServerConcurrency, ShutdownWithConnectionsInEveryState) {
  std::atomic<int> started{0};
  auto srv =
      std::make_unique<TestServer>(http_test::Options([&](http::ResponseWriter& w, http::Request&) {
        started++;
        std::this_thread::sleep_for(100ms);
        (void)w.Write("late");
      }));
  RawClient idle(srv->port());
  RawClient partial(srv->port());
  ASSERT_TRUE(partial.Send("GET / HTTP/1.1\r\nHo"));
  RawClient busy(srv->port());
  ASSERT_TRUE(busy.Send(Get("/")));
  while (started.load() == 0) std::this_thread::sleep_for(1ms);
  srv.reset();  // must neither hang nor crash with a handler still running
  EXPECT_TRUE(idle.ClosedWithin(3s));
  EXPECT_TRUE(partial.ClosedWithin(3s));
}

}  // namespace
