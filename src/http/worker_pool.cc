#include "http/worker_pool.h"

#include <utility>

namespace kelto::http {

WorkerPool::WorkerPool(size_t threads) {
  threads_.reserve(threads);
  for (size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { Run(); });
}

WorkerPool::~WorkerPool() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    quitting_ = true;
  }
  ready_.notify_all();
  for (std::thread& thread : threads_) thread.join();
}

void WorkerPool::Post(std::function<void()> job) {
  bool wake;
  {
    std::lock_guard<std::mutex> lock(mu_);
    jobs_.push_back(std::move(job));
    // A worker that is awake takes the job when it finishes its own; waking
    // one costs a system call, so only when one sleeps.
    wake = sleeping_ > 0;
  }
  if (wake) ready_.notify_one();
}

void WorkerPool::Run() {
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    if (jobs_.empty()) {
      if (quitting_) return;
      ++sleeping_;
      ready_.wait(lock);
      --sleeping_;
      continue;
    }
    std::function<void()> job = std::move(jobs_.front());
    jobs_.pop_front();
    lock.unlock();
    job();
    job = nullptr;  // its captures are released outside the lock
    lock.lock();
  }
}

}  // namespace kelto::http
