// File: service/admission/machine_auth.h
//
// The shared secret Hysteria2 presents when it calls the machine endpoint:
// the setting HYSTERIA2_TRAFFIC_STATS_SECRET, read through the settings
// cache (store/settings_cache.h), so a changed token takes effect at the
// next call.
//
// Thread-safe.
#pragma once

#include <string>

#include "util/error.h"

namespace kelto {

// The setting has a row whose value is absent.
inline constexpr FixedError kMachineSecretNoValue{"machine auth secret has no value"};

// The stored value of the setting, untrimmed. Errors: kConfigNotExist when
// the row is missing, kMachineSecretNoValue, kSystemError and
// kSqliteNotInitialized from the settings store.
Result<std::string> MachineAuthSecret();

}  // namespace kelto
