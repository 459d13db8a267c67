// Waiting on a descriptor outside any coroutine (tools, tests, the main thread): poll() with
// a deadline, and the hand-over to a waiter installed on the thread.
#include "lib/base/wait.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;

struct Pipe {
  int r = -1, w = -1;
  Pipe() {
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_NONBLOCK | O_CLOEXEC), 0);
    r = fds[0];
    w = fds[1];
  }
  ~Pipe() {
    if (r >= 0) ::close(r);
    if (w >= 0) ::close(w);
  }
};

TEST(WaitFd, ReadyTimeoutAndClosed) {
  {
    Pipe p;
    ASSERT_EQ(::write(p.w, "x", 1), 1);
    EXPECT_EQ(base::WaitFd(p.r, base::WaitFor::kRead, base::WaitClock::now() + 5s),
              base::WaitResult::kReady);
    // A pipe with room is writable at once, even with no deadline at all.
    EXPECT_EQ(base::WaitFd(p.w, base::WaitFor::kWrite, base::kNoDeadline),
              base::WaitResult::kReady);
  }
  {
    Pipe p;
    const auto start = base::WaitClock::now();
    EXPECT_EQ(base::WaitFd(p.r, base::WaitFor::kRead, start + 50ms), base::WaitResult::kTimeout);
    EXPECT_GE(base::WaitClock::now() - start, 50ms);
    // A deadline already past answers at once, without waiting.
    EXPECT_EQ(base::WaitFd(p.r, base::WaitFor::kRead, start), base::WaitResult::kTimeout);
  }
  {
    // The peer went away: the wait ends and the next read reports it (end of file).
    Pipe p;
    ::close(p.w);
    p.w = -1;
    EXPECT_EQ(base::WaitFd(p.r, base::WaitFor::kRead, base::WaitClock::now() + 5s),
              base::WaitResult::kReady);
    char c;
    EXPECT_EQ(::read(p.r, &c, 1), 0);
  }
  {
    // A descriptor that is no longer open has nothing to become ready: the wait fails at once
    // instead of passing for ready or sleeping to its deadline.
    Pipe p;
    const int stale = p.r;
    ::close(p.r);
    p.r = -1;
    const auto start = base::WaitClock::now();
    EXPECT_EQ(base::WaitFd(stale, base::WaitFor::kRead, start + 5s), base::WaitResult::kFailed);
    EXPECT_LT(base::WaitClock::now() - start, 1s);
  }
}

TEST(WaitFd, GoesThroughTheThreadsWaiter) {
  struct Recorder final : base::Waiter {
    int fd = -1;
    base::WaitFor what = base::WaitFor::kRead;
    base::WaitResult Wait(int f, base::WaitFor w, base::WaitClock::time_point) override {
      fd = f;
      what = w;
      return base::WaitResult::kTimeout;
    }
  } recorder;
  Pipe p;
  ASSERT_EQ(::write(p.w, "x", 1), 1);
  base::SetCurrentWaiter(&recorder);
  // Ready by poll's measure, but the installed waiter decides.
  EXPECT_EQ(base::WaitFd(p.r, base::WaitFor::kWrite, base::kNoDeadline),
            base::WaitResult::kTimeout);
  base::SetCurrentWaiter(nullptr);
  EXPECT_EQ(recorder.fd, p.r);
  EXPECT_EQ(recorder.what, base::WaitFor::kWrite);
  EXPECT_EQ(base::CurrentWaiter(), nullptr);
  EXPECT_EQ(base::WaitFd(p.r, base::WaitFor::kRead, base::kNoDeadline), base::WaitResult::kReady);
}

}  // namespace
