// One connection of the server, on one loop: its socket, its input buffer, the request being
// served, the deadlines of its waits (one lazily re-armed timer) and the base::Waiter through
// which its handler's waits suspend its coroutine.
#pragma once

#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <memory>
#include <string>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/spawn.hpp>
#include <boost/asio/steady_timer.hpp>

#include "lib/base/stack.h"
#include "lib/base/wait.h"
#include "lib/http/detail/in_buffer.h"
#include "lib/http/detail/loop.h"
#include "lib/http/http.h"
#include "lib/http/server.h"

namespace http::detail {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using boost::system::error_code;

// One connection, on one loop. While it waits for the first byte of a request it has no
// coroutine (no stack, no buffer but `first`): a plain read callback starts one when bytes
// come.
// The coroutine then reads the request, runs the handler, writes the reply, and ends
// when the connection is idle again. It is also the connection's base::Waiter.
struct Conn final : std::enable_shared_from_this<Conn>, base::Waiter {
  Conn(tcp::socket s, const ServerOptions& o, Loop& l)
      : sock(std::move(s)), timer(sock.get_executor()), options(o), loop(l) {}
  ~Conn() {
    if (kept_fd >= 0) kept->release();  // never closed by us
    LeaveIdle();
    if (loop.conns.erase(this) != 0) loop.open.fetch_sub(1, std::memory_order_relaxed);
  }

  tcp::socket sock;
  asio::steady_timer timer;
  const ServerOptions& options;
  Loop& loop;
  std::array<char, kFirstRead> first;  // what the reactor reads while the connection idles
  InBuffer in{first.data()};
  Request req;
  bool body_lost = false;  // the request's body could not be read whole
  // The write deadline of the request whose handler runs (kNoDeadline otherwise): when it
  // passes, the client's connection is shut at once (`reply_cut`), even while the handler
  // still waits on something else; the handler runs on to its end, its writes discarded.
  Clock::time_point reply_deadline = base::kNoDeadline;
  bool reply_cut = false;
  // After a reply served without a coroutine, the connection closes (with the lingering
  // a coroutine can do) once what the socket did not take of it is sent.
  bool close_after = false;
  // That rest, sent by the coroutine started for it before anything else, by its deadline;
  // held only meanwhile (an idle connection pays one pointer for it).
  struct Pending {
    std::string bytes;
    Clock::time_point deadline{};
  };
  std::unique_ptr<Pending> pending;
  Clock::time_point read_deadline{};     // for the request being read (or awaited)
  asio::yield_context* yield = nullptr;  // while the coroutine runs
  const char* stack_low = nullptr;       // a bound inside the coroutine's stack
  base::StackBounds stack;               // named on the thread while the coroutine runs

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
  int kept_fd = -1;  // registered in `kept`
  int keep_fd = -1;  // declared, registered at its first wait
  bool timer_armed = false;
  Clock::time_point timer_at{};
  unsigned timer_gen = 0;

  int fd() { return sock.native_handle(); }

  // In the loop's list of idle connections (at its end: the newest) while waiting for the
  // first byte of a request.
  Conn* idle_prev = nullptr;
  Conn* idle_next = nullptr;
  bool idle = false;
  void EnterIdle() noexcept {
    if (idle) return;
    idle = true;
    idle_prev = loop.idle_last;
    idle_next = nullptr;
    (idle_prev != nullptr ? idle_prev->idle_next : loop.idle_first) = this;
    loop.idle_last = this;
  }
  void LeaveIdle() noexcept {
    if (!idle) return;
    idle = false;
    (idle_prev != nullptr ? idle_prev->idle_next : loop.idle_first) = idle_next;
    (idle_next != nullptr ? idle_next->idle_prev : loop.idle_last) = idle_prev;
    idle_prev = idle_next = nullptr;
  }

  // Reads more input into the buffer until the read deadline; false when the connection
  // is done (closed, failed, full or past its deadline).
  bool ReadMore(std::size_t limit);
  // One receive of up to n bytes into p, waiting until the read deadline while none have
  // come; 0 when the connection is done (closed, failed or past its deadline).
  std::size_t Recv(char* p, std::size_t n);

  // False when the deadline cannot be enforced (no memory for the timer): no wait then.
  [[nodiscard]] bool BeginWait(Clock::time_point deadline) {
    waiting = true;
    timed_out = false;
    wait_deadline = deadline;
    const Clock::time_point at = NextDeadline();
    if (at != base::kNoDeadline && (!timer_armed || timer_at > at)) Arm(at);
    return !timed_out;
  }
  // The earlier of the wait's deadline and the reply's, while the reply is not cut yet.
  Clock::time_point NextDeadline() const {
    return reply_cut ? wait_deadline : std::min(wait_deadline, reply_deadline);
  }
  // The write deadline passed: the client hears the end of the connection now, and every
  // later send of this request fails at once. The descriptor stays open (the handler's
  // coroutine still names it) until the request ends.
  void CutReply() {
    reply_cut = true;
    ::shutdown(fd(), SHUT_RDWR);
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
      timer.async_wait([self = shared_from_this(), gen](const error_code&) { self->OnTimer(gen); });
    } catch (const std::exception&) {
      // No memory for the timer's handler: the deadline could not be kept, so the wait
      // ends now as if it had passed; the connection is closed by its owner.
      timer_armed = false;
      CutWait();
    }
  }
  void OnTimer(unsigned gen) {
    if (gen != timer_gen) return;  // superseded by an earlier deadline, or stopped
    timer_armed = false;
    const Clock::time_point now = Clock::now();
    if (!reply_cut && now >= reply_deadline) CutReply();
    if (!waiting) return;
    if (now < wait_deadline) {
      if (const Clock::time_point at = NextDeadline(); at != base::kNoDeadline) Arm(at);
      return;
    }
    CutWait();
  }
  // The wait in progress ends as timed out: its descriptor's operations are cancelled.
  void CutWait() {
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
    LeaveIdle();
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
  // Whatever the handler left registered ends with its request.
  void ForgetAll() noexcept {
    Forget(kept_fd);
    keep_fd = -1;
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
      explicit Away(Conn& conn) : c(conn) {
        base::SetCurrentWaiter(nullptr);
        base::SetCurrentStack({});
      }
      ~Away() {
        c.EndWait();
        c.other = nullptr;
        base::SetCurrentWaiter(&c);
        base::SetCurrentStack(c.stack);
      }
    };
    if (wfd == fd()) {
      Away away(*this);
      if (!BeginWait(deadline)) return base::WaitResult::kTimeout;
      sock.async_wait(type, (*yield)[ec]);
    } else {
      // A descriptor of the handler's (the database socket), released, never closed,
      // by us: kept registered when declared long-lived, else for this wait only.
      const auto dtype = type == tcp::socket::wait_read ? asio::posix::descriptor_base::wait_read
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

}  // namespace http::detail
