// The server: its listener, its event loops (one thread each) and the accepting of
// connections, each handed to one loop for its whole life (lib/http/detail/session.h serves
// it there). A failure to set up one connection costs only it; accepting goes on.
#include "lib/http/server.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "lib/base/log.h"
#include "lib/http/detail/conn.h"
#include "lib/http/detail/loop.h"
#include "lib/http/detail/notice.h"
#include "lib/http/detail/session.h"

namespace http {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using boost::system::error_code;
using detail::Conn;
using detail::Loop;
using detail::NoteDroppedConnection;

// Accept failures that pass: out of descriptors or buffers, or a peer gone before accept.
bool PassingAcceptError(const error_code& ec) {
  if (ec.category() != boost::system::system_category()) return false;
  switch (ec.value()) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case ECONNABORTED:
    case ECONNRESET:
    case EPROTO:
    case EINTR:
    case EAGAIN:
    case EPERM:
    case ETIMEDOUT:
    case ENETDOWN:
    case ENETUNREACH:
    case EHOSTDOWN:
    case EHOSTUNREACH:
    case ENOPROTOOPT:
    case EOPNOTSUPP:
      return true;
    default:
      return false;
  }
}

}  // namespace

struct Server::Impl {
  explicit Impl(ServerOptions o) : options(std::move(o)) {
    int n = options.io_threads;
    if (n <= 0) n = DefaultLoops();
    for (int i = 0; i < n; ++i) loops.push_back(std::make_unique<Loop>(kCoroutineStackBytes));
  }

  void Accept() {
    Loop& loop = *loops[next_loop++ % loops.size()];
    try {
      acceptor->async_accept(loop.ctx, [this, &loop](const error_code& ec, tcp::socket sock) {
        if (ec) {
          if (stopping.load()) return;
          if (PassingAcceptError(ec)) {
            AcceptLater();
            return;
          }
          Fail(base::Error("accept tcp " + Address() + ": " + ec.message()));
          return;
        }
        backoff = std::chrono::milliseconds(0);
        // Accept the next one first: whatever happens to this connection below costs it
        // alone, never the listener.
        Accept();
        Adopt(loop, std::move(sock));
      });
    } catch (const std::exception&) {
      AcceptLater();  // no memory for the accept's handler: try again in a moment
    }
  }

  // A passing failure: accept again after a growing pause (5 ms up to 1 s).
  void AcceptLater() {
    backoff = backoff.count() == 0 ? std::chrono::milliseconds(5)
                                   : std::min(backoff * 2, std::chrono::milliseconds(1000));
    try {
      pause->expires_after(backoff);
      pause->async_wait([this](const error_code& e) {
        if (!e) Accept();
      });
    } catch (const std::exception& e) {
      // Not even the pause could be set up: the listener would stop for good, so the
      // process fails as on any lasting accept failure.
      Fail(base::Error(std::string("accept tcp: ") + e.what()));
    }
  }

  // Sets up an accepted socket on its loop. Any throw here (out of memory) closes only
  // this socket.
  void Adopt(Loop& loop, tcp::socket sock) noexcept {
    try {
      error_code ignored;
      sock.set_option(tcp::no_delay(true), ignored);
      sock.non_blocking(true, ignored);
      auto conn = std::make_shared<Conn>(std::move(sock), options, loop);
      // From here on only the connection's own loop touches it.
      asio::post(loop.ctx, [this, conn] {
        try {
          conn->loop.conns.insert(conn.get());
        } catch (const std::exception& e) {
          NoteDroppedConnection(e.what());
          conn->Close();
          return;
        }
        conn->read_deadline = Clock::now() + options.read_timeout;
        detail::AwaitRequest(conn);
      });
    } catch (const std::exception& e) {
      NoteDroppedConnection(e.what());  // the socket, if still ours, closes as it goes
    }
  }

  std::string Address() const { return options.address + ":" + std::to_string(options.port); }

  void Fail(base::Error err) {
    std::lock_guard lock(mu);
    if (!failure) failure = std::move(err);
    stop_requested = true;
    cv.notify_all();
  }

  ServerOptions options;
  std::vector<std::unique_ptr<Loop>> loops;
  std::unique_ptr<tcp::acceptor> acceptor;
  std::unique_ptr<asio::steady_timer> pause;  // accept back-off, on the acceptor's loop
  std::chrono::milliseconds backoff{0};
  std::size_t next_loop = 0;  // the acceptor's loop only
  std::uint16_t port = 0;

  // Guarded by mu: the stop request and the listener's failure, waited for by Serve.
  std::mutex mu;
  std::condition_variable cv;
  bool stop_requested = false;
  bool serving = false;
  base::Error failure;
  std::atomic<bool> stopping{false};
};

Server::Server(ServerOptions options) : impl_(std::make_unique<Impl>(std::move(options))) {}

Server::~Server() {
  Shutdown();
  impl_->pause.reset();
  impl_->acceptor.reset();
  impl_->loops.clear();
}

base::Error Server::Listen() {
  Impl& s = *impl_;
  if (s.acceptor) return base::Error("listen tcp " + s.Address() + ": already listening");
  // Asio builds a loop's epoll and timer descriptors when its first socket or timer appears;
  // build them now, so a connection accepted while descriptors run out cannot fail there.
  try {
    for (auto& loop : s.loops) {
      tcp::socket warm_socket(loop->ctx);
      asio::steady_timer warm_timer(loop->ctx);
    }
  } catch (const std::exception& e) {
    return base::Error("listen tcp " + s.Address() + ": " + e.what());
  }
  error_code ec;
  const auto address = asio::ip::make_address(s.options.address, ec);
  if (ec) return base::Error("listen tcp " + s.Address() + ": invalid address");
  const tcp::endpoint endpoint(address, s.options.port);
  auto acceptor = std::make_unique<tcp::acceptor>(s.loops[0]->ctx);
  const char* step = "socket";
  if (!acceptor->open(endpoint.protocol(), ec)) {
    step = "setsockopt";
    if (!acceptor->set_option(asio::socket_base::reuse_address(true), ec)) {
      step = "bind";
      if (!acceptor->bind(endpoint, ec)) {
        step = "listen";
        acceptor->listen(4096, ec);
      }
    }
  }
  if (ec) return base::Error("listen tcp " + s.Address() + ": " + step + ": " + ec.message());
  s.port = acceptor->local_endpoint(ec).port();
  s.acceptor = std::move(acceptor);
  s.pause = std::make_unique<asio::steady_timer>(s.loops[0]->ctx);
  return {};
}

std::uint16_t Server::Port() const { return impl_->port; }

base::Error Server::Serve() {
  Impl& s = *impl_;
  if (!s.acceptor) return base::Error("serve tcp " + s.Address() + ": not listening");
  {
    std::lock_guard lock(s.mu);
    if (s.serving) return base::Error("serve tcp " + s.Address() + ": already serving");
    s.serving = true;
  }
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards;
  for (auto& loop : s.loops) guards.push_back(asio::make_work_guard(loop->ctx));
  asio::post(s.loops[0]->ctx, [&s] { s.Accept(); });
  std::vector<std::thread> threads;
  for (auto& loop : s.loops) {
    threads.emplace_back([c = &loop->ctx] {
      // A library failure inside one completion must not end the process; the loop goes on.
      for (;;) {
        try {
          c->run();
          return;
        } catch (const std::exception& e) {
          base::LogLine({"http: ", e.what()});
        } catch (...) {
          base::LogLine("http: unknown exception in an event loop");
        }
      }
    });
  }
  base::Error result;
  {
    std::unique_lock lock(s.mu);
    s.cv.wait(lock, [&] { return s.stop_requested; });
    result = s.failure;
  }
  s.stopping = true;
  asio::post(s.loops[0]->ctx, [&s] {
    error_code ignored;
    s.acceptor->close(ignored);
    s.pause->cancel();
  });
  // Every connection is cut off; its coroutine, if any, runs to its end on its own loop,
  // and each loop returns when nothing is left to do.
  for (auto& loop : s.loops) {
    asio::post(loop->ctx, [l = loop.get()] {
      l->closing = true;
      for (detail::Conn* c : l->conns) c->Abort();
    });
  }
  guards.clear();
  for (auto& t : threads) t.join();
  return result;
}

base::Error Server::ListenAndServe() {
  if (base::Error err = Listen()) return err;
  return Serve();
}

void Server::Shutdown() {
  std::lock_guard lock(impl_->mu);
  impl_->stop_requested = true;
  impl_->cv.notify_all();
}

namespace {

// The start of a small file (at most 4 KiB), or empty.
std::string ReadSmallFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  char buf[4096];
  const ssize_t n = ::read(fd, buf, sizeof buf);
  ::close(fd);
  return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
}

// CPUs' worth of the cgroup v2 quota ("max" or "QUOTA PERIOD" in cpu.max) of this process's
// group and its ancestors, the smallest; 0 when none is set.
int CgroupCpus() {
  // The line "0::/some/group" names the group in the unified hierarchy.
  const std::string self = "\n" + ReadSmallFile("/proc/self/cgroup");
  const std::size_t at = self.find("\n0::");
  if (at == std::string::npos) return 0;
  std::string group = self.substr(at + 4, self.find('\n', at + 4) - (at + 4));
  if (group.empty() || group.front() != '/') return 0;
  if (group.size() > 1 && group.back() == '/') group.pop_back();
  int best = 0;
  for (;;) {
    const std::string line =
        ReadSmallFile("/sys/fs/cgroup" + (group == "/" ? std::string() : group) + "/cpu.max");
    long long quota = 0, period = 0;
    if (std::sscanf(line.c_str(), "%lld %lld", &quota, &period) == 2 && quota > 0 && period > 0) {
      const int cpus = static_cast<int>(std::max<long long>(1, (quota + period - 1) / period));
      if (best == 0 || cpus < best) best = cpus;
    }
    if (group.empty() || group == "/") break;
    const std::size_t slash = group.rfind('/');
    group = slash == 0 || slash == std::string::npos ? "/" : group.substr(0, slash);
  }
  return best;
}

}  // namespace

int DefaultLoops() {
  if (const char* env = std::getenv("WEB_LOOPS"); env != nullptr && *env != '\0') {
    char* end = nullptr;
    const long n = std::strtol(env, &end, 10);
    if (*end == '\0' && n > 0 && n <= 1024) return static_cast<int>(n);
  }
  int n = 0;
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) n = CPU_COUNT(&set);
  if (n <= 0) n = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  const int quota = CgroupCpus();
  if (quota > 0 && quota < n) n = quota;
  return n;
}

base::Error RaiseOpenFileLimit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) {
    return base::Error(std::string("getrlimit RLIMIT_NOFILE: ") + std::strerror(errno));
  }
  if (lim.rlim_cur >= lim.rlim_max) return {};
  lim.rlim_cur = lim.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &lim) != 0) {
    return base::Error(std::string("setrlimit RLIMIT_NOFILE: ") + std::strerror(errno));
  }
  return {};
}

}  // namespace http
