#include "lib/http/pool.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define HTTP_CPU_RELAX() _mm_pause()
#else
#define HTTP_CPU_RELAX() std::this_thread::yield()
#endif

namespace http {
namespace {
// At most this many idle workers spin at a time, each for about this many pauses (tens of
// microseconds): long enough to catch the next request of a busy server, short enough to
// cost nothing noticeable when it is quiet.
constexpr int kMaxSpinners = 2;
constexpr int kSpins = 4000;
}  // namespace

HandlerPool::HandlerPool(int threads) {
  if (threads < 1) threads = 1;
  for (int i = 0; i < threads; ++i) workers_.push_back(std::make_unique<Worker>());
  for (int i = 0; i < threads; ++i) {
    threads_.emplace_back([this, w = workers_[i].get()] { Loop(*w); });
  }
}

HandlerPool::~HandlerPool() { Join(); }

void HandlerPool::Post(std::unique_ptr<Job> job) {
  Worker* w = nullptr;
  {
    std::lock_guard lock(mu_);
    if (idle_.empty()) {
      queue_.push_back(job.release());
      return;
    }
    w = idle_.back();
    idle_.pop_back();
    w->job = job.release();
  }
  if (w->state.exchange(2, std::memory_order_acq_rel) == 1) w->wake.release();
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
        w.job = nullptr;
        idle_.push_back(&w);
      }
    }
    if (job == nullptr) {
      // Idle: wait until Post hands this worker a job (or Join wakes it with none).
      bool handed = false;
      if (spinners_.fetch_add(1, std::memory_order_relaxed) < kMaxSpinners) {
        for (int i = 0; i < kSpins; ++i) {
          if (w.state.load(std::memory_order_acquire) == 2) {
            handed = true;
            break;
          }
          HTTP_CPU_RELAX();
        }
      }
      spinners_.fetch_sub(1, std::memory_order_relaxed);
      if (!handed && w.state.exchange(1, std::memory_order_acq_rel) != 2) w.wake.acquire();
      std::lock_guard lock(mu_);
      job = w.job;
      w.job = nullptr;
      if (job == nullptr) continue;  // woken to stop
    }
    job->Run();
    delete job;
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
    if (w->state.exchange(2, std::memory_order_acq_rel) == 1) w->wake.release();
  }
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
  threads_.clear();
  // Jobs posted after the last worker left never run; drop them (their owners go with them).
  std::lock_guard lock(mu_);
  for (Job* job : queue_) delete job;
  queue_.clear();
}

}  // namespace http
