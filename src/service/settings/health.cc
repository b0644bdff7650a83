#include "service/settings/health.h"

#include <sys/stat.h>

#include "store/database.h"
#include "util/paths.h"

namespace kelto {

HealthStatus CheckHealth() {
  HealthStatus status;
  status.sqlite_ready = IsSqliteReady();
  // Only the file's status is read; the file itself is not opened.
  struct stat info {};
  status.config_readable =
      stat(HysteriaConfigPath().c_str(), &info) == 0 && !S_ISDIR(info.st_mode);
  return status;
}

}  // namespace kelto
