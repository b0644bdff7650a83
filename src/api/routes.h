// File: api/routes.h
//
// The route table of the panel. `Router` registers, in this order: the health
// probe; the metrics (GET /metrics, api/metrics_handlers.h); the web console; the machine endpoint group; the public API group;
// the protected API group; the subscription endpoint. Each group carries its
// guards in a fixed order:
//
//   machine endpoint /internal/hysteria  LocalOnlyHandler, MachineAuthHandler, LogHandler
//   public API /api                      FilterHandler, RequestLogHandler, RateLimiterHandler
//   protected API /api                   FilterHandler, RequestLogHandler, RateLimiterHandler,
//                                        JWTHandler, AdminHandler
//   subscriptions /sub/:token            RequestLogHandler (path shown redacted), then
//                                        the endpoint's own limits (api/subscription_endpoint.h)
//
// Both API groups share one rate limiter and one request-log limiter: a
// request answered without the administrator's claims ("adminClaims") is
// logged at most 10 times a second per client (http/request_log.h). The
// machine endpoint logs every request, as each one there has shown the
// machine token. Requests no route matches, including a known path with
// another method, go to the console's fallback.
//
// Not thread-safe; called once during start-up, before the server listens.
#pragma once

#include <memory>

#include "api/metrics_handlers.h"
#include "api/subscription_endpoint.h"
#include "http/router.h"
#include "util/rate_limiter.h"

namespace kelto::api {

class OpenApiDocument;

// Registers everything with a new rate limiter (5 tokens, 5 per second).
void Router(http::Router& engine);

// The same with the given limiter (tests pass one with a fake clock).
void Router(http::Router& engine, std::shared_ptr<RateLimiter> limiter);

// The same with the limits of /sub/<token> and the clock of its limiters
// (null: the steady clock).
void Router(http::Router& engine, std::shared_ptr<RateLimiter> limiter,
            const SubscriptionLimits& subscription_limits, RateLimiter::Clock subscription_clock);

// The same with the access rules of GET /metrics (api/metrics_handlers.h);
// the forms above give it to this host alone, without a token. Returns the
// description GET /api/openapi.json serves (api/openapi.h), for start-up to
// build and check once the table is complete.
std::shared_ptr<OpenApiDocument> Router(http::Router& engine, std::shared_ptr<RateLimiter> limiter,
            const SubscriptionLimits& subscription_limits, RateLimiter::Clock subscription_clock,
            MetricsAccess metrics_access);

// Opens the machine endpoint group on `engine` with its three guards.
http::RouteGroup MachineEndpointGroup(http::Router& engine);

}  // namespace kelto::api
