// The network side of the server: Asio event loops (one per I/O thread, each connection
// pinned to one loop, so a connection's state needs no lock), one coroutine per connection,
// and the handler pool. The only translation unit that includes Asio.
#include "lib/http/server.h"

#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "lib/base/log.h"
#include "lib/http/parse.h"
#include "lib/http/pool.h"
#include "lib/http/reply.h"

namespace http {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using boost::system::error_code;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// Input buffers start small; an idle connection gives its buffer back to a per-thread cache
// (each connection lives on one I/O thread), so idle connections cost almost nothing.
constexpr std::size_t kSmallBuffer = 4096;

struct BufferCache {
  std::vector<char*> free;
  ~BufferCache() {
    for (char* p : free) delete[] p;
  }
};
thread_local BufferCache t_buffers;

class InBuffer {
 public:
  InBuffer() = default;
  InBuffer(const InBuffer&) = delete;
  InBuffer& operator=(const InBuffer&) = delete;
  ~InBuffer() { FreeStorage(); }

  std::string_view View() const { return {data_ + begin_, end_ - begin_}; }
  std::size_t Size() const { return end_ - begin_; }
  void Consume(std::size_t n) {
    begin_ += n;
    if (begin_ == end_) begin_ = end_ = 0;
  }
  // Room to read into, growing up to `limit` bytes held; empty when the buffer is full.
  asio::mutable_buffer Space(std::size_t limit) {
    if (data_ == nullptr) Allocate(kSmallBuffer);
    if (end_ == cap_ && begin_ > 0) {
      std::memmove(data_, data_ + begin_, end_ - begin_);
      end_ -= begin_;
      begin_ = 0;
    }
    if (end_ == cap_ && cap_ < limit) {
      const std::size_t bigger = std::min(std::max(cap_ * 2, kSmallBuffer), limit);
      char* p = new char[bigger];
      std::memcpy(p, data_ + begin_, end_ - begin_);
      FreeStorage();
      end_ -= begin_;
      begin_ = 0;
      data_ = p;
      cap_ = bigger;
    }
    return {data_ + end_, cap_ - end_};
  }
  void Commit(std::size_t n) { end_ += n; }
  // Gives the storage back when nothing is held; a big buffer is freed outright.
  void Release() {
    if (begin_ != end_) return;
    FreeStorage();
    data_ = nullptr;
    cap_ = begin_ = end_ = 0;
  }
  // Drops a grown buffer once its contents fit a small one again.
  void Shrink() {
    if (cap_ > kSmallBuffer && Size() <= kSmallBuffer) {
      char* p = TakeSmall();
      std::memcpy(p, data_ + begin_, Size());
      end_ = Size();
      begin_ = 0;
      FreeStorage();
      data_ = p;
      cap_ = kSmallBuffer;
    }
  }

 private:
  static char* TakeSmall() {
    if (!t_buffers.free.empty()) {
      char* p = t_buffers.free.back();
      t_buffers.free.pop_back();
      return p;
    }
    return new char[kSmallBuffer];
  }
  void Allocate(std::size_t n) {
    data_ = n == kSmallBuffer ? TakeSmall() : new char[n];
    cap_ = n;
  }
  void FreeStorage() {
    if (data_ == nullptr) return;
    if (cap_ == kSmallBuffer && t_buffers.free.size() < 1024) {
      t_buffers.free.push_back(data_);
    } else {
      delete[] data_;
    }
  }

  char* data_ = nullptr;
  std::size_t cap_ = 0, begin_ = 0, end_ = 0;
};

// Writes a reply straight to the socket from the handler's thread: the connection's
// coroutine is suspended meanwhile, so nothing else touches the socket. Waits for a slow
// reader only until the write deadline; after it the bytes are lost.
class SocketOutput final : public Output {
 public:
  SocketOutput(int fd, Clock::time_point deadline) : fd_(fd), deadline_(deadline) {}

  bool Send(const std::string_view* parts, std::size_t count) override {
    if (Clock::now() >= deadline_) return false;
    iovec iov[8];
    std::size_t n = 0;
    for (std::size_t i = 0; i < count && n < 8; ++i) {
      if (parts[i].empty()) continue;
      iov[n].iov_base = const_cast<char*>(parts[i].data());
      iov[n].iov_len = parts[i].size();
      ++n;
    }
    std::size_t first = 0;
    while (first < n) {
      msghdr msg{};
      msg.msg_iov = iov + first;
      msg.msg_iovlen = n - first;
      const ssize_t w = ::sendmsg(fd_, &msg, MSG_NOSIGNAL);
      if (w < 0) {
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline_ - Clock::now());
        if (left.count() <= 0) return false;
        pollfd p{fd_, POLLOUT, 0};
        const int r = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 1 << 30)));
        if (r < 0 && errno != EINTR) return false;
        if (r == 0) return false;
        continue;
      }
      std::size_t done = static_cast<std::size_t>(w);
      while (first < n && done >= iov[first].iov_len) {
        done -= iov[first].iov_len;
        ++first;
      }
      if (first < n) {
        iov[first].iov_base = static_cast<char*>(iov[first].iov_base) + done;
        iov[first].iov_len -= done;
      }
    }
    return true;
  }

 private:
  int fd_;
  Clock::time_point deadline_;
};

// Reusable reply buffers of one handler thread.
struct ReplyScratch {
  std::string head, body;
};
thread_local ReplyScratch t_scratch;

std::string PeerName(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "unknown peer";
  char host[INET6_ADDRSTRLEN] = "?";
  int port = 0;
  if (ss.ss_family == AF_INET) {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    ::inet_ntop(AF_INET, &a->sin_addr, host, sizeof host);
    port = ntohs(a->sin_port);
  } else if (ss.ss_family == AF_INET6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    ::inet_ntop(AF_INET6, &a->sin6_addr, host, sizeof host);
    port = ntohs(a->sin6_port);
  }
  return std::string(host) + ":" + std::to_string(port);
}

// Accept failures that pass: out of descriptors or buffers, or a peer gone before accept.
bool PassingAcceptError(const error_code& ec) {
  if (ec.category() != boost::system::system_category()) return false;
  switch (ec.value()) {
    case EMFILE: case ENFILE: case ENOBUFS: case ENOMEM: case ECONNABORTED: case ECONNRESET:
    case EPROTO: case EINTR: case EAGAIN: case EPERM: case ETIMEDOUT: case ENETDOWN:
    case ENETUNREACH: case EHOSTDOWN: case EHOSTUNREACH: case ENOPROTOOPT: case EOPNOTSUPP:
      return true;
    default:
      return false;
  }
}

enum class Outcome { kKeep, kClose, kAbort };

}  // namespace

struct Server::Impl {
  explicit Impl(ServerOptions o) : options(std::move(o)) {
    int n = options.io_threads;
    if (n <= 0) n = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    for (int i = 0; i < n; ++i) contexts.push_back(std::make_unique<asio::io_context>(1));
    pool = std::make_unique<HandlerPool>(std::max(1, options.handler_threads));
  }

  // One connection, bound to one I/O thread (its socket's executor). The coroutine runs on
  // that thread, except that after a handler it goes on, on the handler's thread, up to its
  // next wait for input; so at any time exactly one thread runs it, and the post to the
  // pool and the socket's completions order the accesses. The handler's thread owns the
  // socket while the handler runs.
  struct Conn : std::enable_shared_from_this<Conn> {
    Conn(tcp::socket s, Impl& i) : sock(std::move(s)), timer(sock.get_executor()), srv(i) {}

    tcp::socket sock;
    asio::steady_timer timer;  // touched only on the I/O thread (by the watchdog)
    Impl& srv;
    InBuffer in;
    Request req;
    // Room for the one pool job this connection can have at a time (see OnPool).
    alignas(std::max_align_t) unsigned char job_storage[128];

    // The watchdog: a timer on the I/O thread that wakes at the deadline and closes the
    // socket if the coroutine is still reading (or sending a refusal) by then. The
    // coroutine, on whichever thread, only moves these values.
    std::atomic<Clock::rep> deadline{0};
    std::atomic<bool> enforce{false};  // off while a handler owns the socket
    std::atomic<bool> done{false};

    void SetDeadline(Clock::duration d) {
      deadline.store((Clock::now() + d).time_since_epoch().count(), std::memory_order_relaxed);
      enforce.store(true, std::memory_order_release);
    }
    // I/O thread only.
    void StartWatchdog() {
      Rearm(Clock::now() + srv.options.read_timeout);
    }
    void Rearm(Clock::time_point at) {
      timer.expires_at(at);
      timer.async_wait([self = shared_from_this()](const error_code& ec) { self->OnTimer(ec); });
    }
    void OnTimer(const error_code& ec) {
      if (ec || done.load(std::memory_order_acquire)) return;
      const auto now = Clock::now();
      if (!enforce.load(std::memory_order_acquire)) {
        Rearm(now + srv.options.read_timeout);  // a handler runs: look again later
        return;
      }
      const Clock::time_point at{Clock::duration(deadline.load(std::memory_order_relaxed))};
      if (now >= at) {
        error_code ignored;
        sock.close(ignored);  // pending reads end with an error and the session ends
        return;
      }
      Rearm(at);
    }
  };

  // Ends a session: back on the I/O thread, stops the watchdog so the connection's memory
  // goes now rather than at its next wake-up.
  static asio::awaitable<void> End(Conn& c) {
    c.enforce = false;
    c.done = true;
    co_await asio::post(c.sock.get_executor(), asio::use_awaitable);
    c.timer.cancel();
    error_code ignored;
    c.sock.close(ignored);
  }

  // Reads more input: waits for readability first when asked (nothing is expected yet).
  // 0 bytes means the connection is done (closed, failed or past its deadline).
  static asio::awaitable<std::size_t> ReadMore(Conn& c, std::size_t limit, bool wait_first) {
    for (;;) {
      if (wait_first) {
        if (c.in.Size() == 0) c.in.Release();
        auto [ec] = co_await c.sock.async_wait(tcp::socket::wait_read, kTuple);
        if (ec) co_return 0;
      }
      asio::mutable_buffer space = c.in.Space(limit);
      if (space.size() == 0) co_return 0;
      error_code ec;
      const std::size_t n = c.sock.read_some(space, ec);
      if (ec == asio::error::would_block || ec == asio::error::try_again) {
        wait_first = true;
        continue;
      }
      if (ec || n == 0) co_return 0;
      c.in.Commit(n);
      co_return n;
    }
  }

  // Sends a refusal, then closes gracefully: stop sending, read and drop what the client
  // still sends for a moment, so the reply is not lost to a reset.
  static asio::awaitable<void> Refuse(Conn& c, int status, std::string_view reason) {
    const std::string reply = RefusalReply(status, reason);
    c.SetDeadline(c.srv.options.write_timeout);
    auto [ec, n] = co_await asio::async_write(c.sock, asio::buffer(reply), kTuple);
    (void)n;
    if (!ec) co_await Linger(c);
  }

  static asio::awaitable<void> Linger(Conn& c) {
    error_code ignored;
    c.sock.shutdown(tcp::socket::shutdown_send, ignored);
    // The watchdog may wake only at the deadline it already had, so this lasts at most the
    // read limit; a client normally closes at once.
    c.SetDeadline(std::min<Clock::duration>(c.srv.options.read_timeout, std::chrono::seconds(2)));
    std::size_t dropped = 0;
    while (dropped < (8u << 20)) {
      c.in.Consume(c.in.Size());
      asio::mutable_buffer space = c.in.Space(kSmallBuffer);
      auto [ec, n] = co_await c.sock.async_read_some(space, kTuple);
      if (ec) break;
      dropped += n;
    }
    c.sock.close(ignored);
  }

  // Reads a body of `length` bytes into req.body; false when the connection failed.
  static asio::awaitable<bool> ReadFixedBody(Conn& c, std::size_t length) {
    std::string& body = c.req.body;
    body.resize(length);
    std::size_t have = std::min(length, c.in.Size());
    std::memcpy(body.data(), c.in.View().data(), have);
    c.in.Consume(have);
    if (have < length) {
      auto [ec, n] = co_await asio::async_read(
          c.sock, asio::buffer(body.data() + have, length - have), kTuple);
      if (ec || n != length - have) co_return false;
    }
    co_return true;
  }

  // Decodes a chunked body into req.body: 0 when done, -1 when the connection failed, else
  // the status of a refusal.
  static asio::awaitable<int> ReadChunkedBody(Conn& c) {
    const std::size_t limit = c.srv.options.max_body_bytes;
    std::string& body = c.req.body;
    for (;;) {
      ChunkLine line = ParseChunkLine(c.in.View());
      if (line.state == ChunkLine::kBad) co_return 400;
      if (line.state == ChunkLine::kNeedMore) {
        if (co_await ReadMore(c, 2 * kSmallBuffer, false) == 0) co_return -1;
        continue;
      }
      c.in.Consume(line.consumed);
      if (line.size == 0) break;
      if (line.size > limit || body.size() + line.size > limit) co_return 413;
      std::size_t need = static_cast<std::size_t>(line.size);
      while (need > 0) {
        if (c.in.Size() == 0 && co_await ReadMore(c, 2 * kSmallBuffer, false) == 0) co_return -1;
        const std::size_t take = std::min(need, c.in.Size());
        body.append(c.in.View().substr(0, take));
        c.in.Consume(take);
        need -= take;
      }
      // The line break after the chunk's data.
      for (;;) {
        std::string_view v = c.in.View();
        if (v.size() >= 1 && v[0] == '\n') {
          c.in.Consume(1);
          break;
        }
        if (v.size() >= 2 && v[0] == '\r' && v[1] == '\n') {
          c.in.Consume(2);
          break;
        }
        if (v.size() >= 2 || (v.size() == 1 && v[0] != '\r')) co_return 400;
        if (co_await ReadMore(c, 2 * kSmallBuffer, false) == 0) co_return -1;
      }
    }
    std::size_t trailer = 0;
    for (;;) {
      TrailerLine t = ParseTrailerLine(c.in.View());
      if (t.state == TrailerLine::kBad) co_return 400;
      if (t.state == TrailerLine::kNeedMore) {
        if (c.in.Size() >= c.srv.options.max_header_bytes) co_return 431;
        if (co_await ReadMore(c, c.srv.options.max_header_bytes, false) == 0) co_return -1;
        continue;
      }
      trailer += t.consumed;
      if (trailer > c.srv.options.max_header_bytes) co_return 431;
      c.in.Consume(t.consumed);
      if (t.last) break;
    }
    co_return 0;
  }

  // Runs `f` on the handler pool, then resumes the coroutine right there: it goes back to
  // its I/O thread by itself when it next waits for the socket, which saves waking that
  // thread just to start the wait.
  template <class F>
  auto OnPool(Conn& c, F& f) {
    return asio::async_initiate<decltype(asio::use_awaitable), void()>(
        [this, &c, &f](auto handler) {
          using H = decltype(handler);
          struct Job final : HandlerPool::Job {
            Job(F& f, H&& h) : f(f), h(std::move(h)) {}
            void Run() override {
              F& work = f;
              H resume = std::move(h);
              this->~Job();  // the storage is free for the connection's next job
              work();
              std::move(resume)();  // may end the session and free what `work` refers to
            }
            void Drop() override {
              H dead = std::move(h);  // ending the coroutine may free this storage
              this->~Job();
            }
            F& f;
            H h;
          };
          static_assert(sizeof(Job) <= sizeof(c.job_storage));
          pool->Post(new (c.job_storage) Job(f, std::move(handler)));
        },
        asio::use_awaitable);
  }

  Outcome RunHandler(Conn& c, int fd, bool keep_alive, Clock::time_point write_deadline) {
    try {
      SocketOutput out(fd, write_deadline);
      ReplyWriter w(out, c.req, keep_alive, t_scratch.head, t_scratch.body);
      if (c.req.method == "OPTIONS" && c.req.target == "*") {
        // A question to the server as a whole, not to any resource: nothing to route.
        w.WriteHeader(200);
      } else if (options.handler) {
        options.handler(w, c.req);
      } else {
        ErrorReply(w, "404 page not found", 404);
      }
      const bool keep = w.Finish() && Clock::now() < write_deadline;
      if (t_scratch.head.capacity() > (64u << 10)) std::string().swap(t_scratch.head);
      if (t_scratch.body.capacity() > (64u << 10)) std::string().swap(t_scratch.body);
      return keep ? Outcome::kKeep : Outcome::kClose;
    } catch (const std::exception& e) {
      base::LogLine("http: panic serving " + PeerName(fd) + ": " + e.what());
    } catch (...) {
      base::LogLine("http: panic serving " + PeerName(fd) + ": unknown exception");
    }
    return Outcome::kAbort;
  }

  asio::awaitable<void> Session(std::shared_ptr<Conn> cp) {
    Conn& c = *cp;
    const ServerOptions& o = options;
    bool wait_first = false;
    for (;;) {
      // Reading a request: one deadline for line, header and body.
      c.SetDeadline(o.read_timeout);
      std::size_t scan = 0;
      HeadResult head;
      for (;;) {
        if (c.in.Size() > 0) {
          const std::size_t blank = scan == 0 ? LeadingEmptyLines(c.in.View()) : 0;
          c.in.Consume(blank);
        }
        if (c.in.Size() > 0) {
          head = ParseHead(c.in.View(), o.max_header_bytes, scan, c.req);
          if (head.state != HeadResult::kNeedMore) break;
        }
        const std::size_t n = co_await ReadMore(c, o.max_header_bytes + 1, wait_first || c.in.Size() == 0);
        if (n == 0) {
          co_await End(c);
          co_return;
        }
        wait_first = false;
      }
      if (head.state == HeadResult::kRefused) {
        co_await Refuse(c, head.refusal.status, head.refusal.reason);
        co_await End(c);
        co_return;
      }
      c.in.Consume(head.consumed);
      c.in.Shrink();
      const Clock::time_point write_deadline = Clock::now() + o.write_timeout;

      // The body, before the handler runs.
      const Framing& f = head.framing;
      if (f.length > o.max_body_bytes) {
        co_await Refuse(c, 413, "Request Entity Too Large");
        co_await End(c);
        co_return;
      }
      if (f.expect_continue && c.req.version >= 11 && (f.chunked || f.length > 0) &&
          c.in.Size() == 0) {
        static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
        auto [ec, n] = co_await asio::async_write(c.sock, asio::buffer(kContinue), kTuple);
        (void)n;
        if (ec) {
          co_await End(c);
          co_return;
        }
      }
      if (f.chunked) {
        const int r = co_await ReadChunkedBody(c);
        if (r != 0) {
          if (r > 0) co_await Refuse(c, r, r == 413 ? "Request Entity Too Large" : "malformed chunked body");
          co_await End(c);
          co_return;
        }
      } else if (f.length > 0) {
        if (!co_await ReadFixedBody(c, static_cast<std::size_t>(f.length))) {
          co_await End(c);
          co_return;
        }
      }

      // Handling: the handler's thread owns the socket until it is done.
      c.enforce.store(false, std::memory_order_release);
      const int fd = c.sock.native_handle();
      Outcome outcome = Outcome::kClose;
      auto job = [&] { outcome = RunHandler(c, fd, f.keep_alive, write_deadline); };
      co_await OnPool(c, job);
      c.req = Request();

      if (outcome == Outcome::kAbort) {
        error_code ignored;
        c.sock.close(ignored);
        co_await End(c);
        co_return;
      }
      if (outcome == Outcome::kClose) {
        error_code ignored;
        if (c.in.Size() > 0 || c.sock.available(ignored) > 0) {
          co_await Linger(c);
        } else {
          c.sock.shutdown(tcp::socket::shutdown_send, ignored);
          c.sock.close(ignored);
        }
        co_await End(c);
        co_return;
      }
      // Idle: the next request may already be buffered (pipelining); if not, wait for it
      // without holding a buffer.
      wait_first = c.in.Size() == 0;
    }
  }

  asio::awaitable<void> AcceptLoop() {
    std::size_t next = 0;
    std::chrono::milliseconds backoff{0};
    asio::steady_timer pause(acceptor->get_executor());
    for (;;) {
      asio::io_context& ctx = *contexts[next++ % contexts.size()];
      auto [ec, sock] = co_await acceptor->async_accept(ctx, kTuple);
      if (ec) {
        if (stopping.load()) co_return;
        if (PassingAcceptError(ec)) {
          backoff = backoff.count() == 0 ? std::chrono::milliseconds(5)
                                         : std::min(backoff * 2, std::chrono::milliseconds(1000));
          pause.expires_after(backoff);
          co_await pause.async_wait(kTuple);
          continue;
        }
        Fail(base::Error("accept tcp " + Address() + ": " + ec.message()));
        co_return;
      }
      backoff = std::chrono::milliseconds(0);
      error_code ignored;
      sock.set_option(tcp::no_delay(true), ignored);
      sock.non_blocking(true, ignored);
      auto conn = std::make_shared<Conn>(std::move(sock), *this);
      // The watchdog must start on the connection's own thread.
      asio::post(ctx, [conn] { conn->StartWatchdog(); });
      asio::co_spawn(ctx, Session(std::move(conn)), asio::detached);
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
  std::vector<std::unique_ptr<asio::io_context>> contexts;
  std::unique_ptr<HandlerPool> pool;
  std::unique_ptr<tcp::acceptor> acceptor;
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
  // Handlers still queued finish before the event loops (and the sockets) go away.
  impl_->pool->Join();
  impl_->acceptor.reset();
  impl_->contexts.clear();
}

base::Error Server::Listen() {
  Impl& s = *impl_;
  if (s.acceptor) return base::Error("listen tcp " + s.Address() + ": already listening");
  // Asio builds a loop's epoll and timer descriptors when its first socket or timer appears;
  // build them now, so a connection accepted while descriptors run out cannot fail there.
  try {
    for (auto& ctx : s.contexts) {
      tcp::socket warm_socket(*ctx);
      asio::steady_timer warm_timer(*ctx);
    }
  } catch (const std::exception& e) {
    return base::Error("listen tcp " + s.Address() + ": " + e.what());
  }
  error_code ec;
  const auto address = asio::ip::make_address(s.options.address, ec);
  if (ec) return base::Error("listen tcp " + s.Address() + ": invalid address");
  const tcp::endpoint endpoint(address, s.options.port);
  auto acceptor = std::make_unique<tcp::acceptor>(*s.contexts[0]);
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
  for (auto& ctx : s.contexts) guards.push_back(asio::make_work_guard(*ctx));
  asio::co_spawn(*s.contexts[0], s.AcceptLoop(), asio::detached);
  std::vector<std::thread> threads;
  for (auto& ctx : s.contexts) {
    threads.emplace_back([c = ctx.get()] {
      // A library failure inside one completion must not end the process; the loop goes on.
      for (;;) {
        try {
          c->run();
          return;
        } catch (const std::exception& e) {
          base::LogLine(std::string("http: ") + e.what());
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
  asio::post(*s.contexts[0], [&s] {
    error_code ignored;
    s.acceptor->close(ignored);
  });
  guards.clear();
  for (auto& ctx : s.contexts) ctx->stop();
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
