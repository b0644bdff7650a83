// File: util/paths.h
//
// The fixed file-system locations of the panel, computed once from the
// environment at process start, and the existence test.
//
// Thread-safe: the locations never change after they are first computed.
#pragma once

#include <string>
#include <string_view>

#include "util/version.h"

namespace kelto {

// KELTO_DATA_DIR, or "/var/lib/kelto-admin" when unset or empty.
const std::string& DataDir();
// KELTO_LOG_DIR, or "/var/log/kelto" when unset or empty.
const std::string& LogDir();
// DataDir joined with "bin".
const std::string& BinDir();
// DataDir joined with "kelto-admin.db".
const std::string& DbPath();
// LogDir joined with "kelto-admin.log".
const std::string& LogPath();
// KELTO_HYSTERIA_CONFIG, or "/etc/hysteria/config.yaml". Read afresh on
// every call (tests point it at files of their own).
std::string HysteriaConfigPath();
// KELTO_HYSTERIA_BIN, or "/usr/local/bin/hysteria".
const std::string& HysteriaBinPath();

// Joins two path parts with one separator and cleans the result
// ("a//b/./c/.." → "a/b").
std::string JoinPath(std::string_view base, std::string_view name);

// True when the file status of `path` can be read (or reading it fails with
// EEXIST); false on every other failure.
bool Exists(const std::string& path);

// Reads an environment variable; empty when unset.
std::string GetEnv(const char* name);

}  // namespace kelto
