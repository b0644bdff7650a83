// File: service/settings/health.h
//
// The readiness figures of the health probe.
//
// Thread-safe.
#pragma once

namespace kelto {

struct HealthStatus {
  bool sqlite_ready = false;     // the database is open and answers a ping
  bool config_readable = false;  // Hysteria2's configuration file is there and not a directory
};

HealthStatus CheckHealth();

}  // namespace kelto
