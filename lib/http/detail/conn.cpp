/*
 * Receives request bytes into the connection's buffer, trying the socket first and waiting only
 * when it is empty.
 */
#include "lib/http/detail/conn.h"

#include <sys/socket.h>

#include "lib/http/detail/owned_socket.h"

namespace http::detail {

std::size_t Conn::Recv(char* p, std::size_t n) {
  for (;;) {
    const ssize_t got = ::recv(fd(), p, n, 0);
    if (got > 0) {
      // A full read may have left bytes behind, so only a short one clears the note.
      if (static_cast<std::size_t>(got) < n) OwnedSocket::NoteDrained(sock);
      return static_cast<std::size_t>(got);
    }
    if (got == 0) return 0;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return 0;
    // The deadline is absolute, so repeated waits do not extend it.
    if (base::WaitFd(fd(), base::WaitFor::kRead, read_deadline) != base::WaitResult::kReady)
      return 0;
  }
}

bool Conn::ReadMore(std::size_t limit) {
  auto [p, room] = in.Space(limit);
  if (room == 0) return false;
  const std::size_t n = Recv(p, room);
  if (n == 0) return false;
  in.Commit(n);
  return true;
}

}  // namespace http::detail
