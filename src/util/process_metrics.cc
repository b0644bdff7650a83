#include "util/process_metrics.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "util/strings.h"
#include "util/version.h"

namespace kelto::metrics {
namespace {

// The fields of /proc/self/stat after the command name (which may hold
// blanks and parentheses, so it is skipped up to its last ')'): the first
// one returned is the process state, field 3.
std::vector<std::string> StatFields() {
  std::ifstream in("/proc/self/stat");
  std::string line;
  std::getline(in, line);
  const size_t close = line.rfind(')');
  std::vector<std::string> fields;
  if (close == std::string::npos) return fields;
  std::istringstream rest(line.substr(close + 1));
  for (std::string field; rest >> field;) fields.push_back(field);
  return fields;
}

// Field `number` of /proc/self/stat (as proc(5) numbers them) as a number;
// 0 when it cannot be read.
double StatField(const std::vector<std::string>& fields, size_t number) {
  const size_t index = number - 3;
  if (index >= fields.size()) return 0;
  return static_cast<double>(ParseInt64(fields[index]).value_or(0));
}

double ResidentBytes() {
  std::ifstream in("/proc/self/statm");
  int64_t size = 0;
  int64_t resident = 0;
  if (!(in >> size >> resident)) return 0;
  return static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE));
}

double OpenDescriptors() {
  std::error_code ec;
  double count = 0;
  for (std::filesystem::directory_iterator it("/proc/self/fd", ec), end; !ec && it != end;
       it.increment(ec)) {
    ++count;
  }
  // The directory's own descriptor, open while it is read, is not the process's.
  return count > 0 ? count - 1 : 0;
}

// Seconds since the epoch of the machine's boot (the "btime" of /proc/stat).
double BootTime() {
  std::ifstream in("/proc/stat");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("btime ")) {
      return static_cast<double>(ParseInt64(TrimSpace(line.substr(6))).value_or(0));
    }
  }
  return 0;
}

double StartTime() {
  const double ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
  const double boot = BootTime();
  if (ticks <= 0 || boot <= 0) return static_cast<double>(NowUnixMillis()) / 1000;
  return boot + StatField(StatFields(), 22) / ticks;
}

}  // namespace

void RegisterProcessMetrics(Registry& registry) {
  registry.SetGaugeFunction("kelto_process_resident_memory_bytes", "Resident memory, in bytes.",
                            {}, ResidentBytes);
  registry.SetGaugeFunction("kelto_process_open_fds", "Open file descriptors.", {},
                            OpenDescriptors);
  registry.SetGaugeFunction("kelto_process_threads", "Threads of the process.", {},
                            [] { return StatField(StatFields(), 20); });
  // Read once: it does not change.
  const double started = StartTime();
  registry.SetGaugeFunction("kelto_process_start_time_seconds",
                            "When the process started, in seconds since the Unix epoch.", {},
                            [started] { return started; });
  registry.SetGaugeFunction("kelto_build_info", "The version of this build; always 1.",
                            {{"version", std::string(kVersion)}}, [] { return 1.0; });
}

}  // namespace kelto::metrics
