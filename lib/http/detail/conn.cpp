#include "lib/http/detail/conn.h"

#include <sys/socket.h>

namespace http::detail {

bool Conn::ReadMore(std::size_t limit) {
  for (;;) {
    auto [p, room] = in.Space(limit);
    if (room == 0) return false;
    const ssize_t n = ::recv(fd(), p, room, 0);
    if (n > 0) {
      in.Commit(static_cast<std::size_t>(n));
      return true;
    }
    if (n == 0) return false;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
    if (base::WaitFd(fd(), base::WaitFor::kRead, read_deadline) != base::WaitResult::kReady)
      return false;
  }
}

}  // namespace http::detail
