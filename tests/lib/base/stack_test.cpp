// The bounds of the stack code runs on: a thread's own, as the system gives them, and a stack
// the coroutine layer names, while it holds the caller's frame.
#include "lib/base/stack.h"

#include <pthread.h>

#include <cstdint>
#include <cstdlib>
#include <vector>

#include <gtest/gtest.h>

namespace {

struct Seen {
  std::uintptr_t frame = 0;
  base::StackBounds bounds;
};

void* Look(void* out) {
  auto* seen = static_cast<Seen*>(out);
  seen->frame = base::StackPointer();
  seen->bounds = base::CurrentStack();
  return nullptr;
}

TEST(Stack, AThreadsOwnStackHoldsItsFrames) {
  Seen main_thread;
  Look(&main_thread);
  EXPECT_TRUE(main_thread.bounds.Holds(main_thread.frame));
  EXPECT_GE(main_thread.bounds.high - main_thread.bounds.low, 64u << 10);

  // A stack the test gives the thread: exactly its bounds.
  constexpr std::size_t kSize = 256u << 10;
  void* mem = std::aligned_alloc(4096, kSize);
  ASSERT_NE(mem, nullptr);
  pthread_attr_t attr;
  ASSERT_EQ(pthread_attr_init(&attr), 0);
  ASSERT_EQ(pthread_attr_setstack(&attr, mem, kSize), 0);
  Seen given;
  pthread_t t;
  ASSERT_EQ(pthread_create(&t, &attr, Look, &given), 0);
  ASSERT_EQ(pthread_join(t, nullptr), 0);
  pthread_attr_destroy(&attr);
  const auto low = reinterpret_cast<std::uintptr_t>(mem);
  std::free(mem);
  EXPECT_EQ(given.bounds.low, low);
  EXPECT_EQ(given.bounds.high, low + kSize);
  EXPECT_TRUE(given.bounds.Holds(given.frame));
}

TEST(Stack, ANamedStackCountsWhileItHoldsTheCaller) {
  const base::StackBounds own = base::CurrentStack();
  const std::uintptr_t here = base::StackPointer();
  struct Case {
    base::StackBounds named;
    bool taken;
  } cases[] = {
      {{here - (8u << 10), here + (8u << 10)}, true},
      {{own.high + 4096, own.high + (1u << 20)}, false},  // somewhere else: not the caller's
      {{}, false},
  };
  for (const Case& c : cases) {
    base::SetCurrentStack(c.named);
    const base::StackBounds got = base::CurrentStack();
    base::SetCurrentStack({});
    EXPECT_EQ(got.low, c.taken ? c.named.low : own.low) << c.named.low;
    EXPECT_EQ(got.high, c.taken ? c.named.high : own.high) << c.named.low;
  }
}

}  // namespace
