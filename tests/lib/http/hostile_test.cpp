// Hostile and careless clients over loopback: none of them may hold up the others, and
// none may make the server allocate ahead of the bytes it receives.
#include <dirent.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "lib/http/http.h"
#include "tests/lib/http/client.h"

namespace {

using namespace std::chrono_literals;
using http_test::RawClient;
using http_test::ResidentKiB;
using http_test::TestServer;
using Clock = std::chrono::steady_clock;

int Threads() {
  int n = 0;
  if (DIR* d = ::opendir("/proc/self/task")) {
    while (dirent* e = ::readdir(d)) n += e->d_name[0] != '.';
    ::closedir(d);
  }
  return n;
}

// The site's handler in small: a big page on /big, the not-found reply elsewhere.
http::ServerOptions Site() {
  http::ServerOptions o = http_test::Options([](http::ResponseWriter& w, http::Request& r) {
    if (r.path == "/big") {
      (void)w.Write(std::string(256 << 10, 'x'));
      return;
    }
    http::ErrorReply(w, "404 page not found", 404);
  });
  o.io_threads = 2;
  return o;
}

// How long a fresh client waits for the not-found reply.
Clock::duration NotFoundLatency(std::uint16_t port) {
  const auto start = Clock::now();
  RawClient c(port);
  if (!c.Send("GET /nope HTTP/1.1\r\nHost: t\r\n\r\n")) return 1h;
  const http_test::Reply r = c.Read(false, 10s);
  if (!r.ok || r.status != 404) return 1h;
  return Clock::now() - start;
}

TEST(HostileClients, PipeliningClientsThatNeverReadStallOnlyThemselves) {
  TestServer srv(Site());
  // 100 clients, more than any handler pool had threads, each with replies far beyond
  // what the socket buffers hold: every one of their handlers is stuck in the writer
  // until the 15 s write deadline.
  std::vector<std::unique_ptr<RawClient>> stuck;
  std::string burst;
  for (int i = 0; i < 8; ++i) burst += "GET /big HTTP/1.1\r\nHost: t\r\n\r\n";
  for (int i = 0; i < 100; ++i) {
    stuck.push_back(std::make_unique<RawClient>(srv.port()));
    ASSERT_TRUE(stuck.back()->Send(burst));
  }
  std::this_thread::sleep_for(300ms);  // let them all fill their windows
  EXPECT_LT(NotFoundLatency(srv.port()), 2s);
  EXPECT_LT(NotFoundLatency(srv.port()), 2s);
}

TEST(HostileClients, DeclaredButUnsentBodiesCostNothingAhead) {
  const std::size_t before = ResidentKiB();
  TestServer srv(Site());
  // 300 heads declaring the largest body allowed, whose bytes never come.
  std::vector<std::unique_ptr<RawClient>> liars;
  for (int i = 0; i < 300; ++i) {
    liars.push_back(std::make_unique<RawClient>(srv.port()));
    ASSERT_TRUE(
        liars.back()->Send("POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 8388608\r\n\r\nab"));
  }
  std::this_thread::sleep_for(300ms);
  EXPECT_LT(NotFoundLatency(srv.port()), 2s);
  // Reserving the declared length would take 2.4 GB; growing with the bytes, a few MiB.
  EXPECT_LT(ResidentKiB(), before + (64u << 10)) << "KiB before: " << before;
}

TEST(HostileClients, ABurstAddsNoThreads) {
  TestServer srv(Site());
  std::vector<std::thread> clients;
  std::atomic<int> good{0};
  for (int i = 0; i < 20; ++i) {
    clients.emplace_back([&] {
      std::vector<std::unique_ptr<RawClient>> mine;
      for (int j = 0; j < 10; ++j) mine.push_back(std::make_unique<RawClient>(srv.port()));
      for (auto& c : mine) (void)c->Send("GET /big HTTP/1.1\r\nHost: t\r\n\r\n");
      for (auto& c : mine) good += c->Read(false, 10s).status == 200;
    });
  }
  for (auto& t : clients) t.join();
  EXPECT_EQ(good.load(), 200);
  // The test's main thread, the one in Serve, and the two event loops: nothing else.
  EXPECT_EQ(Threads(), 4);
}

}  // namespace
