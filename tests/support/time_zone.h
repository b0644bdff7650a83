// File: tests/support/time_zone.h
//
// The process's local time zone, changed for one scope.
#pragma once

#include <stdlib.h>
#include <time.h>

#include <optional>
#include <string>

namespace kelto::testing {

// Sets TZ (a POSIX zone such as "UTC0" or "UTC-3") for one scope.
class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const char* zone) {
    if (const char* old = getenv("TZ")) old_ = old;
    setenv("TZ", zone, 1);
    tzset();
  }
  ~ScopedTimeZone() {
    if (old_.has_value()) {
      setenv("TZ", old_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }
  ScopedTimeZone(const ScopedTimeZone&) = delete;
  ScopedTimeZone& operator=(const ScopedTimeZone&) = delete;

 private:
  std::optional<std::string> old_;
};

}  // namespace kelto::testing
