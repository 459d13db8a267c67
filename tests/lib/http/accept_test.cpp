// Accepting: every loop accepts its own share of the connections and serves them itself, the
// listener still refuses an address another socket holds (also another SO_REUSEPORT
// listener), and connections closed after their reply end cleanly.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "lib/http/http.h"
#include "lib/http/server.h"
#include "tests/lib/http/client.h"

namespace {

using namespace std::chrono_literals;
using http_test::RawClient;
using http_test::TestServer;

TEST(ServerAccept, EveryLoopAcceptsAndServesItsShare) {
  std::mutex mu;
  std::set<std::thread::id> threads;
  http::ServerOptions o = http_test::Options([&](http::ResponseWriter& w, http::Request&) {
    {
      std::lock_guard lock(mu);
      threads.insert(std::this_thread::get_id());
    }
    (void)w.Write("up");
  });
  o.io_threads = 4;
  TestServer srv(std::move(o));
  // The kernel spreads connections over the loops' listeners by their addresses: among 64,
  // a loop with none is a chance of about 4 in 10^8.
  for (int i = 0; i < 64; ++i) {
    RawClient c(srv.port());
    ASSERT_TRUE(c.Send("GET / HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n"));
    bool closed = false;
    const std::string got = c.ReadToClose(5s, &closed);
    EXPECT_TRUE(closed) << i;
    EXPECT_NE(got.find("\r\n\r\nup"), std::string::npos) << got;
  }
  std::lock_guard lock(mu);
  EXPECT_EQ(threads.size(), 4u);
}

// A listening socket on an ephemeral port of 127.0.0.1, with SO_REUSEPORT when asked; -1
// on failure.
int ForeignListener(bool reuseport, std::uint16_t& port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int one = 1;
  if (reuseport) ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 16) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    ::close(fd);
    return -1;
  }
  port = ntohs(a.sin_port);
  return fd;
}

TEST(ServerAccept, AnAddressHeldByAnotherListenerIsTaken) {
  struct Case {
    bool reuseport;  // the other listener's
    int loops;
  };
  for (const Case c : {Case{true, 3}, Case{true, 1}, Case{false, 3}}) {
    SCOPED_TRACE(std::string(c.reuseport ? "SO_REUSEPORT" : "plain") + " listener, " +
                 std::to_string(c.loops) + " loops");
    std::uint16_t port = 0;
    const int other = ForeignListener(c.reuseport, port);
    ASSERT_GE(other, 0);
    http::ServerOptions o = http_test::Options(nullptr);
    o.port = port;
    o.io_threads = c.loops;
    http::Server s(std::move(o));
    const base::Error err = s.Listen();
    ASSERT_TRUE(err);
    EXPECT_NE(err.Text().find("127.0.0.1:" + std::to_string(port)), std::string::npos);
    EXPECT_NE(err.Text().find("in use"), std::string::npos) << err.Text();
    ::close(other);
  }
}

}  // namespace
