/*
 * Reads the machine secret from the cached settings row, failing with kMachineSecretNoValue when
 * that row holds no value.
 */
#include "service/admission/machine_auth.h"

#include "store/config_store.h"
#include "store/settings_cache.h"

namespace kelto {

Result<std::string> MachineAuthSecret() {
  Config config = TRY(CachedConfig(kConfigTrafficStatsSecret));
  if (!config.Value.has_value()) return Fail(kMachineSecretNoValue);
  return *std::move(config.Value);
}

}  // namespace kelto
