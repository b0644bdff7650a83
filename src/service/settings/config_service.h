// File: service/settings/config_service.h
//
// The settings administrators may read and change through the API: explicit
// allow-lists (the traffic-reset schedule RESET_TRAFFIC_CRON and the
// subscription refresh interval SUBSCRIPTION_UPDATE_HOURS), the Traffic Stats
// secret refused as the orchestrator's, values validated before saving, all
// changes of a request in one transaction, and the reset job rescheduled
// after the commit.
//
// Thread-safe: constants and stateless operations.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace kelto::service {

// One change, as saved: the value exactly as sent.
struct ConfigUpdate {
  std::string Key;
  std::string Value;
};

std::span<const std::string_view> PublicReadableConfigKeys();
std::span<const std::string_view> PublicWritableConfigKeys();
bool IsPublicReadableConfigKey(std::string_view key);
bool IsPublicWritableConfigKey(std::string_view key);
// The Traffic Stats secret: owned by the installer tool, never by the API.
bool isOrchestratorManagedConfigKey(std::string_view key);

// The value rule of a writable key (the reset schedule's validation).
Status ValidateConfigValue(std::string_view key, std::string_view value);

// Saves every change in one transaction; the first failure rolls all back.
// An empty list succeeds at once.
Status UpdateConfigs(const std::vector<ConfigUpdate>& updates);

// What a saved change sets in motion: the reset job follows a new schedule.
// Returns the first error; the values stay saved.
Status applyRuntimeConfigUpdates(const std::vector<ConfigUpdate>& updates);

}  // namespace kelto::service
