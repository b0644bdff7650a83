// File: tests/service/scripted_query.h
//
// An online query whose calls a test holds open and lets go one by one, and
// a wait for a condition that another thread brings about.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "hysteria/traffic_stats.h"
#include "service/admission/online_query.h"

namespace kelto::testing {

// Blocks until `done` holds; gives up with a failure after a minute so a
// broken build fails instead of hanging.
inline void SpinUntil(const std::function<bool()>& done) {
  auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (!done()) {
    if (std::chrono::steady_clock::now() > give_up) {
      ADD_FAILURE() << "condition never held";
      return;
    }
    std::this_thread::yield();
  }
}

// A query function whose calls the test holds open and lets go one by one.
// Call n answers {"query": n}, or fails when n is in `failing`.
class ScriptedQuery {
 public:
  Result<Hysteria2OnlineMap> operator()() {
    std::unique_lock lock(mu_);
    const int number = ++started_;
    changed_.notify_all();
    changed_.wait(lock, [&] { return released_ >= number; });
    if (failing_.contains(number)) return kHttpConnectionError;
    return Hysteria2OnlineMap{{"query", number}};
  }

  SharedOnlineQuery::Query AsQuery() {
    return [this] { return (*this)(); };
  }

  void AwaitStarted(int number) {
    std::unique_lock lock(mu_);
    changed_.wait(lock, [&] { return started_ >= number; });
  }

  // Lets calls up to `number` return, also ones not yet made.
  void ReleaseUpTo(int number) {
    std::lock_guard lock(mu_);
    released_ = number;
    changed_.notify_all();
  }

  void Fail(int number) {
    std::lock_guard lock(mu_);
    failing_.insert(number);
  }

  int started() {
    std::lock_guard lock(mu_);
    return started_;
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  int started_ = 0;
  int released_ = 0;
  std::set<int> failing_;
};

}  // namespace kelto::testing
