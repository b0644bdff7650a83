// File: api/hysteria2_handlers.h
//
// Hysteria2's authentication call, POST /internal/hysteria/auth. The answer
// is a plain object {"ok": bool, "id": text}, not the API envelope: 400 for a
// body that cannot be read or lacks addr, auth or tx; 200 with ok false for
// every refusal (the reason stays in the panel); 200 with ok true and the
// peer's auth id on admission.
//
// Thread-safe.
#pragma once

#include "http/context.h"
#include "http/router.h"

namespace kelto::api {

void Hysteria2Auth(http::Context& c);

// Registers POST /auth on the machine endpoint's group.
void initHysteria2Router(const http::RouteGroup& group);

}  // namespace kelto::api
