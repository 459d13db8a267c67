/*
 * Gathers the parts into sendmsg calls; the position (i, off) survives a partial write, so after
 * each wait SendAll has SendNow resume at the first unsent byte.
 */
#include "lib/http/detail/socket_output.h"

#include <sys/socket.h>
#include <sys/uio.h>

#include <cerrno>

#include "lib/base/wait.h"

namespace http::detail {

bool SendNow(int fd, const std::string_view* parts, std::size_t count, std::size_t& i,
             std::size_t& off) {
  // Eight parts at a time (a reply has at most six); more go in further rounds.
  constexpr std::size_t kBatch = 8;
  for (;;) {
    // Also steps over empty parts, so trailing ones cannot keep i below count and the batch below
    // holds at least one byte.
    while (i < count && off >= parts[i].size()) {
      ++i;
      off = 0;
    }
    if (i == count) return true;
    iovec iov[kBatch];
    std::size_t n = 0;
    for (std::size_t j = i; j < count && n < kBatch; ++j) {
      const std::size_t from = j == i ? off : 0;
      if (parts[j].size() <= from) continue;
      iov[n].iov_base = const_cast<char*>(parts[j].data() + from);
      iov[n].iov_len = parts[j].size() - from;
      ++n;
    }
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = n;
    const ssize_t w = ::sendmsg(fd, &msg, MSG_NOSIGNAL);
    if (w < 0) {
      if (errno == EINTR) continue;
      // A full window returns true with i < count, which tells SendAll to wait.
      return errno == EAGAIN || errno == EWOULDBLOCK;
    }
    // With parts of 5 and 10 bytes and w = 8, the first is finished and (i, off) becomes (1, 3).
    for (std::size_t done = static_cast<std::size_t>(w); done > 0;) {
      const std::size_t left = parts[i].size() - off;
      if (done < left) {
        off += done;
        break;
      }
      done -= left;
      ++i;
      off = 0;
    }
  }
}

bool SendAll(int fd, const std::string_view* parts, std::size_t count, Clock::time_point deadline) {
  if (Clock::now() >= deadline) return false;
  std::size_t i = 0, off = 0;
  for (;;) {
    if (!SendNow(fd, parts, count, i, off)) return false;
    if (i == count) return true;
    if (base::WaitFd(fd, base::WaitFor::kWrite, deadline) != base::WaitResult::kReady) return false;
  }
}

}  // namespace http::detail
