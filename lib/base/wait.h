// Waiting for a descriptor to become readable or writable, with a deadline: the one place
// where code written in blocking style (HTTP handlers, the reply writer, the SQL client)
// waits. Inside a coroutine the waiter installed on its thread suspends just that
// coroutine and lets its event loop run others; elsewhere (tests, tools) it falls back to
// poll(). Callers use non-blocking descriptors and wait only after EAGAIN; a descriptor has
// at most one waiter at a time (a coroutine's wait registers it with its loop meanwhile).
#pragma once

#include <chrono>

namespace base {

using WaitClock = std::chrono::steady_clock;
inline constexpr WaitClock::time_point kNoDeadline = WaitClock::time_point::max();

enum class WaitFor { kRead, kWrite };
enum class WaitResult { kReady, kTimeout, kFailed };

// What a coroutine layer provides. Wait returns when the descriptor is ready (or in error:
// the caller's next read or write reports it), at the deadline, or when the wait fails.
class Waiter {
 public:
  virtual WaitResult Wait(int fd, WaitFor what, WaitClock::time_point deadline) = 0;
  // `fd` will be waited on many times (a database connection's socket): the waiter may
  // keep it registered with its loop from one wait to the next, until Forget. A waiter
  // that keeps nothing between waits need not override these.
  virtual void Keep(int /*fd*/) noexcept {}
  // `fd` is about to be closed: the waiter drops what it keeps for it.
  virtual void Forget(int /*fd*/) noexcept {}

 protected:
  ~Waiter() = default;
};

// Waits through the current thread's waiter, or with poll() when there is none.
WaitResult WaitFd(int fd, WaitFor what, WaitClock::time_point deadline);

// A descriptor that lives long and waits often (a database connection's socket) is declared
// once with KeepFd after it is opened, and ForgetFd is called before it is closed (its
// number may come back for another descriptor at once). In a coroutine its registration
// with the loop then lasts from its first wait to ForgetFd (or the end of the request that
// declared it) instead of one wait. Both do nothing where there is no waiter (poll).
void KeepFd(int fd) noexcept;
void ForgetFd(int fd) noexcept;

// The waiter of the code running on this thread now. The coroutine layer sets it whenever
// a coroutine starts or resumes and clears it before the coroutine gives up the thread.
Waiter* CurrentWaiter();
void SetCurrentWaiter(Waiter* w);

}  // namespace base
