// File: api/health.h
//
// GET /healthz: 200 {"config_readable":true,"ok":true,"service":"kelto-admin",
// "sqlite_ready":true} when the database answers and Hysteria2's configuration
// file is there; 503 with "ok" false and the two figures otherwise. A bare
// object, not the API envelope.
#pragma once

#include "http/context.h"

namespace kelto::api {

void HealthHandler(http::Context& c);

}  // namespace kelto::api
