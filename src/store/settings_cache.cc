#include "store/settings_cache.h"

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <utility>

#include "store/config_store.h"
#include "store/database.h"
#include "util/mutex.h"
#include "util/strings.h"

namespace kelto {
namespace {

using Clock = std::chrono::steady_clock;

std::atomic<int64_t> g_version_check_ms{kSettingsVersionCheckInterval.count()};

class SettingsCache {
 public:
  Result<Config> Get(std::string_view key) {
    std::shared_ptr<Database> db = CurrentDatabase();
    if (db == nullptr) return kSqliteNotInitialized;
    // Read before anything else: a write of this process that ends from
    // here on makes the values filed below look old at the next read.
    const uint64_t writes = db->WriteCount();
    const Clock::time_point now = Clock::now();
    {
      ReaderMutexLock lock(&mu_);
      if (Fresh(db, writes, now)) {
        auto cached = values_.find(key);
        if (cached != values_.end()) return cached->second;
      }
    }

    uint64_t generation = 0;
    bool can_file = true;
    {
      WriterMutexLock lock(&mu_);
      if (Refresh(db, writes, now)) {
        auto cached = values_.find(key);
        if (cached != values_.end()) return cached->second;
        generation = generation_;
        ++fills_;
      } else {
        can_file = false;
      }
    }
    if (!can_file) return Read(*db, key);
    // Read without the lock, which is never held while waiting for the
    // pool. The value is at least as new as the checks above; a drop
    // meanwhile (another reader saw a write of this process or another
    // version) keeps it out of the cache.
    Result<Config> read = Read(*db, key);
    if (!read.has_value()) return read;
    WriterMutexLock lock(&mu_);
    if (generation_ == generation) values_.insert_or_assign(std::string(key), *read);
    return read;
  }

  int64_t fills() {
    ReaderMutexLock lock(&mu_);
    return fills_;
  }

 private:
  static Result<Config> Read(Database& db, std::string_view key) {
    return db.WithConnection([&](Connection& conn) { return GetConfigOn(conn, key); });
  }

  bool Bound(const std::shared_ptr<Database>& db) const SHARED_LOCKS_REQUIRED(mu_) {
    return !bound_.owner_before(db) && !db.owner_before(bound_);
  }

  // True when the values may be served as they are: same database, no write
  // of this process since they were filed, and another process's writes
  // looked for recently enough.
  bool Fresh(const std::shared_ptr<Database>& db, uint64_t writes, Clock::time_point now) const
      SHARED_LOCKS_REQUIRED(mu_) {
    return Bound(db) && writes == seen_writes_ && now < next_version_check_;
  }

  void DropLocked() EXCLUSIVE_LOCKS_REQUIRED(mu_) {
    values_.clear();
    ++generation_;
  }

  // Brings the cache up to date with `db`, dropping it on any change: another
  // database, writes of this process, and (when the check is due) another
  // data_version. False when the version cannot be read: nothing may then be
  // served from memory or filed into it.
  bool Refresh(const std::shared_ptr<Database>& db, uint64_t writes, Clock::time_point now)
      EXCLUSIVE_LOCKS_REQUIRED(mu_) {
    if (!Bound(db)) {
      DropLocked();
      bound_ = db;
      seen_writes_ = writes;
      version_.reset();
      next_version_check_ = Clock::time_point::min();
    }
    // A caller that read the count before a write ended may come after one
    // that read it after: the count only moves forward.
    if (writes > seen_writes_) {
      DropLocked();
      seen_writes_ = writes;
    }
    if (now < next_version_check_) return true;

    Result<int64_t> version = db->DataVersion();
    if (!version.has_value()) {
      DropLocked();
      version_.reset();
      next_version_check_ = Clock::time_point::min();
      return false;
    }
    if (version_ != *version) {
      DropLocked();
      version_ = *version;
    }
    next_version_check_ =
        now + std::chrono::milliseconds(g_version_check_ms.load(std::memory_order_relaxed));
    return true;
  }

  SharedMutex mu_;
  // The database the values come from, and what was last seen of it.
  std::weak_ptr<Database> bound_ GUARDED_BY(mu_);
  uint64_t seen_writes_ GUARDED_BY(mu_) = 0;
  std::optional<int64_t> version_ GUARDED_BY(mu_);
  Clock::time_point next_version_check_ GUARDED_BY(mu_) = Clock::time_point::min();
  std::map<std::string, Config, std::less<>> values_ GUARDED_BY(mu_);
  uint64_t generation_ GUARDED_BY(mu_) = 0;  // counts drops
  int64_t fills_ GUARDED_BY(mu_) = 0;
};

SettingsCache& TheCache() {
  // Never destroyed: settings may be read while the process exits.
  static SettingsCache* const cache = new SettingsCache();
  return *cache;
}

}  // namespace

Result<Config> CachedConfig(std::string_view key) { return TheCache().Get(key); }

Result<std::string> CachedConfigSecret(std::string_view key, int length) {
  Result<Config> cached = CachedConfig(key);
  if (cached.has_value()) {
    std::string value = TrimSpace(cached->Value.value_or(""));
    if (!value.empty()) return value;
  } else if (!cached.error().Is(kConfigNotExist)) {
    return cached.error();
  }
  // Missing or blank: created (and stored, which the next read sees) there.
  return GetOrCreateConfigSecret(key, length);
}

int64_t TEST_SettingsCacheFills() { return TheCache().fills(); }

void TEST_SetSettingsVersionCheckInterval(std::chrono::milliseconds interval) {
  g_version_check_ms.store(interval.count(), std::memory_order_relaxed);
}

}  // namespace kelto
