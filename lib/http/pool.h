// The bounded pool of threads that run handlers (blocking code). A job goes straight to the
// worker that went idle last (its caches are warm); a few idle workers spin briefly before
// they sleep, so a busy server hands over jobs without waking threads through the kernel.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <semaphore>
#include <thread>
#include <vector>

namespace http {

class HandlerPool {
 public:
  class Job {
   public:
    virtual ~Job() = default;
    virtual void Run() = 0;  // runs once, then the pool deletes the job
  };

  explicit HandlerPool(int threads);
  ~HandlerPool();  // Join()
  HandlerPool(const HandlerPool&) = delete;
  HandlerPool& operator=(const HandlerPool&) = delete;

  void Post(std::unique_ptr<Job> job);
  // Runs every job posted so far (and those they post), then ends the threads.
  void Join();

 private:
  struct Worker {
    // 0: looking for work, 1: asleep on `wake`, 2: handed a job.
    std::atomic<int> state{0};
    Job* job = nullptr;  // set under mu_ before state becomes 2
    std::binary_semaphore wake{0};
  };
  void Loop(Worker& w);

  // Guards queue_, idle_ and stopping_.
  std::mutex mu_;
  std::deque<Job*> queue_;
  std::vector<Worker*> idle_;
  bool stopping_ = false;
  std::atomic<int> spinners_{0};
  std::vector<std::unique_ptr<Worker>> workers_;
  std::vector<std::thread> threads_;
};

}  // namespace http
