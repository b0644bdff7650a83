// File: util/cleanup.h
//
// Runs a callback when the scope ends, on every exit path, unless cancelled.
//
//   auto close_db = Cleanup([] { CloseSqliteDB(); });
#pragma once

#include <utility>

namespace kelto {

template <typename F>
class [[nodiscard]] Cleanup {
 public:
  explicit Cleanup(F callback) : callback_(std::move(callback)) {}
  Cleanup(const Cleanup&) = delete;
  Cleanup& operator=(const Cleanup&) = delete;
  ~Cleanup() {
    if (armed_) callback_();
  }
  void Cancel() { armed_ = false; }

 private:
  F callback_;
  bool armed_ = true;
};

}  // namespace kelto
