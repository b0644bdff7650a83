/*
 * Turns CheckHealth's two readiness figures into the probe's status code and a bare JSON object.
 */
#include "api/health.h"

#include "service/settings/health.h"

namespace kelto::api {

void HealthHandler(http::Context& c) {
  HealthStatus status = CheckHealth();
  // Both figures must hold; either one false makes the answer 503.
  bool ok = status.sqlite_ready && status.config_readable;
  c.JSON(ok ? 200 : 503, nlohmann::json{{"ok", ok},
                                        {"service", "kelto-admin"},
                                        {"sqlite_ready", status.sqlite_ready},
                                        {"config_readable", status.config_readable}});
}

}  // namespace kelto::api
