// The connection's socket: dialling the host, non-blocking writes and framed reads that wait
// through base::WaitFd, every declared length bounded, and how a failure breaks the connection.
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <utility>

#include "lib/base/wait.h"
#include "lib/sql/pg/detail/conn_state.h"
#include "lib/sql/pg/protocol.h"

namespace sql::pg::detail {
namespace {

std::string Printable(char c) {
  if (c >= 0x21 && c <= 0x7e) return std::string("'") + c + "'";
  char b[8];
  std::snprintf(b, sizeof b, "0x%02x", static_cast<unsigned char>(c));
  return b;
}

}  // namespace

base::Error Conn::Fail(base::Error e) {
  CloseSocket();
  if (established_) broken_ = e;
  return e;
}

base::Error Conn::FailNoMemory() noexcept {
  CloseSocket();
  // The text lives in the string's inline storage: these copies allocate nothing.
  if (established_) broken_ = NoMemoryError();
  return NoMemoryError();
}

base::Error Conn::ProtocolError(const char* what, char type) {
  std::string t = "sql: protocol error: ";
  t += what;
  if (type != 0) t += " (message type " + Printable(type) + ")";
  return Fail(base::ProtocolError(t));
}

void Conn::CloseSocket() {
  if (fd_ >= 0) {
    base::ForgetFd(fd_);  // off the waiter's loop before the number can come back
    ::close(fd_);
  }
  fd_ = -1;
  in_start_ = in_end_ = 0;
  out_.clear();
  given_fd_ = false;
  reply_pending_ = false;
}

base::Error Conn::Flush() {
  std::size_t off = 0;
  while (off < out_.size()) {
    const ssize_t n = ::send(fd_, out_.data() + off, out_.size() - off, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        // Write readiness on a registration of its own, as in Dial: the kept one, which
        // asks for reading only, comes back at the next read's wait.
        base::ForgetFd(fd_);
        const base::WaitResult w =
            base::WaitFd(fd_, base::WaitFor::kWrite, deadline_.value_or(base::kNoDeadline));
        const int werr = errno;
        base::KeepFd(fd_);
        if (w == base::WaitResult::kReady) continue;
        out_.clear();
        if (w == base::WaitResult::kTimeout)
          return Fail(base::TimeoutError("sql: timeout expired while logging in"));
        return Fail(base::ConnectionError(std::string("sql: write to server failed: ") +
                                          std::strerror(werr)));
      }
      const int err = errno;
      out_.clear();
      // A server that ends a session says why before it closes: that is the error to show.
      if (base::Error said = PendingServerError()) return Fail(said);
      return Fail(
          base::ConnectionError(std::string("sql: write to server failed: ") + std::strerror(err)));
    }
    off += static_cast<std::size_t>(n);
  }
  out_.clear();
  return {};
}

base::Error Conn::PendingServerError() {
  for (;;) {
    const std::string_view avail(in_.data() + in_start_, in_end_ - in_start_);
    Frame f;
    const FrameStatus st = NextFrame(avail, f);
    if (st == FrameStatus::kBad) return {};
    if (st == FrameStatus::kMessage) {
      in_start_ += f.size;
      if (f.type != backend::kErrorResponse) continue;
      ServerError e;
      if (!ParseErrorFields(f.payload, e)) return {};
      return base::ServerError(e.code, FormatServerError(e));
    }
    // Only what has already arrived, and only into the room there is: an error is small.
    if (in_start_ > 0) {
      std::memmove(in_.data(), in_.data() + in_start_, in_end_ - in_start_);
      in_end_ -= in_start_;
      in_start_ = 0;
    }
    if (in_.size() < 8192) {
      try {
        in_.Grow(8192, in_end_);
      } catch (const std::bad_alloc&) {
        return {};
      }
    }
    if (in_end_ == in_.size()) return {};
    const ssize_t n = ::recv(fd_, in_.data() + in_end_, in_.size() - in_end_, MSG_DONTWAIT);
    if (n <= 0) return {};
    in_end_ += static_cast<std::size_t>(n);
  }
}

base::Error Conn::Receive(char* at, std::size_t room, std::size_t& got) {
  // Right after a request the server cannot have answered yet: a read would only find
  // nothing, so the wait comes first. Both waiters look at the socket's readiness when the
  // wait begins, so a reply that is already there ends the wait at once.
  for (bool wait_first = std::exchange(reply_pending_, false);; wait_first = false) {
    if (!wait_first) {
      const ssize_t n = ::recv(fd_, at, room, 0);
      if (n > 0) {
        got = static_cast<std::size_t>(n);
        return {};
      }
      if (n == 0)
        return Fail(base::ConnectionError("sql: server closed the connection unexpectedly"));
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) break;
    }
    // Only the login has a deadline; statements wait as long as the server takes.
    const base::WaitResult w =
        base::WaitFd(fd_, base::WaitFor::kRead, deadline_.value_or(base::kNoDeadline));
    if (w == base::WaitResult::kReady) continue;
    if (w == base::WaitResult::kTimeout)
      return Fail(base::TimeoutError("sql: timeout expired while logging in"));
    break;
  }
  return Fail(
      base::ConnectionError(std::string("sql: read from server failed: ") + std::strerror(errno)));
}

base::Error Conn::Read(Frame& f, bool discard) {
  for (;;) {
    const std::string_view avail(in_.data() + in_start_, in_end_ - in_start_);
    switch (NextFrame(avail, f)) {
      case FrameStatus::kBad:
        return ProtocolError("message length out of bounds", avail[0]);
      case FrameStatus::kMessage:
        in_start_ += f.size;
        // Messages the server may send at any time: take them in passing.
        if (f.type == backend::kParameterStatus) {
          std::string_view name, value;
          if (!ParseParameterStatus(f.payload, name, value))
            return ProtocolError("malformed ParameterStatus", 0);
          continue;
        }
        if (f.type == backend::kNoticeResponse) {
          ServerError notice;
          if (!ParseErrorFields(f.payload, notice))
            return ProtocolError("malformed NoticeResponse", 0);
          continue;
        }
        if (f.type == backend::kNotificationResponse)
          continue;  // LISTEN is never issued; a notification is dropped
        return {};
      case FrameStatus::kNeedMore:
        break;
    }
    // Keep the unread bytes at the front, then grow only as far as data really arrives.
    if (in_start_ > 0) {
      std::memmove(in_.data(), in_.data() + in_start_, in_end_ - in_start_);
      in_end_ -= in_start_;
      in_start_ = 0;
    }
    std::size_t want = 5;
    if (in_end_ >= 5) {
      Reader r(std::string_view(in_.data() + 1, 4));
      std::int32_t len = 0;
      r.Int32(len);
      want = 1 + static_cast<std::size_t>(len);
    }
    if (discard && in_end_ >= 5 && want > in_.size() && in_[0] != backend::kErrorResponse &&
        in_[0] != backend::kReadyForQuery) {
      // Read past it in the room there is: nobody will look at it.
      f.type = in_[0];
      f.payload = {};
      f.size = 0;
      std::size_t left = want - in_end_;
      in_end_ = 0;
      while (left > 0) {
        std::size_t got = 0;
        if (base::Error e = Receive(in_.data(), std::min(left, in_.size()), got)) return e;
        left -= got;
      }
      return {};
    }
    if (in_.size() < want) {
      // At most double: a declared length is believed only as far as its bytes arrive.
      try {
        in_.Grow(std::max<std::size_t>(64 * 1024, std::min(want, in_.size() * 2)), in_end_);
      } catch (const std::bad_alloc&) {
        return FailNoMemory();
      }
    }
    std::size_t got = 0;
    if (base::Error e = Receive(in_.data() + in_end_, in_.size() - in_end_, got)) return e;
    in_end_ += got;
  }
}

base::Error Conn::Dial(const Settings& s) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* res = nullptr;
  const std::string port = std::to_string(s.port);
  if (int rc = ::getaddrinfo(s.host.c_str(), port.c_str(), &hints, &res); rc != 0) {
    return base::ConnectionError("sql: cannot resolve host \"" + s.host +
                                 "\": " + ::gai_strerror(rc));
  }
  std::string failures;
  bool timed_out = false;  // the deadline ended the last attempt
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    char ip[INET6_ADDRSTRLEN] = "?";
    const void* a =
        ai->ai_family == AF_INET6
            ? static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(ai->ai_addr)->sin6_addr)
            : static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(ai->ai_addr)->sin_addr);
    ::inet_ntop(ai->ai_family, a, ip, sizeof ip);
    std::string where;
    if (ai->ai_family == AF_INET6) where += '[';
    where += ip;
    if (ai->ai_family == AF_INET6) where += ']';
    where += ':';
    where += port;
    // Non-blocking from the start: every wait on it goes through base::WaitFd, which
    // suspends only the calling coroutine.
    int fd =
        ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol);
    int err = fd < 0 ? errno : 0;
    if (fd >= 0 && ::connect(fd, ai->ai_addr, ai->ai_addrlen) != 0) {
      err = errno;
      // A connection to this host is usually made by the time connect returns (loopback, a
      // pooler beside the server): asking again says so without a wait. Only one still on
      // its way waits for write readiness, on a registration of its own: a kept one would
      // keep asking for write readiness and wake the loop for nothing at every later wait.
      if (err == EINPROGRESS) {
        // 0 (or EISCONN) once made, EALREADY while on its way, else why it failed.
        err = ::connect(fd, ai->ai_addr, ai->ai_addrlen) == 0 || errno == EISCONN ? 0 : errno;
      }
      if (err == EINPROGRESS || err == EALREADY) {
        const base::WaitResult w =
            base::WaitFd(fd, base::WaitFor::kWrite, deadline_.value_or(base::kNoDeadline));
        if (w == base::WaitResult::kTimeout) {
          err = ETIMEDOUT;
        } else if (w == base::WaitResult::kFailed) {
          err = errno;
        } else {
          socklen_t len = sizeof err;
          ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
        }
      }
    }
    if (fd >= 0 && err == 0) {
      // No TCP_NODELAY: every write is a whole batch sent when the server has answered the
      // one before (its reply acknowledged it), and Linux holds back a short segment only
      // while an earlier short one is unacknowledged, so Nagle never delays one of ours.
      // Waited on many times, for reading: registered with the waiter's loop once, until
      // ForgetFd.
      base::KeepFd(fd);
      fd_ = fd;
      ::freeaddrinfo(res);
      return {};
    }
    if (fd >= 0) ::close(fd);
    if (!failures.empty()) failures += "; ";
    failures += "dial tcp " + where + ": " + std::strerror(err);
    timed_out = err == ETIMEDOUT;
  }
  ::freeaddrinfo(res);
  return base::Error(
      timed_out ? base::ErrorKind::kTimeout : base::ErrorKind::kConnection,
      "sql: cannot connect to host \"" + s.host + "\" port " + port + ": " + failures);
}

}  // namespace sql::pg::detail
