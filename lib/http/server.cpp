// The server: its listeners (one per event loop, each loop accepting for itself), its event
// loops (one thread each) and the setting up of accepted connections on the loop that
// accepted them (lib/http/detail/session.h serves them there). A failure to set up one
// connection costs only it; accepting goes on.
#include "lib/http/server.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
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
#include "lib/http/detail/owned_socket.h"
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

// Connections one loop accepts in a row before its other work gets a turn.
constexpr int kAcceptBatch = 32;
// Idle connections closed at most for one accept that found no descriptor.
constexpr int kReclaimBatch = 16;

enum class AcceptError { kRetry, kPause, kLasting };

// What an accept4 failure means: a peer gone before its accept (or a network error Linux
// passes on from it) is retried at once; a want of descriptors, buffers or memory passes
// after a pause; anything else is the listener's lasting failure.
AcceptError ClassifyAcceptError(int e) {
  switch (e) {
    case ECONNABORTED:
    case ECONNRESET:
    case EPROTO:
    case EINTR:
    case EPERM:
    case ETIMEDOUT:
    case ENETDOWN:
    case ENETUNREACH:
    case ENONET:
    case EHOSTDOWN:
    case EHOSTUNREACH:
    case ENOPROTOOPT:
    case EOPNOTSUPP:
      return AcceptError::kRetry;
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
      return AcceptError::kPause;
    default:
      return AcceptError::kLasting;
  }
}

}  // namespace

// One loop's listener: with several loops, each has its own socket on the address
// (SO_REUSEPORT: the kernel spreads new connections over them), so a connection is
// accepted, set up and served on one thread, with no hand-over between loops.
struct Listener {
  explicit Listener(Loop& l) : loop(l), acceptor(l.ctx), pause(l.ctx) {}
  Loop& loop;
  tcp::acceptor acceptor;
  asio::steady_timer pause;  // accept back-off
  std::chrono::milliseconds backoff{0};
};

struct Server::Impl {
  explicit Impl(ServerOptions o) : options(std::move(o)) {
    int n = options.io_threads;
    if (n <= 0) n = DefaultLoops();
    for (int i = 0; i < n; ++i) loops.push_back(std::make_unique<Loop>(kCoroutineStackBytes));
  }

  // Accepts what is queued, up to a batch, then waits for the listener to be readable again.
  void Accept(Listener& l) {
    const int lfd = l.acceptor.native_handle();
    for (int i = 0; i < kAcceptBatch; ++i) {
      const int fd = ::accept4(lfd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd >= 0) {
        l.backoff = std::chrono::milliseconds(0);
        Adopt(l.loop, fd);
        continue;
      }
      const int e = errno;
      if (e == EAGAIN || e == EWOULDBLOCK) {
        WaitReadable(l);
        return;
      }
      switch (ClassifyAcceptError(e)) {
        case AcceptError::kRetry:
          continue;
        case AcceptError::kPause:
          if ((e == EMFILE || e == ENFILE) && MakeRoom(l, e)) continue;
          AcceptLater(l);
          return;
        case AcceptError::kLasting:
          Fail(base::Error("accept tcp " + Address() + ": " + std::strerror(e)));
          return;
      }
    }
    // A full batch: more may be queued, and the loop's connections get their turn first.
    try {
      asio::post(l.loop.ctx, [this, &l] { Accept(l); });
    } catch (const std::exception&) {
      AcceptLater(l);
    }
  }

  void WaitReadable(Listener& l) {
    try {
      l.acceptor.async_wait(tcp::acceptor::wait_read, [this, &l](const error_code& ec) {
        if (stopping.load()) return;
        if (ec) {
          Fail(base::Error("accept tcp " + Address() + ": " + ec.message()));
          return;
        }
        Accept(l);
      });
    } catch (const std::exception&) {
      AcceptLater(l);  // no memory for the wait's handler: try again in a moment
    }
  }

  // Out of descriptors: closes the loop's oldest idle connections (waiting for a request's
  // first byte), so the new ones get in; false when there was none. Counted, and told on
  // standard error at most once a second.
  bool MakeRoom(Listener& l, int e) {
    accept_failures.fetch_add(1, std::memory_order_relaxed);
    int closed = 0;
    while (closed < kReclaimBatch && l.loop.idle_first != nullptr) {
      l.loop.idle_first->Close();  // leaves the list; its pending read ends it
      ++closed;
    }
    const std::uint64_t total =
        reclaimed.fetch_add(static_cast<std::uint64_t>(closed), std::memory_order_relaxed) +
        static_cast<std::uint64_t>(closed);
    const std::int64_t now =
        std::chrono::duration_cast<std::chrono::seconds>(Clock::now().time_since_epoch()).count();
    std::int64_t last = last_room_note.load();
    if (now != last && last_room_note.compare_exchange_strong(last, now)) {
      char line[256];
      std::snprintf(line, sizeof line,
                    "http: accept tcp %s: %s: %llu accepts failed for want of descriptors, "
                    "%llu idle connections closed to make room, so far",
                    Address().c_str(), std::strerror(e),
                    static_cast<unsigned long long>(accept_failures.load()),
                    static_cast<unsigned long long>(total));
      base::LogLine(line);
    }
    return closed > 0;
  }

  // A passing failure: accept again after a growing pause (5 ms up to 1 s).
  void AcceptLater(Listener& l) {
    l.backoff = l.backoff.count() == 0 ? std::chrono::milliseconds(5)
                                       : std::min(l.backoff * 2, std::chrono::milliseconds(1000));
    try {
      l.pause.expires_after(l.backoff);
      l.pause.async_wait([this, &l](const error_code& e) {
        if (!e && !stopping.load()) Accept(l);
      });
    } catch (const std::exception& e) {
      // Not even the pause could be set up: the listener would stop for good, so the
      // process fails as on any lasting accept failure.
      Fail(base::Error(std::string("accept tcp: ") + e.what()));
    }
  }

  // Sets up an accepted socket on the loop that accepted it. Any throw here (out of memory)
  // closes only this socket. The socket's TCP_NODELAY comes from the listener's.
  void Adopt(Loop& loop, int fd) noexcept {
    std::shared_ptr<Conn> conn;
    try {
      tcp::socket sock(loop.ctx);
      try {
        error_code ec;
        if (!detail::OwnedSocket::Wrap(sock, protocol, fd, ec)) {
          NoteDroppedConnection(ec.message());
          return;
        }
      } catch (const std::exception&) {
        if (!sock.is_open()) ::close(fd);
        throw;
      }
      conn = std::make_shared<Conn>(std::move(sock), options, loop);
      loop.conns.insert(conn.get());
      loop.open.fetch_add(1, std::memory_order_relaxed);
    } catch (const std::exception& e) {
      NoteDroppedConnection(e.what());  // the socket, if made, closes as it goes
      return;
    }
    conn->read_deadline = Clock::now() + options.read_timeout;
    // Its first read waits for the readiness edge: registering a socket that has bytes
    // already reports it at the loop's next look, one look for all the sockets accepted
    // since, where a read tried at once finds nothing about a third of the time.
    detail::OwnedSocket::NoteDrained(conn->sock);
    detail::AwaitRequest(conn);
  }

  // The address as configured, with the port bound once listening (an ephemeral one).
  std::string Address() const {
    return options.address + ":" + std::to_string(port != 0 ? port : options.port);
  }

  void Fail(base::Error err) {
    std::lock_guard lock(mu);
    if (!failure) failure = std::move(err);
    stop_requested = true;
    cv.notify_all();
  }

  ServerOptions options;
  std::vector<std::unique_ptr<Loop>> loops;
  std::vector<std::unique_ptr<Listener>> listeners;  // listeners[i] on loops[i]
  tcp protocol = tcp::v4();
  std::uint16_t port = 0;
  // For the metrics, read by other threads.
  std::atomic<std::uint64_t> accept_failures{0};  // accepts failed for want of descriptors
  std::atomic<std::uint64_t> reclaimed{0};        // idle connections closed to make room
  std::atomic<std::int64_t> last_room_note{0};    // the second of the last line told

  // Guarded by mu: the stop request and the listener's failure, waited for by Serve.
  std::mutex mu;
  std::condition_variable cv;
  bool stop_requested = false;
  bool serving = false;
  base::Error failure;
  std::atomic<bool> stopping{false};
};

namespace {

// The servers of this process that listen, for CountConnections.
std::mutex registry_mu;
std::vector<Server::Impl*>& Registry() {
  static std::vector<Server::Impl*> servers;
  return servers;
}

}  // namespace

ConnectionCounts CountConnections(std::uint16_t port) {
  ConnectionCounts counts;
  std::lock_guard lock(registry_mu);
  for (const Server::Impl* s : Registry()) {
    if (s->port != port) continue;
    for (const auto& loop : s->loops) counts.open += loop->open.load(std::memory_order_relaxed);
    counts.accept_failures_descriptors += s->accept_failures.load(std::memory_order_relaxed);
    counts.reclaimed += s->reclaimed.load(std::memory_order_relaxed);
  }
  return counts;
}

Server::Server(ServerOptions options) : impl_(std::make_unique<Impl>(std::move(options))) {}

Server::~Server() {
  {
    std::lock_guard lock(registry_mu);
    auto& r = Registry();
    r.erase(std::remove(r.begin(), r.end(), impl_.get()), r.end());
  }
  Shutdown();
  impl_->listeners.clear();
  impl_->loops.clear();
}

namespace {

// Opens one listener on `endpoint`. The first one binds without SO_REUSEPORT, so that an
// address another socket holds (even another process's SO_REUSEPORT listener) is refused;
// it takes the option after its bind, and the others join it with the option set before
// theirs. TCP_NODELAY on a listener is inherited by the sockets it accepts.
base::Error OpenListener(tcp::acceptor& a, const tcp::endpoint& endpoint, bool first, bool shared) {
  error_code ec;
  const char* step = "socket";
  auto reuse_port = [&] {
    const int one = 1;
    if (::setsockopt(a.native_handle(), SOL_SOCKET, SO_REUSEPORT, &one, sizeof one) != 0)
      ec.assign(errno, boost::system::system_category());
  };
  if (!a.open(endpoint.protocol(), ec)) {
    step = "setsockopt";
    a.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) a.set_option(tcp::no_delay(true), ec);
    if (!ec && shared && !first) reuse_port();
    if (!ec) {
      step = "bind";
      a.bind(endpoint, ec);
    }
    if (!ec && shared && first) {
      step = "setsockopt";
      reuse_port();
    }
    if (!ec) {
      step = "listen";
      a.listen(4096, ec);
    }
  }
  if (ec) return base::Error(std::string(step) + ": " + ec.message());
  return {};
}

}  // namespace

base::Error Server::Listen() {
  Impl& s = *impl_;
  if (!s.listeners.empty()) return base::Error("listen tcp " + s.Address() + ": already listening");
  // Asio builds a loop's epoll and timer descriptors when its first socket or timer appears;
  // build them now, so a connection accepted while descriptors run out cannot fail there.
  std::vector<std::unique_ptr<Listener>> listeners;
  try {
    for (auto& loop : s.loops) {
      tcp::socket warm_socket(loop->ctx);
      asio::steady_timer warm_timer(loop->ctx);
      listeners.push_back(std::make_unique<Listener>(*loop));
    }
  } catch (const std::exception& e) {
    return base::Error("listen tcp " + s.Address() + ": " + e.what());
  }
  error_code ec;
  const auto address = asio::ip::make_address(s.options.address, ec);
  if (ec) return base::Error("listen tcp " + s.Address() + ": invalid address");
  tcp::endpoint endpoint(address, s.options.port);
  const bool shared = listeners.size() > 1;
  for (std::size_t i = 0; i < listeners.size(); ++i) {
    if (base::Error err = OpenListener(listeners[i]->acceptor, endpoint, i == 0, shared)) {
      return base::Error("listen tcp " + s.Address() + ": " + err.Text());
    }
    if (i == 0) {
      endpoint.port(listeners[0]->acceptor.local_endpoint(ec).port());
      if (ec) return base::Error("listen tcp " + s.Address() + ": " + ec.message());
    }
  }
  s.port = endpoint.port();
  s.protocol = endpoint.protocol();
  s.listeners = std::move(listeners);
  try {
    std::lock_guard lock(registry_mu);
    Registry().push_back(&s);
  } catch (const std::exception&) {
    // No memory to be counted: the server still serves, its counts read as none.
  }
  return {};
}

std::uint16_t Server::Port() const { return impl_->port; }

base::Error Server::Serve() {
  Impl& s = *impl_;
  if (s.listeners.empty()) return base::Error("serve tcp " + s.Address() + ": not listening");
  {
    std::lock_guard lock(s.mu);
    if (s.serving) return base::Error("serve tcp " + s.Address() + ": already serving");
    s.serving = true;
  }
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards;
  for (auto& loop : s.loops) guards.push_back(asio::make_work_guard(loop->ctx));
  for (auto& l : s.listeners) asio::post(l->loop.ctx, [&s, l = l.get()] { s.WaitReadable(*l); });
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
  for (auto& l : s.listeners) {
    asio::post(l->loop.ctx, [l = l.get()] {
      error_code ignored;
      l->acceptor.close(ignored);
      l->pause.cancel();
    });
  }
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

}  // namespace

int CgroupCpuQuota(const std::string& root, std::string group) {
  if (group.empty() || group.front() != '/') return 0;
  if (group.size() > 1 && group.back() == '/') group.pop_back();
  int best = 0;
  for (;;) {
    const std::string line =
        ReadSmallFile(root + (group == "/" ? std::string() : group) + "/cpu.max");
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

int DefaultLoops(const std::string& cgroup_root) {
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
  // The line "0::/some/group" names the process's group in the unified hierarchy.
  const std::string self = "\n" + ReadSmallFile("/proc/self/cgroup");
  const std::size_t at = self.find("\n0::");
  const int quota =
      at == std::string::npos
          ? 0
          : CgroupCpuQuota(cgroup_root, self.substr(at + 4, self.find('\n', at + 4) - (at + 4)));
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
