#include "api/routes.h"

#include "api/health.h"

namespace kelto::api {

void Router(http::Router& engine) {
  engine.Group("/").GET("/healthz", HealthHandler);
  // The console, the machine endpoint and the API groups register here as
  // their handlers arrive; requests no route matches get the fallback.
}

}  // namespace kelto::api
