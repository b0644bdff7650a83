// File: http/worker_pool.h
//
// A fixed number of threads running posted jobs in the order posted.
//
//   WorkerPool pool(64);
//   pool.Post([] { Answer(); });
//
// Thread-safe. The destructor runs the jobs already posted, then joins.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <thread>
#include <vector>

#include "util/mutex.h"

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

  Mutex mu_;
  CondVar ready_;  // a job posted, or quitting
  std::deque<std::function<void()>> jobs_ GUARDED_BY(mu_);
  size_t sleeping_ GUARDED_BY(mu_) = 0;
  bool quitting_ GUARDED_BY(mu_) = false;
  std::vector<std::thread> threads_;  // started by the constructor, joined by the destructor
};

}  // namespace kelto::http
