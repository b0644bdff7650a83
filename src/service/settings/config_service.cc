/*
 * Keeps fixed allow-lists of the settings the API may read and write, and routes each key to its
 * validator. It saves a batch of changes inside one configuration transaction together with an
 * audit entry. Afterwards it pushes changes that affect running jobs. The expected order is: check
 * keys against the lists, validate each value, save with UpdateConfigs, and only once that
 * succeeds call applyRuntimeConfigUpdates.
 */
#include "service/settings/config_service.h"

#include <algorithm>
#include <array>

#include "service/accounting/cron.h"
#include "service/audit/audit.h"
#include "service/subscription/subscription_service.h"
#include "store/config_store.h"

namespace kelto::service {
namespace {

// Both lists hold the same three keys, but each is checked on its own, so the two lists can
// differ.
constexpr std::array<std::string_view, 3> kReadable = {
    kConfigResetTrafficCron, kConfigSubscriptionUpdateHours, kConfigAuditRetentionDays};
constexpr std::array<std::string_view, 3> kWritable = {
    kConfigResetTrafficCron, kConfigSubscriptionUpdateHours, kConfigAuditRetentionDays};

bool Contains(std::span<const std::string_view> keys, std::string_view key) {
  return std::find(keys.begin(), keys.end(), key) != keys.end();
}

}  // namespace

std::span<const std::string_view> PublicReadableConfigKeys() { return kReadable; }
std::span<const std::string_view> PublicWritableConfigKeys() { return kWritable; }
bool IsPublicReadableConfigKey(std::string_view key) { return Contains(kReadable, key); }
bool IsPublicWritableConfigKey(std::string_view key) { return Contains(kWritable, key); }

// Only the Traffic Stats secret gives true; every other key, unknown ones included, gives false.
bool isOrchestratorManagedConfigKey(std::string_view key) {
  return key == kConfigTrafficStatsSecret;
}

// A key with no rule here, including an unknown key, passes with Ok, so refusing unknown keys is
// left to the allow-list checks.
Status ValidateConfigValue(std::string_view key, std::string_view value) {
  if (key == kConfigResetTrafficCron) return ValidateResetTrafficCron(value);
  if (key == kConfigSubscriptionUpdateHours) return ValidateSubscriptionUpdateHours(value);
  if (key == kConfigAuditRetentionDays) return ValidateAuditRetentionDays(value);
  return Ok();
}

Status UpdateConfigs(const std::vector<ConfigUpdate>& updates) {
  if (updates.empty()) return Ok();
  return WithConfigTx([&](ConfigTx& tx) -> Status {
    AuditChanges changes;
    for (const ConfigUpdate& update : updates) {
      // The previous value is read only for the audit entry. A failed read and a null value both
      // count as an empty old value, and the update still runs.
      Result<Config> before = GetConfig(update.Key);
      std::string old_value = before.has_value() ? before->Value.value_or("") : std::string();
      // A failed update returns its error from the callback at once, before any audit entry is
      // recorded.
      TRY(tx.UpdateConfig({update.Key}, ConfigColumns{{"value", update.Value}}));
      changes.Field(update.Key, old_value, update.Value);
    }
    // When the audit collected no change, no entry is written and the callback succeeds.
    if (changes.empty()) return Ok();
    std::string keys;
    // The audit target names every key in the change summary, joined by ", ".
    for (const auto& [key, ignored] : changes.json().items()) keys += (keys.empty() ? "" : ", ") + key;
    return RecordAudit({.action = kAuditSettingsChange,
                        .target = {.type = "setting", .id = keys, .name = keys},
                        .summary = changes.json()});
  });
}

Status applyRuntimeConfigUpdates(const std::vector<ConfigUpdate>& updates) {
  // Only the reset schedule has a runtime effect. The first reschedule error ends the loop, so
  // later entries are not applied even though they are saved.
  for (const ConfigUpdate& update : updates) {
    if (update.Key == kConfigResetTrafficCron) TRY(RescheduleResetTraffic(update.Value));
  }
  return Ok();
}

}  // namespace kelto::service
