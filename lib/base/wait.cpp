#include "lib/base/wait.h"

#include <poll.h>

#include <algorithm>
#include <cerrno>

namespace base {
namespace {

thread_local Waiter* t_waiter = nullptr;

WaitResult PollFd(int fd, WaitFor what, WaitClock::time_point deadline) {
  pollfd p{fd, static_cast<short>(what == WaitFor::kRead ? POLLIN : POLLOUT), 0};
  for (;;) {
    int timeout = -1;
    if (deadline != kNoDeadline) {
      const auto left =
          std::chrono::ceil<std::chrono::milliseconds>(deadline - WaitClock::now()).count();
      if (left <= 0) return WaitResult::kTimeout;
      timeout = static_cast<int>(std::min<long long>(left, 1 << 30));
    }
    const int r = ::poll(&p, 1, timeout);
    // A descriptor that is not open can never become ready; POLLERR and POLLHUP count as
    // ready, and the caller's next read or write says why.
    if (r > 0) return (p.revents & POLLNVAL) != 0 ? WaitResult::kFailed : WaitResult::kReady;
    if (r == 0) {
      if (deadline != kNoDeadline && WaitClock::now() >= deadline) return WaitResult::kTimeout;
      continue;  // woke a little early by the clock's rounding
    }
    if (errno != EINTR) return WaitResult::kFailed;
  }
}

}  // namespace

WaitResult WaitFd(int fd, WaitFor what, WaitClock::time_point deadline) {
  if (Waiter* w = t_waiter) return w->Wait(fd, what, deadline);
  return PollFd(fd, what, deadline);
}

void KeepFd(int fd) noexcept {
  if (Waiter* w = t_waiter) w->Keep(fd);
}

void ForgetFd(int fd) noexcept {
  if (Waiter* w = t_waiter) w->Forget(fd);
}

Waiter* CurrentWaiter() { return t_waiter; }
void SetCurrentWaiter(Waiter* w) { t_waiter = w; }

}  // namespace base
