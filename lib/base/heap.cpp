#include "lib/base/heap.h"

#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <exception>
#include <string>

namespace base {

std::size_t ResidentBytes() {
  const int fd = ::open("/proc/self/statm", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  char buf[128];
  const ssize_t n = ::read(fd, buf, sizeof buf - 1);
  ::close(fd);
  if (n <= 0) return 0;
  buf[n] = '\0';
  // "size resident shared ...", in pages.
  char* rest = nullptr;
  (void)std::strtoull(buf, &rest, 10);
  const unsigned long long pages = std::strtoull(rest, nullptr, 10);
  static const long page = ::sysconf(_SC_PAGESIZE);
  return static_cast<std::size_t>(pages) * static_cast<std::size_t>(page > 0 ? page : 4096);
}

HeapReturner::~HeapReturner() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stop_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

Error HeapReturner::Start(std::chrono::milliseconds period, std::size_t slack) {
  if (thread_.joinable()) return {};
  try {
    thread_ = std::thread([this, period, slack] { Run(period, slack); });
  } catch (const std::exception& e) {
    return InternalError(std::string("heap returner: ") + e.what());
  }
  return {};
}

namespace {

// Resident bytes beyond what the allocator has handed out: freed memory it still holds, plus
// what is not the heap's (code, stacks), which stays about the same. During a burst this
// stays flat, since what is resident is in use; after it, it jumps by what was freed.
std::size_t HeldBeyondUse() {
  const struct mallinfo2 info = ::mallinfo2();
  const std::size_t used = info.uordblks + info.hblkhd;
  const std::size_t resident = ResidentBytes();
  return resident > used ? resident - used : 0;
}

}  // namespace

void HeapReturner::Run(std::chrono::milliseconds period, std::size_t slack) {
  // The first look returns whatever is free already (start-up's own garbage, or a burst
  // before the start); from then on only growth counts.
  std::size_t base = 0;
  std::unique_lock<std::mutex> lock(mu_);
  while (!wake_.wait_for(lock, period, [this] { return stop_; })) {
    lock.unlock();
    const std::size_t held = HeldBeyondUse();
    if (held > base + slack) {
      (void)::malloc_trim(0);
      // Never above what was held before: memory freed while the trim ran, which it may not
      // have reached, must still count as growth at the next look.
      base = std::min(HeldBeyondUse(), held);
    } else if (held < base) {
      base = held;  // memory went back or into use: measure growth from here
    }
    lock.lock();
  }
}

}  // namespace base
