#include "http/worker_pool.h"

#include <utility>

namespace kelto::http {

WorkerPool::WorkerPool(size_t threads) {
  threads_.reserve(threads);
  for (size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { Run(); });
}

WorkerPool::~WorkerPool() {
  {
    MutexLock lock(&mu_);
    quitting_ = true;
  }
  ready_.SignalAll();
  for (std::thread& thread : threads_) thread.join();
}

void WorkerPool::Post(std::function<void()> job) {
  bool wake;
  {
    MutexLock lock(&mu_);
    jobs_.push_back(std::move(job));
    // A worker that is awake takes the job when it finishes its own; waking
    // one costs a system call, so only when one sleeps.
    wake = sleeping_ > 0;
  }
  if (wake) ready_.Signal();
}

void WorkerPool::Run() {
  MutexLock lock(&mu_);
  for (;;) {
    if (jobs_.empty()) {
      if (quitting_) return;
      ++sleeping_;
      ready_.Wait(&mu_);
      --sleeping_;
      continue;
    }
    std::function<void()> job = std::move(jobs_.front());
    jobs_.pop_front();
    MutexUnlock unlocked(&mu_);
    job();
    job = nullptr;  // its captures are released outside the lock
  }
}

}  // namespace kelto::http
