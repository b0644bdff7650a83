#include "hysteria/server_config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <memory>
#include <utility>

#include <fmt/format.h>

#include "util/cleanup.h"
#include "util/log.h"
#include "util/mutex.h"
#include "util/paths.h"
#include "util/thread_annotations.h"

// Reading Hysteria2's configuration file, and the decoded reading kept while
// the file is unchanged.

namespace kelto {

namespace {

// The C library's text for an errno value, starting in lower case as it
// follows a colon ("no such file or directory").
std::string ErrnoText(int error) {
  char buffer[256];
  std::string text = strerror_r(error, buffer, sizeof(buffer));
  if (text.size() > 1 && text[0] >= 'A' && text[0] <= 'Z' && text[1] >= 'a' && text[1] <= 'z') {
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  return text;
}

Error PathError(std::string_view operation, const std::string& path, int error) {
  return Error(fmt::format("{} {}: {}", operation, path, ErrnoText(error)));
}

int64_t Nanoseconds(const timespec& time) {
  return static_cast<int64_t>(time.tv_sec) * 1'000'000'000 + time.tv_nsec;
}

struct FileReading {
  std::string text;
  struct stat info {};
  int64_t checked_at_ns = 0;  // wall clock taken just before the fstat
};

Result<FileReading> ReadConfigFile(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(PathError("open", path, errno));
  Cleanup close_fd([fd] { close(fd); });

  FileReading reading;
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  reading.checked_at_ns = Nanoseconds(now);
  if (fstat(fd, &reading.info) != 0) return Fail(PathError("stat", path, errno));
  if (reading.info.st_size > 0) reading.text.reserve(static_cast<size_t>(reading.info.st_size));
  char buffer[16 * 1024];
  while (true) {
    ssize_t count = read(fd, buffer, sizeof(buffer));
    if (count < 0) {
      if (errno == EINTR) continue;
      return Fail(PathError("read", path, errno));
    }
    if (count == 0) break;
    reading.text.append(buffer, static_cast<size_t>(count));
  }
  return reading;
}

struct FileIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  int64_t modified_ns = 0;
  int64_t changed_ns = 0;

  static FileIdentity Of(const struct stat& info) {
    return {info.st_dev, info.st_ino, info.st_size, Nanoseconds(info.st_mtim),
            Nanoseconds(info.st_ctim)};
  }
  bool operator==(const FileIdentity&) const = default;
};

// One decoded reading of the file, with the port lookup's outcome.
struct Snapshot {
  Result<Hysteria2ServerConfig> config;
  Result<int64_t> api_port;
};

Result<int64_t> ApiPortOf(const Hysteria2ServerConfig& config) {
  if (!config.TrafficStats.has_value() || !config.TrafficStats->Listen.has_value()) {
    return Fail(kTrafficStatsListenNil);
  }
  const std::string& listen = *config.TrafficStats->Listen;
  Result<int64_t> port = parseTrafficStatsPort(listen);
  if (!port) return Fail(port.error().With(fmt::format("apiPort: {} is invalid", listen)));
  return port;
}

std::shared_ptr<const Snapshot> MakeSnapshot(std::string_view text) {
  Result<Hysteria2ServerConfig> config = DecodeHysteria2Config(text);
  Result<int64_t> api_port = config ? ApiPortOf(*config) : Result<int64_t>(config.error());
  return std::make_shared<const Snapshot>(Snapshot{std::move(config), std::move(api_port)});
}

class SnapshotCache {
 public:
  std::shared_ptr<const Snapshot> Find(const std::string& path, const FileIdentity& identity) {
    MutexLock lock(&mu_);
    if (snapshot_ == nullptr || path_ != path || identity_ != identity) return nullptr;
    return snapshot_;
  }

  void Store(const std::string& path, const FileIdentity& identity,
             std::shared_ptr<const Snapshot> snapshot) {
    MutexLock lock(&mu_);
    path_ = path;
    identity_ = identity;
    snapshot_ = std::move(snapshot);
  }

 private:
  Mutex mu_;
  std::string path_ GUARDED_BY(mu_);
  FileIdentity identity_ GUARDED_BY(mu_);
  std::shared_ptr<const Snapshot> snapshot_ GUARDED_BY(mu_);
};

SnapshotCache& Cache() {
  static SnapshotCache cache;
  return cache;
}

// Counted for the tests; relaxed, only a statistic.
std::atomic<uint64_t> file_reads{0};
std::atomic<int64_t> settle_ns{2'000'000'000};

// A reading may be reused once the file's last change (the change time moves
// with every write and with every touch) lies the settling time behind the
// moment its status was taken: any later write then gets a later change time,
// even on a clock with coarse ticks, and so a different identity.
bool IsSettled(const FileReading& reading) {
  return Nanoseconds(reading.info.st_ctim) + settle_ns.load(std::memory_order_relaxed) <
         reading.checked_at_ns;
}

Result<std::shared_ptr<const Snapshot>> LoadSnapshot(const std::string& path) {
  struct stat info {};
  if (stat(path.c_str(), &info) == 0) {
    if (std::shared_ptr<const Snapshot> hit = Cache().Find(path, FileIdentity::Of(info))) {
      return hit;
    }
  }
  // Read and decode without holding the cache lock.
  FileReading reading = TRY(ReadConfigFile(path));
  file_reads.fetch_add(1, std::memory_order_relaxed);
  std::shared_ptr<const Snapshot> snapshot = MakeSnapshot(reading.text);
  if (IsSettled(reading)) Cache().Store(path, FileIdentity::Of(reading.info), snapshot);
  return snapshot;
}

}  // namespace

Result<Hysteria2ServerConfig> GetHysteria2Config() {
  std::shared_ptr<const Snapshot> snapshot = TRY(LoadSnapshot(HysteriaConfigPath()));
  return snapshot->config;
}

Result<std::string> GetRawHysteria2Config() {
  FileReading reading = TRY(ReadConfigFile(HysteriaConfigPath()));
  return std::move(reading.text);
}

Result<int64_t> GetHysteria2ApiPort() {
  std::shared_ptr<const Snapshot> snapshot = TRY(LoadSnapshot(HysteriaConfigPath()));
  if (!snapshot->config) return Fail(snapshot->config.error());
  if (!snapshot->api_port) {
    LogError("{}", snapshot->api_port.error().message());
    return Fail(snapshot->api_port.error());
  }
  return *snapshot->api_port;
}

uint64_t TEST_Hysteria2ConfigFileReads() { return file_reads.load(std::memory_order_relaxed); }

std::chrono::nanoseconds TEST_SetHysteria2ConfigSettleTime(std::chrono::nanoseconds settle) {
  return std::chrono::nanoseconds(settle_ns.exchange(settle.count()));
}
}  // namespace kelto
