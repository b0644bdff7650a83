/*
 * Reads and writes runtime settings through the admin API, limited to the settings service's
 * readable and writable key lists. ListConfig checks every requested key before reading anything.
 * UpdateConfigs checks a whole batch key by key, saves it, and only then applies the values at
 * runtime. A refusal at the checking stage ends the request before storage is touched, and
 * denyUnknownConfigKey lists the allowed keys in its message. initConfigRouter also mounts the
 * Hysteria2 configuration views under /config.
 */
#include "api/config_handlers.h"

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "api/dto.h"
#include "api/envelope.h"
#include "api/hysteria_config_handlers.h"
#include "api/validate_field.h"
#include "service/settings/config_service.h"
#include "store/config_store.h"
#include "util/strings.h"

namespace kelto::api {

void denyUnknownConfigKey(http::Context& c, std::string_view key,
                          std::span<const std::string_view> allowed, std::string_view access) {
  // Sorting a copy gives the message a stable order; for example, allowed {"b", "a"} is reported
  // as "allowed: a, b".
  std::vector<std::string> sorted(allowed.begin(), allowed.end());
  std::sort(sorted.begin(), sorted.end());
  Fail(c, fmt::format("config key {} is not available for {} via API (allowed: {})", Quote(key),
                      access, JoinStrings(sorted, ", ")));
}

void ListConfig(http::Context& c) {
  Result<ConfigsDto> dto = validateField<ConfigsDto>(c);
  if (!dto.has_value()) return;
  const std::vector<std::string>& keys = *dto->keys;
  // A single unreadable key refuses the whole request, and nothing is read.
  for (const std::string& key : keys) {
    if (!service::IsPublicReadableConfigKey(key)) {
      return denyUnknownConfigKey(c, key, service::PublicReadableConfigKeys(), "read");
    }
  }
  Result<std::vector<Config>> rows = kelto::ListConfig(keys);
  if (!rows.has_value()) return failService(c, rows.error());
  // When no rows are stored, the answer is a success with no data rather than an empty array.
  if (rows->empty()) return Success(c);
  nlohmann::ordered_json data = nlohmann::ordered_json::array();
  for (const Config& row : *rows) {
    // A missing key or value is sent as an empty string, and remark is always empty.
    data.push_back(nlohmann::ordered_json{
        {"key", row.Key.value_or("")}, {"value", row.Value.value_or("")}, {"remark", ""}});
  }
  Success(c, std::move(data));
}

void UpdateConfigs(http::Context& c) {
  Result<ConfigsUpdateDto> dto = validateField<ConfigsUpdateDto>(c);
  if (!dto.has_value()) return;
  std::vector<service::ConfigUpdate> updates;
  // Catches a key repeated within one batch; its second occurrence refuses the request.
  std::set<std::string, std::less<>> seen;
  for (const ConfigUpdateDto& item : *dto->config_update_dtos) {
    // Validation made both present.
    const std::string& key = *item.key;
    const std::string& value = *item.value;
    // Checked before the writable list, so orchestrator-managed keys get their own message instead
    // of the generic refusal.
    if (service::isOrchestratorManagedConfigKey(key)) {
      return Fail(c, fmt::format("{} managed by orchestrator: use kelto-orchestrator reconfigure", key));
    }
    if (!service::IsPublicWritableConfigKey(key)) {
      return denyUnknownConfigKey(c, key, service::PublicWritableConfigKeys(), "write");
    }
    if (!seen.insert(key).second) {
      return Fail(c, fmt::format("config key {} appears more than once in the batch", Quote(key)));
    }
    // Every value is validated inside the loop, before anything is saved, so one bad value leaves
    // all stored settings unchanged.
    if (Status valid = service::ValidateConfigValue(key, value); !valid.has_value()) {
      return failService(c, valid.error());
    }
    updates.push_back(service::ConfigUpdate{.Key = key, .Value = value});
  }
  // Saving comes before applying. If applying then fails, the stored values have already changed
  // and the answer is a service failure.
  if (Status saved = service::UpdateConfigs(updates); !saved.has_value()) {
    return failService(c, saved.error());
  }
  if (Status applied = service::applyRuntimeConfigUpdates(updates); !applied.has_value()) {
    return failService(c, applied.error());
  }
  Success(c);
}

void initConfigRouter(const http::RouteGroup& protected_api) {
  http::RouteGroup config = protected_api.Group("/config");
  config.POST("/listConfig", ListConfig);
  config.POST("/updateConfigs", UpdateConfigs);
  config.GET("/getHysteria2Config", GetHysteria2Config);
  config.POST("/exportHysteria2Config", ExportHysteria2Config);
}

}  // namespace kelto::api
