// File: model/entities.h
//
// In-memory rows of the database tables. Every field is optional: an absent
// field is left out of an insert so that the column default applies, and the
// default noted beside a field is that column default. Byte counts, quotas and
// times other than the time stamps are signed 64-bit integers; times are
// milliseconds since the Unix epoch with 0 meaning never.
//
// Time stamps (`CreateTime`, `UpdateTime`) hold the column text as stored:
// the database's UTC "YYYY-MM-DD HH:MM:SS" at insert, the process's local
// time in the same form after an update.
//
// Plain values: safe to copy and to read from many threads.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace kelto {

// Columns id, create_time, update_time.
struct BaseEntity {
  std::optional<int64_t> Id;
  std::optional<std::string> CreateTime;
  std::optional<std::string> UpdateTime;
};

// Table config: one setting.
struct Config : BaseEntity {
  std::optional<std::string> Key;     // default ""
  std::optional<std::string> Value;   // default ""
  std::optional<std::string> Remark;  // default ""
};

// Table admin_user: one administrator.
struct AdminUser : BaseEntity {
  std::optional<std::string> Username;          // default ""
  std::optional<std::string> PasswordHash;      // default ""; bcrypt hash text
  std::optional<int64_t> Status;                // default 1; 1 = may log in
  std::optional<int64_t> ForcePasswordChange;   // default 0
  std::optional<int64_t> LastLoginAt;           // default 0
  std::optional<int64_t> PasswordChangedAt;     // default 0
  std::optional<int64_t> TokenVersion;          // default 1; 0 or less counts as 1
};

// Table peer: one proxy user.
struct Peer : BaseEntity {
  std::optional<std::string> Name;             // default ""
  std::optional<std::string> Remark;           // default ""
  std::optional<std::string> AuthId;           // default ""
  std::optional<std::string> SecretDigest;     // default ""
  std::optional<std::string> SecretEncrypted;  // column secret_ciphertext, default ""; never in JSON
  std::optional<int64_t> QuotaBytes;           // default 0; -1 = unlimited
  std::optional<int64_t> DownloadBytes;        // default 0
  std::optional<int64_t> UploadBytes;          // default 0
  std::optional<int64_t> ExpiresAt;            // default 0 = never
  std::optional<int64_t> MaxDevices;           // default 3
  std::optional<int64_t> Disabled;             // default 0
  std::optional<int64_t> BannedUntil;          // default 0 = not banned
  std::optional<int64_t> LastConnectionAt;     // default 0
};

// Table traffic_sample: bytes one peer moved in one collection.
struct TrafficSample : BaseEntity {
  std::optional<int64_t> PeerId;     // default 0
  std::optional<std::string> AuthId; // default ""
  std::optional<int64_t> RxBytes;    // default 0; download
  std::optional<int64_t> TxBytes;    // default 0; upload
  std::optional<int64_t> SampledAt;  // default 0
};

// Table traffic_aggregate_hourly: per-peer sums per hour; (PeerId, HourStart)
// is the primary key. No id or time stamps of its own in memory.
struct TrafficAggregateHourly {
  std::optional<int64_t> PeerId;
  std::optional<int64_t> HourStart;  // a multiple of 3600000
  std::optional<int64_t> RxBytes;    // default 0
  std::optional<int64_t> TxBytes;    // default 0
};

// Table metric_sample: one host snapshot. The collector fills every field.
struct MetricSample : BaseEntity {
  std::optional<int64_t> SampledAt;
  std::optional<double> CpuPercent;
  std::optional<double> Load1;
  std::optional<int64_t> MemUsedBytes;
  std::optional<int64_t> MemTotalBytes;
  std::optional<double> MemPercent;
  std::optional<std::string> DiskPath;
  std::optional<int64_t> DiskUsedBytes;
  std::optional<int64_t> DiskTotalBytes;
  std::optional<double> DiskPercent;
  std::optional<int64_t> HysteriaRunning;
  std::optional<int64_t> OnlinePeers;
  std::optional<int64_t> OnlineDevices;
};

}  // namespace kelto
