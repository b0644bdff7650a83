// File: api/subscription_handlers.h
//
// The administrator's routes for a peer's subscription link:
//
//   GET   /api/peers/:id/subscription         the peer's link
//   PATCH /api/peers/:id/subscription/rotate  a new link; the old one stops at once
//
// Both answer in the envelope with
// {"token": "...", "path": "/sub/<token>", "url": "https://.../sub/<token>" | null}
// and a missing peer gets the same answer as on the other peer routes. The
// link itself is served by api/subscription_endpoint.h.
//
// Thread-safe: handlers keep no state.
#pragma once

#include "http/context.h"
#include "http/router.h"

namespace kelto::api {

void GetPeerSubscription(http::Context& c);
void RotatePeerSubscription(http::Context& c);

// Registers the two administrator routes on the protected group.
void initSubscriptionRouter(const http::RouteGroup& protected_api);

}  // namespace kelto::api
