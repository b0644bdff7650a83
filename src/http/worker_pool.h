// File: http/worker_pool.h
//
// A fixed number of threads running posted jobs in the order posted.
//
//   WorkerPool pool(64);
//   pool.Post([] { Answer(); });
//
// Thread-safe. The destructor runs the jobs already posted, then joins.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace kelto::http {

class WorkerPool {
 public:
  explicit WorkerPool(size_t threads);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  void Post(std::function<void()> job);

 private:
  void Run();

  std::mutex mu_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> jobs_;  // guarded by mu_
  size_t sleeping_ = 0;                     // guarded by mu_
  bool quitting_ = false;                   // guarded by mu_
  std::vector<std::thread> threads_;
};

}  // namespace kelto::http
