// Clients that vanish, over real loopback sockets: a request whose client reset its connection
// before the handler started is not served (a half-close is no reset: that client still
// reads its reply), and a reply whose client is gone stops at its next flush, with an error
// of the connection's kind for the handler.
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
using http_test::Get;
using http_test::RawClient;
using http_test::TestServer;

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
    RawClient client(srv.port());
    ASSERT_TRUE(client.connected());
    ASSERT_TRUE(client.Send(Get(std::string("/count?") + k.name)));
    if (k.reset) {
      client.Reset();
    } else {
      client.ShutdownWrite();
    }
    EXPECT_EQ(holder.Read(false, 10s).status, 200);
    if (!k.reset) {
      EXPECT_NE(client.ReadToClose(5s).find("served half"), std::string::npos);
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
    {
      RawClient client(srv.port());
      ASSERT_TRUE(client.connected());
      ASSERT_TRUE(client.Send(Get("/big")));
      if (reads) {
        // The close as the client goes out of scope leaves unread bytes: the kernel answers
        // with a reset.
        (void)client.Discard(256u << 10, 20s);
      } else {
        std::this_thread::sleep_for(200ms);  // the window fills; the writer waits
        client.Reset();
      }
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
