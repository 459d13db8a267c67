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
// How long an idle worker in a slot spins: enough to catch the next request of a busy
// server, too short to cost anything noticeable when it is quiet.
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
  for (auto& slot : slots_) {
    if (slot.load(std::memory_order_relaxed) == nullptr) continue;
    if (Worker* w = slot.exchange(nullptr, std::memory_order_acq_rel)) {
      w->job = job;
      w->state.store(2, std::memory_order_release);  // it spins: no wake needed
      return;
    }
  }
  Worker* w = nullptr;
  {
    std::lock_guard lock(mu_);
    if (idle_.empty()) {
      queue_.push_back(job);
      queued_.fetch_add(1, std::memory_order_release);
      return;
    }
    w = idle_.back();
    idle_.pop_back();
    w->job = job;
  }
  if (w->state.exchange(2, std::memory_order_acq_rel) == 1) FutexWake(w->state);
}

HandlerPool::Job* HandlerPool::TakeQueued() {
  if (queue_.empty()) return nullptr;
  Job* job = queue_.front();
  queue_.pop_front();
  queued_.fetch_sub(1, std::memory_order_relaxed);
  return job;
}

void HandlerPool::Loop(Worker& w) {
  for (;;) {
    if (queued_.load(std::memory_order_acquire) > 0) {
      Job* job = nullptr;
      {
        std::lock_guard lock(mu_);
        job = TakeQueued();
      }
      if (job != nullptr) {
        job->Run();
        continue;
      }
    }

    // Spin in a free slot for a while.
    w.state.store(0, std::memory_order_relaxed);
    int slot = -1;
    for (int i = 0; i < kSlots; ++i) {
      Worker* expected = nullptr;
      if (slots_[i].compare_exchange_strong(expected, &w, std::memory_order_acq_rel)) {
        slot = i;
        break;
      }
    }
    if (slot >= 0) {
      const auto until = std::chrono::steady_clock::now() + kSpinTime;
      for (int i = 0;; ++i) {
        if (w.state.load(std::memory_order_acquire) == 2) break;
        if ((i & 63) == 63 && std::chrono::steady_clock::now() >= until) break;
        HTTP_CPU_RELAX();
      }
      if (w.state.load(std::memory_order_acquire) != 2) {
        Worker* self = &w;
        if (!slots_[slot].compare_exchange_strong(self, nullptr, std::memory_order_acq_rel)) {
          // A Post took this worker out of the slot: its job is on the way.
          while (w.state.load(std::memory_order_acquire) != 2) HTTP_CPU_RELAX();
        }
      }
      if (w.state.load(std::memory_order_acquire) == 2) {
        Job* job = w.job;
        w.job = nullptr;
        if (job != nullptr) job->Run();
        continue;
      }
    }

    // Sleep until Post hands this worker a job (or Join wakes it with none).
    Job* job = nullptr;
    {
      std::lock_guard lock(mu_);
      job = TakeQueued();
      if (job == nullptr) {
        if (stopping_) return;
        w.state.store(0, std::memory_order_relaxed);
        idle_.push_back(&w);
      }
    }
    if (job == nullptr) {
      if (w.state.exchange(1, std::memory_order_acq_rel) != 2) {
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
