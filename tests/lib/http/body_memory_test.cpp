// What a request costs in memory while its handler runs, over real loopback sockets: bodies
// stream to the handler (byte-exact when it reads them, never held whole when it does not),
// and a head costs about its own size however many fields it has.
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "lib/base/wait.h"
#include "lib/http/http.h"
#include "tests/lib/http/client.h"

namespace {

using namespace std::chrono_literals;
using http_test::RawClient;
using http_test::ResidentKiB;
using http_test::TestServer;
using Clock = std::chrono::steady_clock;

// A body no run of repeated bytes could fake: position-dependent bytes.
std::string Pattern(std::size_t n) {
  std::string s(n, '\0');
  std::uint32_t x = 2463534242u;
  for (char& c : s) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x);
  }
  return s;
}

std::string Chunked(std::string_view body, std::size_t piece) {
  std::string out;
  char line[32];
  for (std::size_t at = 0; at < body.size(); at += piece) {
    const std::size_t n = std::min(piece, body.size() - at);
    out.append(line, static_cast<std::size_t>(std::snprintf(line, sizeof line, "%zx;x=y\r\n", n)));
    out.append(body.substr(at, n));
    out.append("\r\n");
  }
  out.append("0\r\nTrailer-Field: t\r\n\r\n");
  return out;
}

// The handler reads the body in reads of odd sizes and answers whether it got `want`.
TEST(RequestBody, AHandlerThatReadsGetsTheBytesExactly) {
  const std::string want = Pattern(3u << 20);
  TestServer srv(http_test::Options([&](http::ResponseWriter& w, http::Request& r) {
    std::string got;
    char buf[7919];
    for (;;) {
      auto [n, err] = r.body.Read(buf, sizeof buf);
      if (err) return http::ErrorReply(w, err.Text(), 400);
      if (n == 0) break;
      got.append(buf, n);
    }
    (void)w.Write(got == want ? "same " + std::to_string(got.size())
                              : "differs " + std::to_string(got.size()));
  }));
  struct Case {
    const char* name;
    std::string request;
  };
  const Case cases[] = {
      {"fixed", "POST / HTTP/1.1\r\nHost: t\r\nContent-Length: " + std::to_string(want.size()) +
                    "\r\n\r\n" + want},
      {"chunked, small chunks",
       "POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n" + Chunked(want, 1000)},
      {"chunked, large chunks",
       "POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n" + Chunked(want, 300000)},
  };
  RawClient c(srv.port());  // one connection: each body must end exactly where it should
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    std::thread sender([&] { ASSERT_TRUE(c.Send(tc.request)); });
    const http_test::Reply r = c.Read(false, 20s);
    sender.join();
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.body, "same " + std::to_string(want.size()));
  }
}

// A handler that ignores the body: what it leaves is read and dropped, a small rest keeps
// the connection, a large one closes it after the reply.
TEST(RequestBody, AnUnreadBodyIsDroppedAndASmallOneKeepsTheConnection) {
  std::atomic<int> calls{0};
  TestServer srv(http_test::Options([&](http::ResponseWriter& w, http::Request& r) {
    calls++;
    (void)w.Write("seen " + r.path);
  }));
  RawClient c(srv.port());
  ASSERT_TRUE(c.Send("POST /a HTTP/1.1\r\nHost: t\r\nContent-Length: 5000\r\n\r\n" +
                     std::string(5000, 'x') +
                     "POST /b HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n" +
                     Chunked(std::string(9000, 'y'), 4000) + "GET /c HTTP/1.1\r\nHost: t\r\n\r\n"));
  EXPECT_EQ(c.Read().body, "seen /a");
  EXPECT_EQ(c.Read().body, "seen /b");
  EXPECT_EQ(c.Read().body, "seen /c");

  RawClient big(srv.port());
  const std::string body(4u << 20, 'z');
  std::thread sender([&] {
    (void)big.Send("POST /big HTTP/1.1\r\nHost: t\r\nContent-Length: " +
                   std::to_string(body.size()) + "\r\n\r\n" + body + "GET /after HTTP/1.1\r\n\r\n");
  });
  const http_test::Reply r = big.Read(false, 10s);
  EXPECT_EQ(r.body, "seen /big");
  EXPECT_EQ(r.Get("connection"), "close");
  EXPECT_TRUE(big.ClosedWithin(5s));
  sender.join();
  EXPECT_EQ(calls.load(), 4);
}

// A body that breaks its framing or its limit after the handler began reading: the handler's
// read says so by kind, and the connection closes after the reply.
TEST(RequestBody, FramingFaultsReachTheReadingHandlerAsErrors) {
  TestServer srv(http_test::Options([](http::ResponseWriter& w, http::Request& r) {
    std::string got;
    const base::Error err = r.body.ReadAll(got);
    (void)w.Write(std::to_string(got.size()) + " " +
                  std::string(err ? base::KindName(err.Kind()) : "none"));
  }));
  struct Case {
    const char* name;
    std::string request;
    std::string reply;
  };
  const std::string chunked = "POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n";
  const Case cases[] = {
      {"bad size line later", chunked + "3\r\nabc\r\nzz\r\n", "3 protocol"},
      {"no line break after the data", chunked + "3\r\nabcX\r\n0\r\n\r\n", "3 protocol"},
      {"chunks past the limit",
       chunked + "400000\r\n" + std::string(0x400000, 'a') + "\r\n" + "400001\r\n",
       "4194304 protocol"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    RawClient c(srv.port());
    std::thread sender([&] { (void)c.Send(tc.request); });
    const http_test::Reply r = c.Read(false, 10s);
    sender.join();
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.body, tc.reply);
    EXPECT_TRUE(c.ClosedWithin(5s));
  }
  // A body whose client goes away: no reply at all, as for a head cut short.
  RawClient gone(srv.port());
  ASSERT_TRUE(gone.Send("POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 100\r\n\r\nabc"));
  gone.ShutdownWrite();
  EXPECT_TRUE(gone.ClosedWithin(5s));
}

// Whole bodies of the largest size allowed, from many clients at once, to a handler that
// never reads them: the server holds none of them.
TEST(RequestBody, ManyLargeUnreadBodiesCostNoResidentMemory) {
#ifdef WEB_SANITIZED
  GTEST_SKIP() << "the sanitizers' own memory hides the server's";
#endif
  TestServer srv(http_test::Options([](http::ResponseWriter& w, http::Request&) {
    http::ErrorReply(w, "404 page not found", 404);
  }));
  constexpr int kClients = 200;
  const std::string body(8u << 20, 'b');  // one buffer that every client sends
  const std::string head =
      "POST / HTTP/1.1\r\nHost: t\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  {
    RawClient warm(srv.port());
    ASSERT_TRUE(warm.Send("GET / HTTP/1.1\r\nHost: t\r\n\r\n"));
    ASSERT_EQ(warm.Read().status, 404);
  }
  const std::size_t before = ResidentKiB();
  std::atomic<int> answered{0};
  std::atomic<bool> done{false};
  std::size_t peak = before;
  std::thread sampler([&] {
    while (!done) {
      peak = std::max(peak, ResidentKiB());
      std::this_thread::sleep_for(5ms);
    }
  });
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back([&] {
      const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(srv.port());
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      timeval tv{20, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
        (void)::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
        std::size_t sent = 0;
        while (sent < body.size()) {
          const ssize_t n = ::send(fd, body.data() + sent, body.size() - sent, MSG_NOSIGNAL);
          if (n <= 0) break;  // the server may close once it has answered
          sent += static_cast<std::size_t>(n);
        }
        char buf[512];
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n > 12 && std::string_view(buf, 12) == "HTTP/1.1 404") answered++;
      }
      ::close(fd);
    });
  }
  for (auto& t : clients) t.join();
  done = true;
  sampler.join();
  std::printf("resident growth with %d bodies in flight: %zu KiB\n", kClients, peak - before);
  EXPECT_GT(answered.load(), kClients * 9 / 10);
  EXPECT_LT(peak, before + (64u << 10)) << "KiB before: " << before << ", peak: " << peak;
  RawClient after(srv.port());
  ASSERT_TRUE(after.Send("GET / HTTP/1.1\r\nHost: t\r\n\r\n"));
  EXPECT_EQ(after.Read().status, 404);
}

// Replies far larger than what their readers take: each handler renders 32 MiB in the
// pieces a template hands over, to a client that reads nothing. The writer waits while the
// socket is full, so a reply holds its gather buffer and no more, never what the handler
// wrote and the client did not take.
TEST(ReplyBody, SlowReadersHoldBoundedServerMemory) {
#ifdef WEB_SANITIZED
  GTEST_SKIP() << "the sanitizers' own memory hides the server's";
#endif
  constexpr int kReaders = 20;
  constexpr std::size_t kPiece = 16 << 10, kPieces = 2048;  // 32 MiB a reply
  std::atomic<int> waiting{0}, ended{0};
  TestServer srv(http_test::Options([&](http::ResponseWriter& w, http::Request&) {
    std::string piece = Pattern(kPiece);
    for (std::size_t i = 0; i < kPieces; ++i) {
      if (i == kPieces / 2) ++waiting;  // not reached: the window fills long before
      piece[0] = static_cast<char>(i);
      if (w.Write(piece)) break;
    }
    ++ended;
  }));
  {
    RawClient warm(srv.port());
    ASSERT_TRUE(warm.Send("GET / HTTP/1.1\r\nHost: t\r\n\r\n"));
    warm.ShutdownWrite();
  }
  while (ended.load() < 1) std::this_thread::sleep_for(5ms);
  const std::size_t before = ResidentKiB();
  std::vector<int> fds;
  for (int i = 0; i < kReaders; ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    const int small = 4096;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(srv.port());
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    const std::string req = "GET / HTTP/1.1\r\nHost: t\r\n\r\n";
    ASSERT_EQ(::send(fd, req.data(), req.size(), MSG_NOSIGNAL), static_cast<ssize_t>(req.size()));
    fds.push_back(fd);
  }
  // Time for every handler to fill its socket and wait on it.
  std::size_t peak = before;
  for (const auto until = Clock::now() + 1500ms; Clock::now() < until;) {
    peak = std::max(peak, ResidentKiB());
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(waiting.load(), 0) << "a reply went on without its reader";
  EXPECT_EQ(ended.load(), 1);
  for (const int fd : fds) {
    const linger l{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    ::close(fd);
  }
  while (ended.load() < kReaders + 1) std::this_thread::sleep_for(5ms);
  std::printf("resident growth with %d stalled 32 MiB replies: %zu KiB\n", kReaders, peak - before);
  // A gather buffer and the touched stack each: well under 1 MiB a reply.
  EXPECT_LT(peak, before + kReaders * 1024) << "KiB before: " << before << ", peak: " << peak;
}

// Heads of the largest size, made of the shortest fields there are, held by handlers at
// once: each costs at most twice its size.
TEST(RequestHead, ManyFieldsCostAboutTheHeadsOwnSize) {
#ifdef WEB_SANITIZED
  GTEST_SKIP() << "the sanitizers' own memory hides the server's";
#endif
  constexpr int kHeld = 16;
  std::atomic<int> arrived{0};
  std::atomic<long> fields_seen{0};
  TestServer srv(http_test::Options([&](http::ResponseWriter& w, http::Request& r) {
    long n = 0;
    for (const auto& f : r.header.Fields()) n += f.first == "a";
    fields_seen += n;
    arrived++;
    // Held until the test has measured: a wait on a pipe nobody writes to.
    int p[2];
    if (::pipe2(p, O_NONBLOCK | O_CLOEXEC) == 0) {
      (void)base::WaitFd(p[0], base::WaitFor::kRead, Clock::now() + 1500ms);
      ::close(p[0]);
      ::close(p[1]);
    }
    (void)w.Write("held");
  }));
  std::string head = "GET / HTTP/1.1\r\nHost: t\r\n";
  constexpr long kFields = 262139;
  for (long i = 0; i < kFields; ++i) head += "a:\r\n";
  head += "\r\n";
  ASSERT_LE(head.size(), (1u << 20) + 4096);
  {
    RawClient warm(srv.port());
    ASSERT_TRUE(warm.Send("GET / HTTP/1.1\r\nHost: t\r\n\r\n"));
  }
  std::this_thread::sleep_for(1600ms);
  const std::size_t before = ResidentKiB();
  std::vector<std::unique_ptr<RawClient>> clients;
  for (int i = 0; i < kHeld; ++i) {
    clients.push_back(std::make_unique<RawClient>(srv.port()));
    ASSERT_TRUE(clients.back()->Send(head));
  }
  const auto until = Clock::now() + 10s;
  while (arrived.load() < kHeld + 1 && Clock::now() < until) std::this_thread::sleep_for(2ms);
  const std::size_t held = ResidentKiB();
  ASSERT_EQ(arrived.load(), kHeld + 1);
  EXPECT_EQ(fields_seen.load(), kFields * kHeld);
  const double per_head = double(held - before) * 1024.0 / kHeld;
  std::printf("resident cost of a held head: %.2f times its %zu bytes\n",
              per_head / double(head.size()), head.size());
  EXPECT_LE(per_head, 2.0 * double(head.size()))
      << "bytes per held head: " << per_head << " for a head of " << head.size();
  for (auto& c : clients) EXPECT_EQ(c->Read(false, 10s).body, "held");
}

}  // namespace
