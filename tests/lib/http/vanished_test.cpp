// Clients that vanish, over real loopback sockets: a request whose client reset its connection
// before the handler started is not served (a half-close is no reset: that client still
// reads its reply), and a reply whose client is gone stops at its next flush, with an error
// of the connection's kind for the handler.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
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

std::string Get(const std::string& target) {
  return "GET " + target + " HTTP/1.1\r\nHost: t\r\n\r\n";
}

int Connect(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool SendAll(int fd, const std::string& s) {
  return ::send(fd, s.data(), s.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(s.size());
}

// Closes with an RST instead of a FIN.
void Reset(int fd) {
  const linger l{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  ::close(fd);
}

std::string ReadAll(int fd, std::chrono::milliseconds timeout) {
  timeval tv{static_cast<time_t>(timeout.count() / 1000),
             static_cast<suseconds_t>(timeout.count() % 1000 * 1000)};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string out;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return out;
    out.append(buf, static_cast<std::size_t>(n));
  }
}

// The request's bytes and the client's end are both in the server's socket before its one
// loop gets to them (its first handler holds the loop meanwhile): the reset is there when
// the handler would start, so no handler runs for it; a client that only shut down its
// sending side gets its reply.
TEST(VanishedClients, ResetBeforeTheHandlerIsNotServedButAHalfCloseIs) {
  std::mutex mu;
  std::set<std::string> served;
  std::atomic<bool> blocking{false};
  http::ServerOptions o = http_test::Options([&](http::ResponseWriter& w, http::Request& r) {
    if (r.path == "/block") {
      blocking = true;
      std::this_thread::sleep_for(300ms);  // holds the loop's thread on purpose
      blocking = false;
    } else {
      std::lock_guard lock(mu);
      served.insert(r.raw_query);
    }
    (void)w.Write("served " + r.raw_query);
  });
  o.io_threads = 1;
  TestServer srv(o);

  struct Case {
    const char* name;
    bool reset;
  };
  for (const Case k : {Case{"reset", true}, Case{"half", false}}) {
    SCOPED_TRACE(k.name);
    RawClient holder(srv.port());
    ASSERT_TRUE(holder.Send(Get("/block")));
    for (const auto until = std::chrono::steady_clock::now() + 5s;
         !blocking.load() && std::chrono::steady_clock::now() < until;) {
      std::this_thread::sleep_for(1ms);
    }
    ASSERT_TRUE(blocking.load());
    const int fd = Connect(srv.port());
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(SendAll(fd, Get(std::string("/count?") + k.name)));
    std::string got;
    if (k.reset) {
      Reset(fd);
    } else {
      ::shutdown(fd, SHUT_WR);
    }
    EXPECT_EQ(holder.Read(false, 10s).status, 200);
    if (!k.reset) {
      got = ReadAll(fd, 5s);
      ::close(fd);
      EXPECT_NE(got.find("served half"), std::string::npos);
    }
    // A later request on the same loop is answered: the reset one was handled before it.
    RawClient after(srv.port());
    ASSERT_TRUE(after.Send(Get(std::string("/count?after-") + k.name)));
    EXPECT_EQ(after.Read(false, 10s).status, 200);
  }
  std::lock_guard lock(mu);
  EXPECT_EQ(served, (std::set<std::string>{"after-half", "after-reset", "half"}));
}

// A long reply whose client goes away: the handler's writes fail at the next flush after
// the client's end arrives, with a connection error, and it stops; it does not render the
// rest into nowhere. Either while the reply streams (the client read some, then closed with
// unread bytes, which resets) or while the writer waits on a full window (a client that
// never read resets).
TEST(VanishedClients, ReplyWhoseClientIsGoneStopsAtItsNextFlush) {
  constexpr std::size_t kPiece = 64 << 10;
  constexpr std::size_t kPieces = 8192;  // 512 MiB if nobody stopped it
  std::atomic<std::size_t> written{0};
  std::atomic<int> kind{-1};
  std::atomic<bool> done{false};
  http::ServerOptions o = http_test::Options([&](http::ResponseWriter& w, http::Request&) {
    const std::string piece(kPiece, 'x');
    std::size_t i = 0;
    base::Error err;
    for (; i < kPieces; ++i) {
      err = w.Write(piece);
      if (err) break;
    }
    written = i;
    kind = static_cast<int>(err.Kind());
    done = true;
  });
  TestServer srv(o);
  for (const bool reads : {true, false}) {
    SCOPED_TRACE(reads ? "read some, then closed" : "never read, reset");
    written = 0;
    kind = -1;
    done = false;
    const int fd = Connect(srv.port());
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(SendAll(fd, Get("/big")));
    if (reads) {
      char buf[16384];
      std::size_t got = 0;
      while (got < (256u << 10)) {
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
      }
      ::close(fd);  // unread bytes left: the kernel answers with a reset
    } else {
      std::this_thread::sleep_for(200ms);  // the window fills; the writer waits
      Reset(fd);
    }
    for (const auto until = std::chrono::steady_clock::now() + 20s;
         !done.load() && std::chrono::steady_clock::now() < until;) {
      std::this_thread::sleep_for(5ms);
    }
    ASSERT_TRUE(done.load());
    EXPECT_EQ(kind.load(), static_cast<int>(base::ErrorKind::kConnection));
    // The socket buffers on both sides hold a few MiB at most; nothing near the whole.
    EXPECT_LT(written.load() * kPiece, 64u << 20) << written.load() << " pieces written";
  }
}

}  // namespace
