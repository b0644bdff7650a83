#include "service/hysteria2/hysteria2.h"

#include <string_view>
#include <unordered_set>

#include "hysteria/server_config.h"
#include "store/config_store.h"
#include "store/settings_cache.h"

namespace kelto {
namespace {

// Most ids one /kick request carries.
constexpr size_t kKickBatchSize = 100;

}  // namespace

Result<std::string> hysteria2TrafficSecret() {
  // Read for every online query, so from the settings cache: during a
  // reconnect storm that is hundreds of times a second.
  Config config = TRY(CachedConfig(kConfigTrafficStatsSecret));
  if (!config.Value.has_value() || config.Value->empty()) {
    return Fail(kTrafficSecretNotConfigured);
  }
  return *config.Value;
}

Result<Hysteria2OnlineMap> hysteria2Online() {
  Result<int64_t> port = GetHysteria2ApiPort();
  if (!port.has_value()) return Fail(kGetApiPortErr);
  std::string secret = TRY(hysteria2TrafficSecret());
  return NewHysteria2Api(*port).OnlineUsers(secret);
}

Result<Hysteria2OnlineMap> Hysteria2Online() { return hysteria2Online(); }

Status disconnectAuthIDs(const std::vector<std::string>& auth_ids) {
  std::vector<std::string> ids;
  std::unordered_set<std::string_view> seen;  // views into auth_ids
  for (const std::string& id : auth_ids) {
    if (id.empty() || !seen.insert(id).second) continue;
    ids.push_back(id);
  }
  if (ids.empty()) return Ok();

  Result<int64_t> port = GetHysteria2ApiPort();
  if (!port.has_value()) return Fail(kGetApiPortErr);
  std::string secret = TRY(hysteria2TrafficSecret());
  Hysteria2Api api = NewHysteria2Api(*port);
  for (const std::vector<std::string>& batch : SplitArr(ids, kKickBatchSize)) {
    TRY(api.KickUsers(batch, secret));
  }
  return Ok();
}

}  // namespace kelto
