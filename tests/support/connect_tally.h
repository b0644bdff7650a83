// Counts the answers of the Hysteria2 stand-in's ConnectAsync calls as they
// arrive, for tests that fire a storm of attempts and wait for its outcome.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>

#include "sim.h"

namespace kelto::testing {

// Counts the answers of the stand-in's ConnectAsync calls as they arrive.
class ConnectTally {
 public:
  // The callback for one ConnectAsync call.
  std::function<void(sim::ConnectResult)> Add() {
    return [this](sim::ConnectResult result) {
      std::lock_guard<std::mutex> lock(mu_);
      (result.ok ? admitted_ : refused_)++;
      changed_.notify_all();
    };
  }

  // Waits up to `timeout` until `done(admitted, refused)` holds; false when
  // it never did.
  bool WaitUntil(std::chrono::milliseconds timeout,
                 const std::function<bool(int admitted, int refused)>& done) {
    std::unique_lock<std::mutex> lock(mu_);
    return changed_.wait_for(lock, timeout, [&] { return done(admitted_, refused_); });
  }

  int admitted() {
    std::lock_guard<std::mutex> lock(mu_);
    return admitted_;
  }
  int refused() {
    std::lock_guard<std::mutex> lock(mu_);
    return refused_;
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  int admitted_ = 0;
  int refused_ = 0;
};

}  // namespace kelto::testing
