// The bounded pool of threads that run handlers (blocking code). A job goes straight to an
// idle worker: first to one of the (at most two) workers spinning briefly for work, without
// a lock; else to a sleeping one. A busy server so hands over jobs without the kernel.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace http {

class HandlerPool {
 public:
  // A job lives where its owner put it (no allocation per job); the pool calls exactly one
  // of Run or Drop, after which it never touches the job again.
  class Job {
   public:
    virtual void Run() = 0;
    virtual void Drop() = 0;  // the pool is gone before the job ran

   protected:
    ~Job() = default;
  };

  explicit HandlerPool(int threads);
  ~HandlerPool();  // Join()
  HandlerPool(const HandlerPool&) = delete;
  HandlerPool& operator=(const HandlerPool&) = delete;

  void Post(Job* job);
  // Runs every job posted so far (and those they post), then ends the threads.
  void Join();

 private:
  struct Worker {
    // 0: looking for work, 1: asleep (futex on this word), 2: handed a job.
    std::atomic<int> state{0};
    Job* job = nullptr;  // written by Post before state becomes 2, then read by the worker
  };
  void Loop(Worker& w);
  Job* TakeQueued();  // under mu_

  // Guards queue_, idle_ and stopping_.
  std::mutex mu_;
  std::deque<Job*> queue_;
  std::vector<Worker*> idle_;
  bool stopping_ = false;
  std::atomic<int> queued_{0};  // queue_.size(), readable without the lock (a hint)
  // Workers spinning for a job publish themselves here; Post takes one with an exchange,
  // without the lock.
  static constexpr int kSlots = 2;
  std::atomic<Worker*> slots_[kSlots] = {};
  std::vector<std::unique_ptr<Worker>> workers_;
  std::vector<std::thread> threads_;
};

}  // namespace http
