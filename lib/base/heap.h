// Giving back to the system the heap memory a burst of large requests freed. The allocator
// keeps freed memory for reuse, and with several heaps shared by the loops a burst leaves each
// heap holding its own share of the peak long after the requests are gone, in pieces it would
// return only if they reached the top of its heap.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <thread>

#include "lib/base/error.h"

namespace base {

// A thread that looks every `period` at how much of the resident set the allocator holds
// without having handed it out (the resident set less the bytes in use), and, at its first
// look and whenever that grew by more than `slack` bytes since the last look that returned
// memory, has the allocator return the free pages of all its heaps (malloc_trim). While a
// burst lasts its memory is in use and nothing is trimmed; once it ends, what it freed goes
// back. Costs a read of /proc/self/statm and the allocator's statistics per period. Stops
// and joins when destroyed.
class HeapReturner {
 public:
  HeapReturner() = default;
  HeapReturner(const HeapReturner&) = delete;
  HeapReturner& operator=(const HeapReturner&) = delete;
  ~HeapReturner();

  // Starts the thread; an error when it cannot be started (the process then keeps what it
  // freed, as without this).
  [[nodiscard]] Error Start(std::chrono::milliseconds period = std::chrono::seconds(1),
                            std::size_t slack = std::size_t{8} << 20);

 private:
  void Run(std::chrono::milliseconds period, std::size_t slack);

  std::mutex mu_;
  std::condition_variable wake_;
  bool stop_ = false;
  std::thread thread_;
};

// Resident bytes of this process (from /proc/self/statm); 0 when unknown.
std::size_t ResidentBytes();

}  // namespace base
