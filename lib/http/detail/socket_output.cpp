#include "lib/http/detail/socket_output.h"

#include <sys/socket.h>
#include <sys/uio.h>

#include <cerrno>

#include "lib/base/wait.h"

namespace http::detail {

bool SendAll(int fd, const std::string_view* parts, std::size_t count, Clock::time_point deadline) {
  if (Clock::now() >= deadline) return false;
  // Eight parts at a time (a reply has at most six); more are sent in further rounds, never
  // dropped.
  constexpr std::size_t kBatch = 8;
  if (count > kBatch) {
    return SendAll(fd, parts, kBatch, deadline) &&
           SendAll(fd, parts + kBatch, count - kBatch, deadline);
  }
  iovec iov[kBatch];
  std::size_t n = 0;
  for (std::size_t i = 0; i < count; ++i) {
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

}  // namespace http::detail
