/*
 * Resolves the panel's file-system locations from environment variables with built-in fallbacks,
 * and cleans joined paths. Most locations are function-local statics, computed on their first call
 * and kept for the life of the process. The derived ones (bin directory, database, log file) are
 * built from DataDir or LogDir through JoinPath, so they follow the same variables. EnvOr treats
 * an unset variable and an empty one alike.
 */
#include "util/paths.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "util/strings.h"

namespace kelto {
namespace {

std::string EnvOr(const char* name, std::string_view fallback) {
  std::string value = GetEnv(name);
  return value.empty() ? std::string(fallback) : value;
}

}  // namespace

std::string GetEnv(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::string() : std::string(value);
}

std::string JoinPath(std::string_view base, std::string_view name) {
  std::string joined(base);
  // The separator goes in only when both sides are non-empty, so JoinPath("", "x") gives "x" and
  // not the absolute "/x".
  if (!joined.empty() && !name.empty()) joined += '/';
  joined.append(name);
  if (joined.empty()) return joined;

  const bool absolute = joined.front() == '/';
  std::vector<std::string> kept;
  for (std::string& part : SplitString(joined, '/')) {
    if (part.empty() || part == ".") continue;
    // A ".." cancels the last kept part. If there is nothing to cancel, it is kept in a relative
    // path and dropped in an absolute one. For example, "../x/../.." gives "../..", and "/.."
    // gives "/".
    if (part == "..") {
      if (!kept.empty() && kept.back() != "..") {
        kept.pop_back();
      } else if (!absolute) {
        kept.push_back(part);
      }
      continue;
    }
    kept.push_back(std::move(part));
  }
  std::string cleaned = JoinStrings(kept, "/");
  if (absolute) return "/" + cleaned;
  // A relative path that cancels out completely, such as "a/..", becomes "." rather than the empty
  // string.
  return cleaned.empty() ? "." : cleaned;
}

const std::string& DataDir() {
  static const std::string dir = EnvOr("KELTO_DATA_DIR", "/var/lib/kelto-admin");
  return dir;
}

const std::string& LogDir() {
  static const std::string dir = EnvOr("KELTO_LOG_DIR", "/var/log/kelto");
  return dir;
}

const std::string& BinDir() {
  static const std::string dir = JoinPath(DataDir(), "bin");
  return dir;
}

const std::string& DbPath() {
  static const std::string path = JoinPath(DataDir(), "kelto-admin.db");
  return path;
}

const std::string& LogPath() {
  static const std::string path = JoinPath(LogDir(), "kelto-admin.log");
  return path;
}

std::string HysteriaConfigPath() {
  return EnvOr("KELTO_HYSTERIA_CONFIG", "/etc/hysteria/config.yaml");
}

const std::string& HysteriaBinPath() {
  static const std::string path = EnvOr("KELTO_HYSTERIA_BIN", "/usr/local/bin/hysteria");
  return path;
}

bool Exists(const std::string& path) {
  struct stat info {};
  if (stat(path.c_str(), &info) == 0) return true;
  return errno == EEXIST;
}

}  // namespace kelto
