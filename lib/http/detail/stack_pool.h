// Coroutine stacks of one event loop, each behind a guard page, a few kept for reuse; and
// what keeps AddressSanitizer truthful about stacks it cannot see switched.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <mutex>
#include <new>
#include <vector>

#include <boost/context/stack_context.hpp>

#if defined(__SANITIZE_ADDRESS__)
#define WEB_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define WEB_ASAN 1
#endif
#endif
#ifdef WEB_ASAN
#include <sanitizer/asan_interface.h>
#endif

namespace http::detail {

// Coroutine stacks of one loop: mapped with a guard page below, so an overflow faults
// instead of writing over the heap. A few freed stacks are kept for the next coroutine
// (their pages stay mapped, that is the point: no mmap and no page faults per request);
// beyond that they are unmapped at once, so a burst leaves at most kKeptStacks behind.
class StackPool {
 public:
  static constexpr std::size_t kKeptStacks = 2;
  explicit StackPool(std::size_t size) : size_(size) {}
  ~StackPool() {
    for (void* p : free_) ::munmap(p, size_ + Page());
  }
  StackPool(const StackPool&) = delete;
  StackPool& operator=(const StackPool&) = delete;

  boost::context::stack_context Take() {
    void* base = nullptr;
    if (!free_.empty()) {
      base = free_.back();
      free_.pop_back();
    } else {
      base = ::mmap(nullptr, size_ + Page(), PROT_READ | PROT_WRITE,
                    MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
      if (base == MAP_FAILED) throw std::bad_alloc();
      if (::mprotect(base, Page(), PROT_NONE) != 0) {
        ::munmap(base, size_ + Page());
        throw std::bad_alloc();
      }
    }
    boost::context::stack_context sc;
    sc.size = size_;
    sc.sp = static_cast<char*>(base) + Page() + size_;  // stacks grow down
    return sc;
  }
  void Give(boost::context::stack_context& sc) {
    void* base = static_cast<char*>(sc.sp) - size_ - Page();
#ifdef WEB_ASAN
    __asan_unpoison_memory_region(static_cast<char*>(base) + Page(), size_);
#endif
    if (free_.size() < kKeptStacks) {
      free_.push_back(base);
    } else {
      ::munmap(base, size_ + Page());
    }
  }

 private:
  static std::size_t Page() {
    static const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    return page;
  }
  std::size_t size_;
  std::vector<void*> free_;
};

// AddressSanitizer does not know the coroutine stacks (Debian's Boost.Context switches
// them without telling it), so an exception thrown on one leaves the shadow of the frames
// it unwound poisoned, and later frames there report false overflows. Clearing the shadow
// of the dead part of the stack after a handler, and of a whole stack when it is reused,
// keeps the AddressSanitizer tree truthful. Nothing in other builds.
#ifdef WEB_ASAN
[[gnu::noinline]] inline void ClearDeadStackShadow(const char* low) {
  volatile char here = 0;
  const char* sp = const_cast<const char*>(&here) - 64;
  if (sp > low) __asan_unpoison_memory_region(low, static_cast<std::size_t>(sp - low));
}
// AddressSanitizer warns, once per process, that it cannot clear a foreign stack when the
// first exception is thrown on one; have that warning at the first coroutine, not in the
// middle of whatever a failing handler logs.
inline void WarnAboutForeignStacksEarly() {
  static std::once_flag once;
  std::call_once(once, [] { __asan_handle_no_return(); });
}
#else
inline void ClearDeadStackShadow(const char*) {}
inline void WarnAboutForeignStacksEarly() {}
#endif

// The stack allocator handed to asio::spawn: a view of its loop's pool.
struct PooledStack {
  StackPool* pool;
  boost::context::stack_context allocate() { return pool->Take(); }
  void deallocate(boost::context::stack_context& sc) { pool->Give(sc); }
};

}  // namespace http::detail
