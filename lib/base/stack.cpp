#include "lib/base/stack.h"

#include <pthread.h>

namespace base {
namespace {

thread_local StackBounds t_named;
thread_local StackBounds t_own;
thread_local bool t_own_known = false;

// This thread's own stack, as the threads library knows it (for the main thread it reads the
// process's memory map once, so it is asked once per thread).
StackBounds OwnStack() {
  if (t_own_known) return t_own;
  t_own_known = true;
  pthread_attr_t attr;
  if (::pthread_getattr_np(::pthread_self(), &attr) != 0) return t_own;
  void* addr = nullptr;
  std::size_t size = 0;
  if (::pthread_attr_getstack(&attr, &addr, &size) == 0 && addr != nullptr && size > 0) {
    // The guard below the stack lies outside [addr, addr + size).
    t_own.low = reinterpret_cast<std::uintptr_t>(addr);
    t_own.high = t_own.low + size;
  }
  ::pthread_attr_destroy(&attr);
  return t_own;
}

}  // namespace

StackBounds CurrentStack() {
  const std::uintptr_t sp = StackPointer();
  if (t_named.Holds(sp)) return t_named;
  const StackBounds own = OwnStack();
  if (own.Holds(sp)) return own;
  return {};
}

void SetCurrentStack(StackBounds bounds) { t_named = bounds; }

}  // namespace base
