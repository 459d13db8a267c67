#include "lib/http/detail/session.h"

#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdint>
#include <exception>
#include <memory>
#include <string>

#include <boost/asio/post.hpp>
#include <boost/asio/spawn.hpp>
#include <boost/context/stack_context.hpp>

#include "lib/base/log.h"
#include "lib/base/wait.h"
#include "lib/http/detail/body_reader.h"
#include "lib/http/detail/notice.h"
#include "lib/http/detail/owned_socket.h"
#include "lib/http/detail/socket_output.h"
#include "lib/http/detail/stack_pool.h"
#include "lib/http/parse.h"
#include "lib/http/reply.h"

namespace http::detail {
namespace {

using ForcedUnwind = boost::context::detail::forced_unwind;

enum class Outcome { kKeep, kClose, kAbort };
// Where serving on the loop's own stack left the connection.
enum class Inline { kIdle, kClosed, kCoroutine };

void Start(const std::shared_ptr<Conn>& c);
void Linger(Conn& c);
void Session(const std::shared_ptr<Conn>& cp, asio::yield_context& yield);
bool ServeRequests(Conn& c);
bool Resume(Conn& c);
Inline ServeInline(Conn& c);

// Serves what landed in the landing buffer; true when the connection is idle again (its
// replies sent), to wait for its next request.
bool Landed(const std::shared_ptr<Conn>& c, std::size_t n) {
  c->in.Commit(n);  // the buffer was empty and released: the bytes are its landing buffer's
  if (c->options.never_waits) {
    Inline r = Inline::kClosed;
    try {
      r = ServeInline(*c);
    } catch (const std::exception& e) {
      NoteDroppedConnection(e.what());  // out of memory while parsing: this connection only
    }
    if (r == Inline::kIdle) return true;
    if (r == Inline::kClosed) {
      c->Close();
      return false;
    }
  }
  Start(c);
  return false;
}

// A reply's bytes while no coroutine runs: what the socket takes at once goes out; the rest
// is kept in the connection's `pending` for the coroutine started after the handler, so the
// loop never blocks on a client's full window.
class InlineOutput final : public Output {
 public:
  InlineOutput(Conn& c, Clock::time_point deadline) : c_(c), deadline_(deadline) {}
  bool Send(const std::string_view* parts, std::size_t count) override {
    std::size_t i = 0, off = 0;  // the first byte not sent: parts[i][off]
    if (!c_.pending) {
      if (Clock::now() >= deadline_) return false;
      if (!SendNow(c_.fd(), parts, count, i, off)) return false;
      if (i == count) return true;
    }
    try {
      if (!c_.pending) c_.pending = std::make_unique<Conn::Pending>(Conn::Pending{{}, deadline_});
      for (; i < count; ++i, off = 0) c_.pending->bytes.append(parts[i].substr(off));
    } catch (const std::exception&) {
      return false;  // no memory to keep the rest: the reply is lost, the connection closes
    }
    return true;
  }

 private:
  Conn& c_;
  Clock::time_point deadline_;
};

void Start(const std::shared_ptr<Conn>& c) {
  try {
    asio::spawn(
        c->sock.get_executor(), std::allocator_arg, PooledStack{&c->loop.stacks},
        [c](asio::yield_context yield) { Session(c, yield); },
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

// True when the client reset the connection (an RST came, or an error is pending). A
// half-close is not a reset: a client that shut down its sending side still reads the reply.
bool PeerReset(int fd) {
  pollfd p{fd, POLLIN | POLLRDHUP, 0};
  const int n = ::poll(&p, 1, 0);
  return n > 0 && (p.revents & (POLLERR | POLLHUP)) != 0;
}

// Sends a refusal, then closes gracefully.
void Refuse(Conn& c, int status, std::string_view reason) {
  c.in.Unpin();  // nothing of the request is needed any more
  const std::string reply = RefusalReply(status, reason);
  const std::string_view part = reply;
  if (SendAll(c.fd(), &part, 1, Clock::now() + c.options.write_timeout)) Linger(c);
}

// Stops sending, reads and drops what the client still sends for a moment, so the reply
// is not lost to a reset; then closes.
void Linger(Conn& c) {
  ::shutdown(c.fd(), SHUT_WR);
  c.read_deadline =
      Clock::now() + std::min<Clock::duration>(c.options.read_timeout, std::chrono::seconds(2));
  std::size_t dropped = 0;
  while (dropped < (8u << 20)) {
    c.in.Consume(c.in.Size());
    if (!c.ReadMore(kSmallBuffer)) break;
    dropped += c.in.Size();
  }
}

// `low`: a bound inside the coroutine's stack the handler runs on; null on the loop's own.
Outcome RunHandler(Conn& c, Output& out, bool keep_alive, Clock::time_point write_deadline,
                   const char* low) {
  struct Clear {
    const char* low;
    ~Clear() {
      if (low != nullptr) ClearDeadStackShadow(low);
    }
  } clear{low};
  const int fd = c.fd();
  try {
    struct Lease {
      Loop& loop;
      std::unique_ptr<ReplyScratch> s;
      ~Lease() { loop.GiveScratch(std::move(s)); }
    } lease{c.loop, c.loop.TakeScratch()};
    ReplyWriter w(out, c.req, keep_alive, *lease.s);
    if (c.req.method == "OPTIONS" && c.req.target == "*") {
      // A question to the server as a whole, not to any resource: nothing to route.
      w.WriteHeader(200);
    } else if (c.options.handler) {
      c.options.handler(w, c.req);
    } else {
      ErrorReply(w, "404 page not found", 404);
    }
    const bool keep = w.Finish() && Clock::now() < write_deadline;
    return keep ? Outcome::kKeep : Outcome::kClose;
  } catch (const ForcedUnwind&) {
    throw;  // the loop is being destroyed with this coroutine suspended: unwind it
  } catch (const std::exception& e) {
    if (low != nullptr) ClearDeadStackShadow(low);
    char peer[64];
    base::LogLine({"http: panic serving ", PeerName(fd, peer), ": ", e.what()});
  } catch (...) {
    if (low != nullptr) ClearDeadStackShadow(low);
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
    // Code that recurses with its input (the template engine) measures what is left against
    // this, so it stops with an error before the guard page.
    c.stack = {reinterpret_cast<std::uintptr_t>(c.stack_low), top_addr};
  }
  WarnAboutForeignStacksEarly();
  base::SetCurrentWaiter(&c);
  base::SetCurrentStack(c.stack);
  struct Leave {
    Conn& c;
    ~Leave() {
      base::SetCurrentWaiter(nullptr);
      base::SetCurrentStack({});
      c.yield = nullptr;
    }
  } leave{c};
  bool kept = false;
  try {
    // What a reply served on the loop's stack left unsent goes first; a connection idle
    // after it waits without this coroutine.
    kept = Resume(c) && (c.in.Size() == 0 || ServeRequests(c));
  } catch (const ForcedUnwind&) {
    throw;  // the loop is being destroyed with this coroutine suspended: unwind it
  } catch (const std::exception& e) {
    // Out of memory (or a library's failure) while reading a request: only this
    // connection is lost.
    ClearDeadStackShadow(c.stack_low);
    NoteDroppedConnection(e.what());
  }
  if (kept) {
    // From the loop's own stack, not this coroutine's: a request already there may be
    // served without a coroutine at once.
    try {
      asio::post(c.sock.get_executor(), [cp] { AwaitRequest(cp); });
    } catch (const std::exception& e) {
      NoteDroppedConnection(e.what());
      c.Close();
    }
  } else {
    c.Close();
  }
}

// Ends a connection whose last reply is sent: lingers when the client may still be
// sending (a coroutine's work), else stops sending.
// Its caller closes the connection next, which sends the FIN itself: no shutdown before it.
void EndWrites(Conn& c) {
  int pending = 0;
  if (c.in.Size() > 0 || (::ioctl(c.fd(), FIONREAD, &pending) == 0 && pending > 0)) Linger(c);
}

// Finishes what a reply served without a coroutine left: its unsent rest, then the
// closing; true when the connection goes on.
bool Resume(Conn& c) {
  if (c.pending) {
    const std::string_view part = c.pending->bytes;
    const bool sent = SendAll(c.fd(), &part, 1, c.pending->deadline);
    c.pending.reset();  // an idle connection holds no reply
    if (!sent) return false;
  }
  if (c.close_after) {
    c.close_after = false;
    EndWrites(c);
    return false;
  }
  return true;
}

// Serves requests while their bytes are at hand; true when the connection is kept and
// idle, false when it is to be closed.
bool ServeRequests(Conn& c) {
  const ServerOptions& o = c.options;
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
      if (!c.ReadMore(o.max_header_bytes + 1)) return false;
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

    // A client that reset its connection meanwhile is not served: nobody would read the
    // reply, and the handler's work (a database login) would be for nothing.
    if (PeerReset(c.fd())) return false;

    SocketOutput out(
        c.fd(), write_deadline, c.body_lost, c.reply_cut,
        [](const void* r) { return static_cast<const BodyReader*>(r)->Droppable(kDrainBound); },
        &reader);
    c.reply_deadline = write_deadline;
    Outcome outcome = RunHandler(c, out, f.keep_alive, write_deadline, c.stack_low);
    c.reply_deadline = base::kNoDeadline;
    c.ForgetAll();
    // Cut at the deadline: the socket is shut already, and no later request is read.
    if (c.reply_cut) return false;
    // What the handler left of the body is read and dropped, within a bound: past it the
    // connection closes rather than read a large body nobody wants.
    if (outcome == Outcome::kKeep && !reader.Drain(kDrainBound)) outcome = Outcome::kClose;
    c.req = Request();
    c.in.Unpin();
    c.in.Shrink();
    if (outcome == Outcome::kAbort) return false;
    if (outcome == Outcome::kClose) {
      EndWrites(c);
      return false;
    }
    // Kept: the idle time and the next request share one read deadline. A pipelined
    // request already buffered is served at once; otherwise the coroutine ends here.
    c.read_deadline = Clock::now() + o.read_timeout;
    if (c.in.Size() == 0) return true;
  }
}

// Serves the buffered requests on the loop's own stack while each came whole, without a
// body, and its handler needs no wait; whatever needs a wait (more of a head, a body,
// a refusal's lingering, a reply's unsent rest) is left to a coroutine, which starts over
// on the request at hand.
Inline ServeInline(Conn& c) {
  const ServerOptions& o = c.options;
  for (;;) {
    c.in.Consume(LeadingEmptyLines(c.in.View()));
    if (c.in.Size() == 0) return Inline::kIdle;
    std::size_t scan = 0;
    const HeadResult head = ParseHead(c.in.View(), o.max_header_bytes, scan, c.req);
    const Framing& f = head.framing;
    if (head.state != HeadResult::kDone || f.chunked || f.length > 0 || !o.never_waits(c.req)) {
      c.req = Request();
      return Inline::kCoroutine;
    }
    // Pinned with no room asked for, the buffer does not move: the header's view stays valid.
    c.in.ConsumeAndPin(head.consumed, 0);
    struct Unpin {
      InBuffer& in;
      ~Unpin() { in.Unpin(); }
    } unpin{c.in};
    const Clock::time_point write_deadline = Clock::now() + o.write_timeout;
    InlineOutput out(c, write_deadline);  // c.req.body stays empty: the request has none
    const Outcome outcome = RunHandler(c, out, f.keep_alive, write_deadline, nullptr);
    c.ForgetAll();
    c.req = Request();
    if (outcome == Outcome::kAbort) {
      c.pending.reset();
      return Inline::kClosed;
    }
    c.read_deadline = Clock::now() + o.read_timeout;
    if (c.pending) {
      c.close_after = outcome == Outcome::kClose;
      return Inline::kCoroutine;
    }
    if (outcome == Outcome::kClose) {
      // A client that asked for the close sends nothing after its request; when its last
      // read drained the socket and no edge came since, no look for more is needed.
      const bool look = f.keep_alive || OwnedSocket::MayRead(c.sock);
      int unread = 0;
      if (c.in.Size() > 0 || (look && ::ioctl(c.fd(), FIONREAD, &unread) == 0 && unread > 0)) {
        c.close_after = true;  // lingering reads: a coroutine's work
        return Inline::kCoroutine;
      }
      return Inline::kClosed;  // closing sends the FIN: no shutdown before it
    }
  }
}

}  // namespace

// Waits, without a coroutine, for the first byte of the next request. A read is tried at
// once only where it may find bytes (a new connection, or one whose last read filled its
// buffer or that saw a readiness edge since): after a read that drained the socket, the
// reactor's read waits for the next edge (async_read_some, which then reads nothing first;
// a readiness wait, async_wait, would cost an epoll_ctl each time). The read deadline's
// timer is armed only for a wait, so a request that is already there costs no timer.
void AwaitRequest(const std::shared_ptr<Conn>& c) {
  // Requests served from reads tried at once before the loop's other work gets a turn.
  int turns = 16;
  for (;;) {
    if (c->loop.closing) {
      c->Close();
      return;
    }
    c->in.Release();
    const auto [landing, room] = c->in.Landing();
    if (turns-- > 0 && OwnedSocket::MayRead(c->sock)) {
      const ssize_t got = ::recv(c->fd(), landing, room, 0);
      if (got > 0) {
        if (static_cast<std::size_t>(got) < room) OwnedSocket::NoteDrained(c->sock);
        if (Landed(c, static_cast<std::size_t>(got))) continue;
        return;
      }
      if (got < 0 && errno == EINTR) continue;
      if (got == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
        c->Close();
        return;
      }
      OwnedSocket::NoteDrained(c->sock);
    }
    // With the note clear, the read below completes only from the reactor's read after an
    // edge, at once after it: a short read then drained the socket.
    const bool after_edge = !OwnedSocket::MayRead(c->sock);
    try {
      if (!c->BeginWait(c->read_deadline)) {
        c->Close();
        return;
      }
      c->sock.async_read_some(asio::buffer(landing, room),
                              [c, after_edge](const error_code& ec, std::size_t n) {
                                c->EndWait();
                                c->LeaveIdle();
                                if (ec || c->timed_out || n == 0) {
                                  c->Close();
                                  return;
                                }
                                if (after_edge && n < kFirstRead) OwnedSocket::NoteDrained(c->sock);
                                if (Landed(c, n)) AwaitRequest(c);
                              });
      c->EnterIdle();
    } catch (const std::exception& e) {
      NoteDroppedConnection(e.what());
      c->Close();
    }
    return;
  }
}

}  // namespace http::detail
