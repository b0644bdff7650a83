// The fault points of kelto-admin-faults, the test-only build of the panel:
// KELTO_FAULT=<name>[:<n>] kills the process the n-th time the point <name>
// is reached, and KELTO_FAULT_SCHEDULE=<job>=<schedule> runs one fixed job on
// another schedule. Not part of kelto_core; see util/fault_point.h.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "util/fault_point.h"

namespace kelto {
namespace {

struct Armed {
  std::string name;  // empty: no fault point is armed
  int64_t at = 1;    // the hit that kills
  std::atomic<int64_t> hits{0};
};

void WriteStderr(std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
    if (n <= 0) return;
    text.remove_prefix(static_cast<size_t>(n));
  }
}

// A setting the tests got wrong must not pass for a point never reached.
[[noreturn]] void RefuseSetting(std::string_view setting) {
  WriteStderr("KELTO_FAULT: expected <name> or <name>:<count> with a count of 1 or more, got '");
  WriteStderr(setting);
  WriteStderr("'\n");
  std::abort();
}

Armed* ReadSetting() {
  auto* armed = new Armed;  // never destroyed: fault points may run during exit
  const char* value = std::getenv("KELTO_FAULT");
  if (value == nullptr || *value == '\0') return armed;
  std::string_view setting(value);
  size_t colon = setting.rfind(':');
  armed->name = std::string(setting.substr(0, colon));
  if (colon != std::string_view::npos) {
    std::string_view count = setting.substr(colon + 1);
    auto [end, error] = std::from_chars(count.data(), count.data() + count.size(), armed->at);
    if (error != std::errc() || end != count.data() + count.size() || armed->at < 1) {
      RefuseSetting(setting);
    }
  }
  if (armed->name.empty()) RefuseSetting(setting);
  return armed;
}

// Read as the program starts, so that a malformed setting stops it at once.
Armed* const g_armed = ReadSetting();

struct Rescheduled {
  std::string job;  // empty: every job keeps its schedule
  std::string schedule;
};

Rescheduled* ReadSchedule() {
  auto* rescheduled = new Rescheduled;  // never destroyed, like the armed point
  const char* value = std::getenv("KELTO_FAULT_SCHEDULE");
  if (value == nullptr || *value == '\0') return rescheduled;
  std::string_view setting(value);
  size_t equals = setting.find('=');
  if (equals == std::string_view::npos || equals == 0 || equals + 1 == setting.size()) {
    WriteStderr("KELTO_FAULT_SCHEDULE: expected <job>=<schedule>, got '");
    WriteStderr(setting);
    WriteStderr("'\n");
    std::abort();
  }
  rescheduled->job = std::string(setting.substr(0, equals));
  rescheduled->schedule = std::string(setting.substr(equals + 1));
  return rescheduled;
}

Rescheduled* const g_rescheduled = ReadSchedule();

}  // namespace

void FaultPoint(std::string_view name) {
  if (g_armed->name.empty() || name != g_armed->name) return;
  int64_t hit = g_armed->hits.fetch_add(1, std::memory_order_relaxed) + 1;
  if (hit != g_armed->at) return;
  std::string line = "fault point " + g_armed->name + ":" + std::to_string(hit) + " reached: SIGKILL\n";
  WriteStderr(line);
  ::raise(SIGKILL);
}

std::string FaultSchedule(std::string_view job, std::string_view schedule) {
  if (!g_rescheduled->job.empty() && job == g_rescheduled->job) return g_rescheduled->schedule;
  return std::string(schedule);
}

}  // namespace kelto
