#include "store/settings_cache.h"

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

class SettingsCache {
 public:
  Result<Config> Get(std::string_view key) {
    std::shared_ptr<Database> db = CurrentDatabase();
    if (db == nullptr) return kSqliteNotInitialized;
    uint64_t generation = 0;
    {
      MutexLock lock(&mu_);
      if (!CheckVersion(db)) {
        MutexUnlock unlocked(&mu_);
        return Read(*db, key);
      }
      auto cached = values_.find(key);
      if (cached != values_.end()) return cached->second;
      generation = generation_;
      ++fills_;
    }
    // Read without the lock, which is never held while waiting for the
    // pool. The version was read before this, so the value is at least as
    // new as the version it is filed under; a drop meanwhile (another
    // version seen, a write of the settings) keeps it out of the cache.
    Result<Config> read = Read(*db, key);
    if (!read.has_value()) return read;
    MutexLock lock(&mu_);
    if (generation_ == generation) values_.insert_or_assign(std::string(key), *read);
    return read;
  }

  void Drop() {
    MutexLock lock(&mu_);
    DropLocked();
  }

  int64_t fills() {
    MutexLock lock(&mu_);
    return fills_;
  }

 private:
  static Result<Config> Read(Database& db, std::string_view key) {
    return db.WithConnection([&](Connection& conn) { return GetConfigOn(conn, key); });
  }

  void DropLocked() EXCLUSIVE_LOCKS_REQUIRED(mu_) {
    values_.clear();
    ++generation_;
  }

  // Binds the cache to `db` and drops it when the database has changed since
  // the last check. False when the version cannot be read: nothing may then
  // be served from memory or filed into it.
  bool CheckVersion(const std::shared_ptr<Database>& db) EXCLUSIVE_LOCKS_REQUIRED(mu_) {
    const bool same_database = !bound_.owner_before(db) && !db.owner_before(bound_);
    if (!same_database) {
      DropLocked();
      bound_ = db;
      version_conn_.reset();
      version_.reset();
    }
    if (version_conn_ == nullptr) {
      // A connection of its own: data_version counts the commits of every
      // other connection, and a pooled one is not the same from one read to
      // the next. It only ever reads, so the write lock it is given is
      // never contended.
      Result<std::unique_ptr<Connection>> opened =
          Connection::Open(db->path(), &version_write_mu_);
      if (!opened.has_value()) {
        DropLocked();
        return false;
      }
      version_conn_ = std::move(*opened);
    }
    Result<std::optional<int64_t>> version = version_conn_->QueryInt64("PRAGMA data_version");
    if (!version.has_value() || !version->has_value()) {
      DropLocked();
      version_conn_.reset();
      version_.reset();
      return false;
    }
    if (version_ != **version) {
      DropLocked();
      version_ = **version;
    }
    return true;
  }

  Mutex mu_;
  std::weak_ptr<Database> bound_ GUARDED_BY(mu_);  // the database the values come from
  std::unique_ptr<Connection> version_conn_ GUARDED_BY(mu_);
  std::optional<int64_t> version_ GUARDED_BY(mu_);  // data_version the values are filed under
  std::map<std::string, Config, std::less<>> values_ GUARDED_BY(mu_);
  uint64_t generation_ GUARDED_BY(mu_) = 0;  // counts drops
  int64_t fills_ GUARDED_BY(mu_) = 0;
  Mutex version_write_mu_;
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
  // Missing or blank: created (and stored, which drops the cache) there.
  return GetOrCreateConfigSecret(key, length);
}

void DropSettingsCache() { TheCache().Drop(); }

int64_t TEST_SettingsCacheFills() { return TheCache().fills(); }

}  // namespace kelto
