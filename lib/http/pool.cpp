#include "lib/http/pool.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define HTTP_CPU_RELAX() _mm_pause()
#else
#define HTTP_CPU_RELAX() std::this_thread::yield()
#endif

namespace http {
namespace {
// At most this many idle workers spin at a time, each for this long: enough to catch the
// next request of a busy server, too short to cost anything noticeable when it is quiet.
constexpr int kMaxSpinners = 2;
constexpr auto kSpinTime = std::chrono::microseconds(50);
// The state word is waited on directly: std::binary_semaphore yields the CPU a few times
// before it sleeps, a cost paid on every hand-off.
static_assert(sizeof(std::atomic<int>) == sizeof(int));
void FutexWait(std::atomic<int>& word, int expected) {
  ::syscall(SYS_futex, reinterpret_cast<int*>(&word), FUTEX_WAIT_PRIVATE, expected, nullptr, nullptr, 0);
}
void FutexWake(std::atomic<int>& word) {
  ::syscall(SYS_futex, reinterpret_cast<int*>(&word), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

}  // namespace

HandlerPool::HandlerPool(int threads) {
  if (threads < 1) threads = 1;
  for (int i = 0; i < threads; ++i) workers_.push_back(std::make_unique<Worker>());
  for (int i = 0; i < threads; ++i) {
    threads_.emplace_back([this, w = workers_[i].get()] { Loop(*w); });
  }
}

HandlerPool::~HandlerPool() { Join(); }

void HandlerPool::Post(Job* job) {
  Worker* w = nullptr;
  {
    std::lock_guard lock(mu_);
    if (idle_.empty()) {
      queue_.push_back(job);
      return;
    }
    auto pick = idle_.end() - 1;
    for (auto it = idle_.rbegin(); it != idle_.rend(); ++it) {
      if ((*it)->spinning.load(std::memory_order_relaxed)) {
        pick = std::prev(it.base());
        break;
      }
    }
    w = *pick;
    idle_.erase(pick);
    w->job = job;
  }
  if (w->state.exchange(2, std::memory_order_acq_rel) == 1) FutexWake(w->state);
}

void HandlerPool::Loop(Worker& w) {
  for (;;) {
    Job* job = nullptr;
    {
      std::lock_guard lock(mu_);
      if (!queue_.empty()) {
        job = queue_.front();
        queue_.pop_front();
      } else if (stopping_) {
        return;
      } else {
        w.state.store(0, std::memory_order_relaxed);
        idle_.push_back(&w);
      }
    }
    if (job == nullptr) {
      // Idle: wait until Post hands this worker a job (or Join wakes it with none).
      bool handed = false;
      if (spinners_.fetch_add(1, std::memory_order_relaxed) < kMaxSpinners) {
        w.spinning.store(true, std::memory_order_relaxed);
        const auto until = std::chrono::steady_clock::now() + kSpinTime;
        for (int i = 0; !handed; ++i) {
          if (w.state.load(std::memory_order_acquire) == 2) {
            handed = true;
          } else if ((i & 63) == 63 && std::chrono::steady_clock::now() >= until) {
            break;
          } else {
            HTTP_CPU_RELAX();
          }
        }
        w.spinning.store(false, std::memory_order_relaxed);
      }
      spinners_.fetch_sub(1, std::memory_order_relaxed);
      if (!handed && w.state.exchange(1, std::memory_order_acq_rel) != 2) {
        while (w.state.load(std::memory_order_acquire) == 1) FutexWait(w.state, 1);
      }
      // Post (or Join) wrote w.job before setting state 2, which this thread has seen.
      job = w.job;
      w.job = nullptr;
      if (job == nullptr) continue;  // woken to stop
    }
    job->Run();
  }
}

void HandlerPool::Join() {
  std::vector<Worker*> sleeping;
  {
    std::lock_guard lock(mu_);
    if (stopping_ && threads_.empty()) return;
    stopping_ = true;
    sleeping.swap(idle_);
  }
  for (Worker* w : sleeping) {
    if (w->state.exchange(2, std::memory_order_acq_rel) == 1) FutexWake(w->state);
  }
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
  threads_.clear();
  // Jobs posted after the last worker left never run; drop them (their owners go with them).
  std::lock_guard lock(mu_);
  for (Job* job : queue_) job->Drop();
  queue_.clear();
}

}  // namespace http
