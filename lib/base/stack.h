// The bounds of the stack the calling code runs on, so that code recursing with its input (the
// template engine) can stop with an error before it runs off the end. A thread's own stack is
// known to the system; a coroutine's is not, so a coroutine layer names its coroutine's stack
// on the thread whenever one starts or resumes there, and clears it when it gives up the
// thread, as it does for the waiter (lib/base/wait.h).
#pragma once

#include <cstdint>

namespace base {

// [low, high): stacks grow down, from just below `high` towards `low`.
struct StackBounds {
  std::uintptr_t low = 0;
  std::uintptr_t high = 0;
  bool Known() const { return low < high; }
  bool Holds(std::uintptr_t address) const { return low <= address && address < high; }
};

// Where the caller's frame is: near enough the stack pointer for measuring how much stack is
// left (the frame's own address, not a local's, which AddressSanitizer may move off the stack).
[[gnu::always_inline]] inline std::uintptr_t StackPointer() {
  return reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
}

// The stack the caller runs on: the one named with SetCurrentStack while it holds the caller's
// frame, else this thread's own; empty when the caller runs on a stack that neither is (a
// coroutine whose layer names no stack).
StackBounds CurrentStack();

// The coroutine layer names the stack of the coroutine it runs on this thread now; {} when the
// thread goes back to its own stack.
void SetCurrentStack(StackBounds bounds);

}  // namespace base
