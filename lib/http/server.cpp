// The network side of the server: Asio event loops (one per I/O thread), and on them one
// stackful coroutine per busy connection. A connection and its socket belong to one loop
// for their whole life: its coroutine runs the handler there, and every wait inside it
// (client socket, database socket) suspends the coroutine through base::WaitFd, so no
// socket is ever touched from another thread. The only translation unit that includes Asio.
#include "lib/http/server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sched.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>
#include <new>
#include <thread>
#include <unordered_set>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/context/stack_context.hpp>

#include "lib/base/log.h"
#include "lib/base/wait.h"
#include "lib/http/parse.h"
#include "lib/http/reply.h"

#if defined(__SANITIZE_ADDRESS__)
#define WEB_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define WEB_ASAN 1
#endif
#endif
#ifdef WEB_ASAN
#include <sanitizer/asan_interface.h>
#endif

namespace http {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using boost::system::error_code;
using ForcedUnwind = boost::context::detail::forced_unwind;

// The first read of a request lands in a small buffer of the connection's own (the reactor's
// read: a readiness wait alone would cost an epoll_ctl on every request); most requests
// fit it whole, and then no heap buffer is ever taken. A request that does not fit moves to
// a heap buffer that grows as its bytes arrive and is freed whenever nothing is held.
constexpr std::size_t kFirstRead = 1024;
constexpr std::size_t kSmallBuffer = 4096;
// Free room behind a pinned head for the body's framing: a chunk size line (at most 4 KiB)
// or a trailer line fits it.
constexpr std::size_t kPinnedRoom = 8192;
// Unread body bytes the server reads and drops after a handler to keep the connection.
constexpr std::size_t kDrainBound = 256u << 10;

class InBuffer {
 public:
  explicit InBuffer(char* landing) : landing_(landing), data_(landing), cap_(kFirstRead) {}
  InBuffer(const InBuffer&) = delete;
  InBuffer& operator=(const InBuffer&) = delete;
  ~InBuffer() { FreeHeap(); }

  std::string_view View() const { return {data_ + begin_, end_ - begin_}; }
  std::size_t Size() const { return end_ - begin_; }
  void Consume(std::size_t n) {
    begin_ += n;
    if (begin_ == end_) begin_ = end_ = pin_;
  }
  // Room to read into, growing (doubling) until `limit` unconsumed bytes are held; empty
  // when full. Growing moves the bytes (pinned ones too: see Pin).
  std::pair<char*, std::size_t> Space(std::size_t limit) {
    if (end_ == cap_ && begin_ > pin_) {
      std::memmove(data_ + pin_, data_ + begin_, end_ - begin_);
      end_ -= begin_ - pin_;
      begin_ = pin_;
    }
    if (!pinned_ && end_ == cap_ && Size() < limit) {
      Resize(std::max(std::min(cap_ * 2, limit), kSmallBuffer));
    }
    return {data_ + end_, cap_ - end_};
  }
  // The landing buffer, for a read while nothing is held.
  std::pair<char*, std::size_t> Landing() { return {landing_, kFirstRead}; }
  void Commit(std::size_t n) { end_ += n; }

  // Consumes `n` bytes (a request's head, which its header borrows) and keeps them in
  // place until Unpin, with at least `room` bytes free behind them: the buffer grows now if
  // it must (so views into it are taken after this call), and never while pinned.
  void ConsumeAndPin(std::size_t n, std::size_t room) {
    begin_ += n;
    pin_ = begin_;
    if (cap_ - pin_ < room) Resize(pin_ + std::max(room, Size()));
    pinned_ = true;
  }
  void Unpin() {
    pinned_ = false;
    pin_ = 0;
    if (begin_ == end_) begin_ = end_ = 0;
  }
  const char* Base() const { return data_; }

  // Gives heap storage back when nothing is held; the landing buffer serves the next read.
  void Release() {
    if (begin_ != end_ || pinned_) return;
    FreeHeap();
    begin_ = end_ = 0;
  }
  // Drops a grown buffer once its contents fit a small one again.
  void Shrink() {
    if (!pinned_ && cap_ > kSmallBuffer && Size() <= kSmallBuffer) Resize(kSmallBuffer);
  }
  // True when the bytes are in the landing buffer (nothing was taken from the heap).
  bool Landed() const { return data_ == landing_; }

 private:
  void Resize(std::size_t n) {
    // Keeps [0, pin_) (nothing unless pinning) and the unconsumed bytes; the gap between
    // them is dropped.
    char* p = new char[n];
    std::memcpy(p, data_, pin_);
    std::memcpy(p + pin_, data_ + begin_, end_ - begin_);
    FreeHeap();
    end_ = pin_ + (end_ - begin_);
    begin_ = pin_;
    data_ = p;
    cap_ = n;
  }
  void FreeHeap() {
    if (data_ != landing_) delete[] data_;
    data_ = landing_;
    cap_ = kFirstRead;
  }

  char* landing_;
  char* data_;
  std::size_t cap_, begin_ = 0, end_ = 0, pin_ = 0;
  bool pinned_ = false;
};

// Sends every part, waiting (suspending the coroutine) while the client's window is full,
// until the deadline; false when the bytes are lost.
bool SendAll(int fd, const std::string_view* parts, std::size_t count, Clock::time_point deadline) {
  if (Clock::now() >= deadline) return false;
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
    const ssize_t w = ::sendmsg(fd, &msg, MSG_NOSIGNAL);
    if (w < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
      if (base::WaitFd(fd, base::WaitFor::kWrite, deadline) != base::WaitResult::kReady)
        return false;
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

// A reply's bytes to the client, until the write deadline; none once `cut` is set (the
// request's body was lost: such a request gets no reply, as one whose head was lost).
class SocketOutput final : public Output {
 public:
  // `may_keep(ctx)` tells, when the head is built, whether the connection can stay open.
  SocketOutput(int fd, Clock::time_point deadline, const bool& cut,
               bool (*may_keep)(const void*), const void* ctx)
      : fd_(fd), deadline_(deadline), cut_(cut), may_keep_(may_keep), ctx_(ctx) {}
  bool Send(const std::string_view* parts, std::size_t count) override {
    return !cut_ && SendAll(fd_, parts, count, deadline_);
  }
  bool MayKeepAlive() const override { return may_keep_(ctx_); }

 private:
  int fd_;
  Clock::time_point deadline_;
  const bool& cut_;
  bool (*may_keep_)(const void*);
  const void* ctx_;
};

// Coroutine stacks of one loop: mapped with a guard page below, so an overflow faults
// instead of writing over the heap. A few freed stacks are kept for the next coroutine
// (their pages stay mapped, that is the point: no mmap and no page faults per request);
// beyond that they are unmapped at once, so a burst leaves at most kKeptStacks behind.
class StackPool {
 public:
  static constexpr std::size_t kKeptStacks = 2;
  explicit StackPool(std::size_t size) : size_(size) {}
  ~StackPool() {
    for (void* p : free_) ::munmap(p, size_ + Page());
  }
  StackPool(const StackPool&) = delete;
  StackPool& operator=(const StackPool&) = delete;

  boost::context::stack_context Take() {
    void* base = nullptr;
    if (!free_.empty()) {
      base = free_.back();
      free_.pop_back();
    } else {
      base = ::mmap(nullptr, size_ + Page(), PROT_READ | PROT_WRITE,
                    MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
      if (base == MAP_FAILED) throw std::bad_alloc();
      if (::mprotect(base, Page(), PROT_NONE) != 0) {
        ::munmap(base, size_ + Page());
        throw std::bad_alloc();
      }
    }
    boost::context::stack_context sc;
    sc.size = size_;
    sc.sp = static_cast<char*>(base) + Page() + size_;  // stacks grow down
    return sc;
  }
  void Give(boost::context::stack_context& sc) {
    void* base = static_cast<char*>(sc.sp) - size_ - Page();
#ifdef WEB_ASAN
    __asan_unpoison_memory_region(static_cast<char*>(base) + Page(), size_);
#endif
    if (free_.size() < kKeptStacks) {
      free_.push_back(base);
    } else {
      ::munmap(base, size_ + Page());
    }
  }

 private:
  static std::size_t Page() {
    static const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    return page;
  }
  std::size_t size_;
  std::vector<void*> free_;
};

// AddressSanitizer does not know the coroutine stacks (Debian's Boost.Context switches
// them without telling it), so an exception thrown on one leaves the shadow of the frames
// it unwound poisoned, and later frames there report false overflows. Clearing the shadow
// of the dead part of the stack after a handler, and of a whole stack when it is reused,
// keeps the AddressSanitizer tree truthful. Nothing in other builds.
#ifdef WEB_ASAN
[[gnu::noinline]] void ClearDeadStackShadow(const char* low) {
  volatile char here = 0;
  const char* sp = const_cast<const char*>(&here) - 64;
  if (sp > low) __asan_unpoison_memory_region(low, static_cast<std::size_t>(sp - low));
}
// AddressSanitizer warns, once per process, that it cannot clear a foreign stack when the
// first exception is thrown on one; have that warning at the first coroutine, not in the
// middle of whatever a failing handler logs.
void WarnAboutForeignStacksEarly() {
  static std::once_flag once;
  std::call_once(once, [] { __asan_handle_no_return(); });
}
#else
inline void ClearDeadStackShadow(const char*) {}
inline void WarnAboutForeignStacksEarly() {}
#endif

// The stack allocator handed to asio::spawn: a view of its loop's pool.
struct PooledStack {
  StackPool* pool;
  boost::context::stack_context allocate() { return pool->Take(); }
  void deallocate(boost::context::stack_context& sc) { pool->Give(sc); }
};

// "host:port" of the peer into `buf`, without touching the heap (it runs on error paths).
std::string_view PeerName(int fd, char (&buf)[64]) noexcept {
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
  const int n = std::snprintf(buf, sizeof buf, "%s:%d", host, port);
  return {buf, n > 0 ? std::min(static_cast<std::size_t>(n), sizeof buf - 1) : 0};
}

// Connections dropped because no stack could be mapped (or another allocation failed while
// one was set up): counted, and told at most once a second, so running out of memory maps
// does not turn into a storm of log lines.
void NoteDroppedConnection(std::string_view why) noexcept {
  static std::atomic<std::int64_t> last_second{0};
  static std::atomic<std::uint64_t> dropped{0};
  const std::uint64_t count = dropped.fetch_add(1) + 1;
  const std::int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                               std::chrono::steady_clock::now().time_since_epoch())
                               .count();
  std::int64_t last = last_second.load();
  if (now == last || !last_second.compare_exchange_strong(last, now)) return;
  char num[24];
  const auto [end, ec] = std::to_chars(num, num + sizeof num, count);
  (void)ec;  // 24 digits hold any count
  base::LogLine({"http: connection dropped: ", why, " (", std::string_view(num, end - num),
                 " so far)"});
}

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

enum class Outcome { kKeep, kClose, kAbort };

}  // namespace

struct Server::Impl {
  struct Conn;
  // One event loop and what only its thread touches.
  struct Loop {
    explicit Loop(std::size_t stack) : ctx(1), stacks(stack) { scratch.reserve(kKeptScratch); }
    asio::io_context ctx;
    StackPool stacks;
    std::unordered_set<Conn*> conns;  // open connections, for the shutdown
    bool closing = false;
    // Reply buffers of the handlers that ran here, kept for the next ones (a handler in a
    // wait keeps its own meanwhile), so a reply in the steady state allocates nothing.
    std::vector<std::unique_ptr<ReplyScratch>> scratch;
    static constexpr std::size_t kKeptScratch = 16;
    std::unique_ptr<ReplyScratch> TakeScratch() {
      if (scratch.empty()) return std::make_unique<ReplyScratch>();
      std::unique_ptr<ReplyScratch> s = std::move(scratch.back());
      scratch.pop_back();
      return s;
    }
    void GiveScratch(std::unique_ptr<ReplyScratch> s) noexcept {
      // One grown past the usual reply is dropped, not kept.
      if (scratch.size() >= kKeptScratch || s->head.capacity() > (16u << 10) ||
          s->body.capacity() > 2 * kReplyBuffer) {
        return;
      }
      scratch.push_back(std::move(s));  // the capacity is reserved: no throw
    }
  };

  explicit Impl(ServerOptions o) : options(std::move(o)) {
    int n = options.io_threads;
    if (n <= 0) n = DefaultLoops();
    for (int i = 0; i < n; ++i) loops.push_back(std::make_unique<Loop>(kCoroutineStackBytes));
  }

  // One connection, on one loop. While it waits for the first byte of a request it has no
  // coroutine (no stack, no buffer but `first`): a plain read callback starts one when bytes
  // come.
  // The coroutine then reads the request, runs the handler, writes the reply, and ends
  // when the connection is idle again. It is also the connection's base::Waiter.
  struct Conn final : std::enable_shared_from_this<Conn>, base::Waiter {
    Conn(tcp::socket s, Impl& i, Loop& l)
        : sock(std::move(s)), timer(sock.get_executor()), srv(i), loop(l) {}
    ~Conn() {
      if (kept_fd >= 0) kept->release();  // never closed by us
      loop.conns.erase(this);
    }

    tcp::socket sock;
    asio::steady_timer timer;
    Impl& srv;
    Loop& loop;
    std::array<char, kFirstRead> first;  // what the reactor reads while the connection idles
    InBuffer in{first.data()};
    Request req;
    bool body_lost = false;                // the request's body could not be read whole
    Clock::time_point read_deadline{};     // for the request being read (or awaited)
    asio::yield_context* yield = nullptr;  // while the coroutine runs
    const char* stack_low = nullptr;       // a bound inside the coroutine's stack

    // The wait in progress, enforced by one lazily re-armed timer: it is armed only when
    // nothing earlier is pending, so a busy kept-alive connection touches it rarely.
    bool waiting = false, timed_out = false;
    Clock::time_point wait_deadline = base::kNoDeadline;
    asio::posix::stream_descriptor* other = nullptr;  // the wait is on another descriptor
    // A handler's descriptor that its owner declared long-lived (base::KeepFd: a database
    // connection's socket), registered with the loop at its first wait and kept so until
    // the owner says it closes (base::ForgetFd) or the request ends: a page's many waits
    // then cost no epoll_ctl each. Other descriptors are registered for one wait.
    std::unique_ptr<asio::posix::stream_descriptor> kept;
    int kept_fd = -1;      // registered in `kept`
    int keep_fd = -1;      // declared, registered at its first wait
    bool timer_armed = false;
    Clock::time_point timer_at{};
    unsigned timer_gen = 0;

    int fd() { return sock.native_handle(); }

    // False when the deadline cannot be enforced (no memory for the timer): no wait then.
    [[nodiscard]] bool BeginWait(Clock::time_point deadline) {
      waiting = true;
      timed_out = false;
      wait_deadline = deadline;
      if (deadline != base::kNoDeadline && (!timer_armed || timer_at > deadline)) Arm(deadline);
      return !timed_out;
    }
    void EndWait() {
      waiting = false;
      wait_deadline = base::kNoDeadline;
    }
    void Arm(Clock::time_point at) {
      timer_armed = true;
      timer_at = at;
      const unsigned gen = ++timer_gen;
      try {
        timer.expires_at(at);
        timer.async_wait(
            [self = shared_from_this(), gen](const error_code&) { self->OnTimer(gen); });
      } catch (const std::exception&) {
        // No memory for the timer's handler: the deadline could not be kept, so the wait
        // ends now as if it had passed; the connection is closed by its owner.
        timer_armed = false;
        timed_out = true;
        error_code ignored;
        if (other != nullptr) {
          other->cancel(ignored);
        } else {
          sock.cancel(ignored);
        }
      }
    }
    void OnTimer(unsigned gen) {
      if (gen != timer_gen) return;  // superseded by an earlier deadline, or stopped
      timer_armed = false;
      if (!waiting || wait_deadline == base::kNoDeadline) return;
      if (Clock::now() < wait_deadline) {
        Arm(wait_deadline);
        return;
      }
      timed_out = true;
      error_code ignored;
      if (other != nullptr) {
        other->cancel(ignored);
      } else {
        sock.cancel(ignored);
      }
    }
    // The server is shutting down: the wait in progress fails, and so does every later one,
    // so the coroutine runs to its end (a handler sees its database calls fail).
    void Abort() {
      error_code ignored;
      if (other != nullptr) other->cancel(ignored);
      sock.cancel(ignored);
      ++timer_gen;
      timer.cancel();
    }
    void Close() {
      ++timer_gen;
      error_code ignored;
      timer.cancel();
      sock.close(ignored);
    }

    // The handler's descriptor is about to close (or the request ended): off the loop.
    void Keep(int wfd) noexcept override {
      // A declaration is of a freshly opened descriptor, even under a number still kept
      // (its owner closed the old one without a word): register it anew.
      Forget(kept_fd);
      keep_fd = wfd;
    }
    void Forget(int wfd) noexcept override {
      if (wfd < 0) return;
      if (wfd == keep_fd) keep_fd = -1;
      if (wfd != kept_fd) return;
      kept->release();  // deregisters; the descriptor stays open, it is the handler's
      kept_fd = -1;
    }

    // Suspends the coroutine until `fd` is ready or the deadline passes. Other coroutines
    // of this loop run meanwhile, so the thread's current waiter is cleared while away.
    base::WaitResult Wait(int wfd, base::WaitFor what, Clock::time_point deadline) override {
      if (loop.closing) {
        errno = ECANCELED;
        return base::WaitResult::kFailed;
      }
      if (deadline != base::kNoDeadline && Clock::now() >= deadline)
        return base::WaitResult::kTimeout;
      const auto type =
          what == base::WaitFor::kRead ? tcp::socket::wait_read : tcp::socket::wait_write;
      error_code ec;
      struct Away {
        Conn& c;
        explicit Away(Conn& conn) : c(conn) { base::SetCurrentWaiter(nullptr); }
        ~Away() {
          c.EndWait();
          c.other = nullptr;
          base::SetCurrentWaiter(&c);
        }
      };
      if (wfd == fd()) {
        Away away(*this);
        if (!BeginWait(deadline)) return base::WaitResult::kTimeout;
        sock.async_wait(type, (*yield)[ec]);
      } else {
        // A descriptor of the handler's (the database socket), released, never closed,
        // by us: kept registered when declared long-lived, else for this wait only.
        const auto dtype = type == tcp::socket::wait_read
                               ? asio::posix::descriptor_base::wait_read
                               : asio::posix::descriptor_base::wait_write;
        if (wfd == kept_fd || wfd == keep_fd) {
          if (wfd != kept_fd) {
            if (!kept) kept = std::make_unique<asio::posix::stream_descriptor>(sock.get_executor());
            kept->assign(wfd, ec);
            if (ec) {
              errno = ec.value();
              return base::WaitResult::kFailed;
            }
            kept_fd = wfd;
          }
          Away away(*this);
          other = kept.get();
          if (!BeginWait(deadline)) return base::WaitResult::kTimeout;
          kept->async_wait(dtype, (*yield)[ec]);
        } else {
          asio::posix::stream_descriptor d(sock.get_executor());
          d.assign(wfd, ec);
          if (ec) {
            errno = ec.value();
            return base::WaitResult::kFailed;
          }
          struct Release {
            asio::posix::stream_descriptor& d;
            ~Release() { d.release(); }
          } release{d};
          Away away(*this);
          other = &d;
          if (!BeginWait(deadline)) return base::WaitResult::kTimeout;
          d.async_wait(dtype, (*yield)[ec]);
        }
      }
      if (timed_out) return base::WaitResult::kTimeout;
      if (ec) {
        errno = ec.category() == boost::system::system_category() ? ec.value() : EIO;
        return base::WaitResult::kFailed;
      }
      return base::WaitResult::kReady;
    }
  };

  // Waits, without a coroutine, for the first byte of the next request. The reactor's own
  // read: on a kept-alive connection Asio 1.81 tries it at once and finds nothing (one
  // recv), but a readiness wait instead (async_wait) re-arms the descriptor with an
  // epoll_ctl every time, which costs the same call and takes the epoll lock besides.
  void AwaitRequest(const std::shared_ptr<Conn>& c) {
    if (c->loop.closing) {
      c->Close();
      return;
    }
    c->in.Release();
    try {
      if (!c->BeginWait(c->read_deadline)) {
        c->Close();
        return;
      }
      c->sock.async_read_some(asio::buffer(c->in.Landing().first, c->in.Landing().second),
                              [this, c](const error_code& ec, std::size_t n) {
                                c->EndWait();
                                if (ec || c->timed_out || n == 0) {
                                  c->Close();
                                  return;
                                }
                                Landed(c, n);
                              });
    } catch (const std::exception& e) {
      NoteDroppedConnection(e.what());
      c->Close();
    }
  }

  void Landed(const std::shared_ptr<Conn>& c, std::size_t n) {
    c->in.Commit(n);  // the buffer was empty and released: the bytes are its landing buffer's
    Start(c);
  }

  void Start(const std::shared_ptr<Conn>& c) {
    try {
      asio::spawn(
          c->sock.get_executor(), std::allocator_arg, PooledStack{&c->loop.stacks},
          [this, c](asio::yield_context yield) { Session(c, yield); },
          [](std::exception_ptr e) noexcept {
            // Session catches what its connection throws; this is a last guard.
            if (!e) return;
            try {
              std::rethrow_exception(e);
            } catch (const std::exception& x) {
              base::LogLine({"http: ", x.what()});
            } catch (...) {
              base::LogLine("http: unknown exception in a connection");
            }
          });
    } catch (const std::exception& e) {
      // No stack could be mapped (or no memory for the coroutine): this connection only.
      NoteDroppedConnection(e.what());
      c->Close();
    }
  }

  // Reads more input into the buffer until the read deadline; false when the connection
  // is done (closed, failed, full or past its deadline).
  static bool ReadMore(Conn& c, std::size_t limit) {
    for (;;) {
      auto [p, room] = c.in.Space(limit);
      if (room == 0) return false;
      const ssize_t n = ::recv(c.fd(), p, room, 0);
      if (n > 0) {
        c.in.Commit(static_cast<std::size_t>(n));
        return true;
      }
      if (n == 0) return false;
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
      if (base::WaitFd(c.fd(), base::WaitFor::kRead, c.read_deadline) != base::WaitResult::kReady)
        return false;
    }
  }

  // Sends a refusal, then closes gracefully.
  static void Refuse(Conn& c, int status, std::string_view reason) {
    c.in.Unpin();  // nothing of the request is needed any more
    const std::string reply = RefusalReply(status, reason);
    const std::string_view part = reply;
    if (SendAll(c.fd(), &part, 1, Clock::now() + c.srv.options.write_timeout)) Linger(c);
  }

  // Stops sending, reads and drops what the client still sends for a moment, so the reply
  // is not lost to a reset; then closes.
  static void Linger(Conn& c) {
    ::shutdown(c.fd(), SHUT_WR);
    c.read_deadline = Clock::now() + std::min<Clock::duration>(c.srv.options.read_timeout,
                                                               std::chrono::seconds(2));
    std::size_t dropped = 0;
    while (dropped < (8u << 20)) {
      c.in.Consume(c.in.Size());
      if (!ReadMore(c, kSmallBuffer)) break;
      dropped += c.in.Size();
    }
  }

  // The body of the request being served, as the handler's Body reads it: from the bytes
  // already buffered behind the head, then straight from the socket into the handler's
  // buffer (chunk framing goes through the input buffer). Nothing is held for the handler.
  class BodyReader final : public BodySource {
   public:
    BodyReader(Conn& c, const Framing& f) : c_(c) {
      if (f.chunked) {
        state_ = kLine;
      } else if (f.length > 0) {
        state_ = kFixed;
        left_ = f.length;
      }
    }
    BodyReader(const BodyReader&) = delete;
    BodyReader& operator=(const BodyReader&) = delete;

    std::pair<std::size_t, base::Error> Read(char* p, std::size_t n) override {
      for (;;) {
        switch (state_) {
          case kDone:
            return {0, {}};
          case kFailed:
            return {0, Failure()};
          case kFixed:
          case kData: {
            if (left_ == 0) {
              state_ = state_ == kFixed ? kDone : kDataEnd;
              continue;
            }
            const std::size_t got = Take(p, static_cast<std::size_t>(std::min<std::uint64_t>(n, left_)));
            if (got == 0) return {0, Failure()};
            left_ -= got;
            return {got, {}};
          }
          case kLine: {
            const int r = NextChunk();
            if (r < 0) return {0, Failure()};
            continue;
          }
          case kDataEnd: {
            // The line break after a chunk's data.
            const std::string_view v = c_.in.View();
            if (!v.empty() && v[0] == '\n') {
              c_.in.Consume(1);
              state_ = kLine;
            } else if (v.size() >= 2 && v[0] == '\r' && v[1] == '\n') {
              c_.in.Consume(2);
              state_ = kLine;
            } else if (v.size() >= 2 || (v.size() == 1 && v[0] != '\r')) {
              Fail(kMalformed);
            } else if (!ReadMore(c_, kSmallBuffer)) {
              Fail(kLost);
            }
            continue;
          }
          case kTrailer: {
            const TrailerLine t = ParseTrailerLine(c_.in.View());
            if (t.state == TrailerLine::kBad) {
              Fail(kMalformed);
            } else if (t.state == TrailerLine::kNeedMore) {
              if (!ReadMore(c_, kSmallBuffer)) Fail(c_.in.Size() >= kPinnedRoom ? kMalformed : kLost);
            } else {
              trailer_ += t.consumed;
              c_.in.Consume(t.consumed);
              if (trailer_ > c_.srv.options.max_header_bytes) Fail(kMalformed);
              if (t.last && state_ != kFailed) state_ = kDone;
            }
            continue;
          }
        }
      }
    }

    // Before the handler runs: the first chunk's size line, so a malformed or oversized
    // chunked body is refused outright (0), with the status to refuse it with, or -1 when
    // the connection failed.
    int Prime() {
      if (state_ != kLine) return 0;
      if (NextChunk() >= 0) return 0;
      if (why_ == kMalformed) return 400;
      if (why_ == kTooLarge) return 413;
      return -1;
    }

    // After the handler: reads and drops what it left unread, up to `bound` bytes. True
    // when the body ended well within it, so the connection can carry another request.
    bool Drain(std::size_t bound) {
      char sink[8192];
      std::size_t dropped = 0;
      while (state_ != kDone) {
        if (state_ == kFailed || dropped > bound) return false;
        auto [n, err] = Read(sink, sizeof sink);
        if (err) return false;
        dropped += n;
      }
      return true;
    }

    // Whether what is left could be dropped within `bound` as far as known now (a fixed
    // body's rest is known; a chunked one's is not, and is tried).
    bool Droppable(std::size_t bound) const {
      if (state_ == kFailed) return false;
      return state_ != kFixed || left_ <= bound;
    }

   private:
    enum State { kDone, kFailed, kFixed, kLine, kData, kDataEnd, kTrailer };
    enum Why { kLost, kMalformed, kTooLarge };

    void Fail(Why why) {
      state_ = kFailed;
      why_ = why;
      if (why == kLost) c_.body_lost = true;
    }
    base::Error Failure() const {
      switch (why_) {
        case kMalformed:
          return base::ProtocolError("http: malformed chunked request body");
        case kTooLarge:
          return base::ProtocolError("http: request body too large");
        case kLost:
          break;
      }
      return base::ConnectionError("http: the connection failed before the request body ended");
    }

    // Parses the next chunk size line: 0 when a state follows, -1 when failed.
    int NextChunk() {
      for (;;) {
        const ChunkLine line = ParseChunkLine(c_.in.View());
        if (line.state == ChunkLine::kBad) {
          Fail(kMalformed);
          return -1;
        }
        if (line.state == ChunkLine::kNeedMore) {
          if (!ReadMore(c_, kSmallBuffer)) {
            Fail(kLost);
            return -1;
          }
          continue;
        }
        c_.in.Consume(line.consumed);
        if (line.size == 0) {
          state_ = kTrailer;
          return 0;
        }
        const std::uint64_t limit = c_.srv.options.max_body_bytes;
        if (line.size > limit || total_ + line.size > limit) {
          Fail(kTooLarge);
          return -1;
        }
        total_ += line.size;
        left_ = line.size;
        state_ = kData;
        return 0;
      }
    }

    // Body bytes into p: those buffered first, else one read of the socket; 0 when lost
    // (the state is then kFailed).
    std::size_t Take(char* p, std::size_t n) {
      if (c_.in.Size() > 0) {
        const std::size_t take = std::min(n, c_.in.Size());
        std::memcpy(p, c_.in.View().data(), take);
        c_.in.Consume(take);
        return take;
      }
      for (;;) {
        const ssize_t got = ::recv(c_.fd(), p, n, 0);
        if (got > 0) return static_cast<std::size_t>(got);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) &&
            base::WaitFd(c_.fd(), base::WaitFor::kRead, c_.read_deadline) ==
                base::WaitResult::kReady) {
          continue;
        }
        Fail(kLost);
        return 0;
      }
    }

    Conn& c_;
    State state_ = kDone;
    Why why_ = kLost;
    std::uint64_t left_ = 0;   // of the fixed body, or of the current chunk
    std::uint64_t total_ = 0;  // chunk data so far
    std::size_t trailer_ = 0;
  };

  Outcome RunHandler(Conn& c, const BodyReader& reader, bool keep_alive,
                     Clock::time_point write_deadline) {
    struct Clear {
      const char* low;
      ~Clear() { ClearDeadStackShadow(low); }
    } clear{c.stack_low};
    const int fd = c.fd();
    try {
      SocketOutput out(
          fd, write_deadline, c.body_lost,
          [](const void* r) { return static_cast<const BodyReader*>(r)->Droppable(kDrainBound); },
          &reader);
      struct Lease {
        Loop& loop;
        std::unique_ptr<ReplyScratch> s;
        ~Lease() { loop.GiveScratch(std::move(s)); }
      } lease{c.loop, c.loop.TakeScratch()};
      ReplyWriter w(out, c.req, keep_alive, *lease.s);
      if (c.req.method == "OPTIONS" && c.req.target == "*") {
        // A question to the server as a whole, not to any resource: nothing to route.
        w.WriteHeader(200);
      } else if (options.handler) {
        options.handler(w, c.req);
      } else {
        ErrorReply(w, "404 page not found", 404);
      }
      const bool keep = w.Finish() && Clock::now() < write_deadline;
      return keep ? Outcome::kKeep : Outcome::kClose;
    } catch (const ForcedUnwind&) {
      throw;  // the loop is being destroyed with this coroutine suspended: unwind it
    } catch (const std::exception& e) {
      ClearDeadStackShadow(c.stack_low);
      char peer[64];
      base::LogLine({"http: panic serving ", PeerName(fd, peer), ": ", e.what()});
    } catch (...) {
      ClearDeadStackShadow(c.stack_low);
      char peer[64];
      base::LogLine({"http: panic serving ", PeerName(fd, peer), ": unknown exception"});
    }
    return Outcome::kAbort;
  }

  void Session(const std::shared_ptr<Conn>& cp, asio::yield_context& yield) {
    Conn& c = *cp;
    c.yield = &yield;
    {
      // Session runs a few frames below the top of its stack.
      // Computed on the address as a number: the stack is not an object the compiler knows.
      volatile char top = 0;
      const std::uintptr_t top_addr = reinterpret_cast<std::uintptr_t>(&top);
      c.stack_low = reinterpret_cast<const char*>(top_addr - kCoroutineStackBytes + (64u << 10));
    }
    WarnAboutForeignStacksEarly();
    base::SetCurrentWaiter(&c);
    struct Leave {
      Conn& c;
      ~Leave() {
        base::SetCurrentWaiter(nullptr);
        c.yield = nullptr;
      }
    } leave{c};
    bool kept = false;
    try {
      kept = ServeRequests(c);
    } catch (const ForcedUnwind&) {
      throw;  // the loop is being destroyed with this coroutine suspended: unwind it
    } catch (const std::exception& e) {
      // Out of memory (or a library's failure) while reading a request: only this
      // connection is lost.
      ClearDeadStackShadow(c.stack_low);
      NoteDroppedConnection(e.what());
    }
    if (kept) {
      AwaitRequest(cp);
    } else {
      c.Close();
    }
  }

  // Serves requests while their bytes are at hand; true when the connection is kept and
  // idle, false when it is to be closed.
  bool ServeRequests(Conn& c) {
    const ServerOptions& o = options;
    for (;;) {
      // Reading a request: one deadline for line, header and body.
      std::size_t scan = 0;
      HeadResult head;
      for (;;) {
        if (c.in.Size() > 0 && scan == 0) c.in.Consume(LeadingEmptyLines(c.in.View()));
        if (c.in.Size() > 0) {
          head = ParseHead(c.in.View(), o.max_header_bytes, scan, c.req);
          if (head.state != HeadResult::kNeedMore) break;
        }
        if (!ReadMore(c, o.max_header_bytes + 1)) return false;
      }
      if (head.state == HeadResult::kRefused) {
        Refuse(c, head.refusal.status, head.refusal.reason);
        return false;
      }
      // The header borrows its lines from the buffer: they stay in place while the
      // handler runs, with room behind them for reading the body's framing.
      const Framing& f = head.framing;
      const bool has_body = f.chunked || f.length > 0;
      const std::string_view lines = c.req.header.Borrowed();
      const std::size_t lines_at = static_cast<std::size_t>(lines.data() - c.in.Base());
      c.in.ConsumeAndPin(head.consumed, has_body ? kPinnedRoom : 0);
      if (!lines.empty()) c.req.header.Borrow({c.in.Base() + lines_at, lines.size()});
      struct Unpin {
        InBuffer& in;
        ~Unpin() { in.Unpin(); }
      } unpin{c.in};
      const Clock::time_point write_deadline = Clock::now() + o.write_timeout;

      if (f.length > o.max_body_bytes) {
        Refuse(c, 413, "Request Entity Too Large");
        return false;
      }
      if (f.expect_continue && c.req.version >= 11 && has_body && c.in.Size() == 0) {
        static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
        if (!SendAll(c.fd(), &kContinue, 1, write_deadline)) return false;
      }
      c.body_lost = false;
      BodyReader reader(c, f);
      if (const int r = reader.Prime(); r != 0) {
        if (r > 0) Refuse(c, r, r == 413 ? "Request Entity Too Large" : "malformed chunked body");
        return false;
      }
      c.req.body = Body(&reader);

      Outcome outcome = RunHandler(c, reader, f.keep_alive, write_deadline);
      // Whatever the handler left registered ends with its request.
      c.Forget(c.kept_fd);
      c.keep_fd = -1;
      // What the handler left of the body is read and dropped, within a bound: past it the
      // connection closes rather than read a large body nobody wants.
      if (outcome == Outcome::kKeep && !reader.Drain(kDrainBound)) outcome = Outcome::kClose;
      c.req = Request();
      c.in.Unpin();
      c.in.Shrink();
      if (outcome == Outcome::kAbort) return false;
      if (outcome == Outcome::kClose) {
        int pending = 0;
        if (c.in.Size() > 0 || (::ioctl(c.fd(), FIONREAD, &pending) == 0 && pending > 0)) {
          Linger(c);
        } else {
          ::shutdown(c.fd(), SHUT_WR);
        }
        return false;
      }
      // Kept: the idle time and the next request share one read deadline. A pipelined
      // request already buffered is served at once; otherwise the coroutine ends here.
      c.read_deadline = Clock::now() + o.read_timeout;
      if (c.in.Size() == 0) return true;
    }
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
      auto conn = std::make_shared<Conn>(std::move(sock), *this, loop);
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
        AwaitRequest(conn);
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
      for (Impl::Conn* c : l->conns) c->Abort();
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
