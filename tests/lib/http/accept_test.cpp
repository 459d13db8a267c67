// Accepting: every loop accepts its own share of the connections and serves them itself, the
// listener still refuses an address another socket holds (also another SO_REUSEPORT
// listener), connections closed after their reply end cleanly, and an idle connection's
// wait for its next request (which reads only after a readiness edge once a read drained
// the socket) misses no request, however its bytes are timed; at the descriptor limit,
// idle connections make room for new ones.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <cctype>
#include <chrono>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "lib/base/wait.h"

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

// Each case sends its parts with pauses between them and must get every reply: bytes that
// come while the server's loop is busy elsewhere (a handler's wait, a reply being served)
// are found, and so are those that fill the landing buffer exactly or spill past it.
TEST(ServerAccept, IdleWaitsMissNoRequest) {
  int pipe_fds[2];
  ASSERT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);  // never written: /wait waits on it 30 ms
  http::ServerOptions o = http_test::Options([&](http::ResponseWriter& w, http::Request& r) {
    if (r.path == "/wait") {
      (void)base::WaitFd(pipe_fds[0], base::WaitFor::kRead,
                         std::chrono::steady_clock::now() + 30ms);
    }
    (void)w.Write("up");
  });
  o.never_waits = [](const http::Request& r) { return r.path != "/wait"; };
  o.io_threads = 1;
  TestServer srv(std::move(o));
  const auto get = [](const std::string& path, std::size_t size = 0) {
    std::string req = "GET " + path + " HTTP/1.1\r\nHost: t\r\n";
    const std::size_t bare = req.size() + 2;
    if (size > bare + 5) req += "X: " + std::string(size - bare - 5, 'x') + "\r\n";
    return req + "\r\n";
  };
  struct Part {
    std::string bytes;
    std::chrono::milliseconds pause;  // before sending it
  };
  struct Case {
    const char* name;
    std::vector<Part> parts;
    int replies;
  };
  const std::string split = get("/");
  const Case cases[] = {
      {"one after another, each after its reply", {{get("/"), 0ms}, {get("/"), 20ms}}, 2},
      {"the next while a handler waits", {{get("/wait"), 0ms}, {get("/"), 10ms}}, 2},
      {"two pipelined while a handler waits",
       {{get("/wait"), 0ms}, {get("/") + get("/"), 10ms}},
       3},
      {"a head split across a pause", {{split.substr(0, 7), 0ms}, {split.substr(7), 20ms}}, 1},
      {"a head filling the landing buffer exactly", {{get("/", 1024), 0ms}, {get("/"), 20ms}}, 2},
      {"a head one byte past it", {{get("/", 1025), 0ms}, {get("/"), 20ms}}, 2},
      {"a landing buffer's worth, then the rest later",
       {{get("/", 1500).substr(0, 1024), 0ms}, {get("/", 1500).substr(1024), 20ms}},
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient client(srv.port());
    for (const Part& p : c.parts) {
      std::this_thread::sleep_for(p.pause);
      ASSERT_TRUE(client.Send(p.bytes));
    }
    for (int i = 0; i < c.replies; ++i) {
      EXPECT_EQ(client.Read(false, 3s).body, "up") << "reply " << i;
    }
  }
  ::close(pipe_fds[0]);
  ::close(pipe_fds[1]);
}

// A server in a child process under a limit of 40 descriptors, with 100 idle connections
// held against it: every probe is still served (oldest idle connections are closed to make
// room), and the server says so on standard error in a time-stamped line.
TEST(ServerAccept, AtTheDescriptorLimitIdleConnectionsMakeRoom) {
  int port_pipe[2], err_pipe[2];
  ASSERT_EQ(::pipe2(port_pipe, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(err_pipe, O_CLOEXEC), 0);
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::dup2(err_pipe[1], 2);
    rlimit lim{};
    ::getrlimit(RLIMIT_NOFILE, &lim);
    lim.rlim_cur = 40;
    if (::setrlimit(RLIMIT_NOFILE, &lim) != 0) ::_exit(3);
    http::ServerOptions o =
        http_test::Options([](http::ResponseWriter& w, http::Request&) { (void)w.Write("up"); });
    o.address = "127.0.0.1";
    o.port = 0;
    o.io_threads = 1;
    o.never_waits = [](const http::Request&) { return true; };
    http::Server server(std::move(o));
    if (server.Listen()) ::_exit(2);
    const std::uint16_t port = server.Port();
    if (::write(port_pipe[1], &port, sizeof port) != sizeof port) ::_exit(4);
    (void)server.Serve();
    ::_exit(0);
  }
  ::close(err_pipe[1]);
  std::uint16_t port = 0;
  ASSERT_EQ(::read(port_pipe[0], &port, sizeof port), static_cast<ssize_t>(sizeof port));
  std::vector<std::unique_ptr<RawClient>> idle;
  for (int i = 0; i < 100; ++i) idle.push_back(std::make_unique<RawClient>(port));
  std::this_thread::sleep_for(300ms);  // the server takes them in, closing the oldest
  int served = 0;
  for (int i = 0; i < 20; ++i) {
    RawClient probe(port);
    if (probe.Send("GET / HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n") &&
        probe.Read(false, 3s).body == "up") {
      ++served;
    }
  }
  EXPECT_EQ(served, 20);
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  std::string err;
  char buf[4096];
  for (ssize_t n; (n = ::read(err_pipe[0], buf, sizeof buf)) > 0;) err.append(buf, n);
  ::close(err_pipe[0]);
  ::close(port_pipe[0]);
  ::close(port_pipe[1]);
  // "YYYY/MM/DD HH:MM:SS http: accept tcp ...: N accepts failed ..., M idle connections
  // closed to make room, so far"
  const std::size_t at = err.find("accepts failed for want of descriptors");
  ASSERT_NE(at, std::string::npos) << err;
  const std::size_t line = err.rfind('\n', at) == std::string::npos ? 0 : err.rfind('\n', at) + 1;
  const std::string first = err.substr(line, err.find('\n', at) - line);
  EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(first[0])) && first[4] == '/' &&
              first[19] == ' ' && first.find("idle connections closed") != std::string::npos)
      << first;
  std::size_t lines = 0;
  for (std::size_t i = err.find("accepts failed"); i != std::string::npos;
       i = err.find("accepts failed", i + 1)) {
    ++lines;
  }
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start);
  EXPECT_LE(lines, static_cast<std::size_t>(seconds.count()) + 1) << "more than one a second";
}

}  // namespace
