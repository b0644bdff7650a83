#include "api/routes.h"

#include <utility>

#include "api/admin_handlers.h"
#include "api/audit_handlers.h"
#include "api/auth_guards.h"
#include "api/config_handlers.h"
#include "api/dashboard_handlers.h"
#include "api/frontend.h"
#include "api/health.h"
#include "api/hysteria2_handlers.h"
#include "api/log_handlers.h"
#include "api/openapi.h"
#include "api/peer_handlers.h"
#include "api/second_factor_handlers.h"
#include "api/subscription_endpoint.h"
#include "api/subscription_handlers.h"
#include "http/guards.h"
#include "http/request_log.h"
#include "model/account.h"
#include "service/admission/machine_auth.h"

namespace kelto::api {

http::RouteGroup MachineEndpointGroup(http::Router& engine) {
  return engine.Group("/internal/hysteria",
                      {http::LocalOnlyHandler, http::MachineAuthHandler(MachineAuthSecret),
                       http::LogHandler});
}

void Router(http::Router& engine) { Router(engine, std::make_shared<RateLimiter>()); }

void Router(http::Router& engine, std::shared_ptr<RateLimiter> limiter) {
  Router(engine, std::move(limiter), SubscriptionLimits{}, nullptr);
}

void Router(http::Router& engine, std::shared_ptr<RateLimiter> limiter,
            const SubscriptionLimits& subscription_limits, RateLimiter::Clock subscription_clock) {
  (void)Router(engine, std::move(limiter), subscription_limits, std::move(subscription_clock),
               MetricsAccess{});
}

std::shared_ptr<OpenApiDocument> Router(http::Router& engine, std::shared_ptr<RateLimiter> limiter,
                                        const SubscriptionLimits& subscription_limits,
                                        RateLimiter::Clock subscription_clock,
                                        MetricsAccess metrics_access) {
  // The probe's database ping has a connection of its own and never waits.
  engine.Group("/").GET("/healthz", HealthHandler, http::RouteOptions{.quick = true});
  initMetricsRouter(engine, std::move(metrics_access));

  // Web console: the index page, the icon, the static assets and the
  // fallback of unmatched requests (404 "404" unless it names a built-in file).
  InitFrontend(engine, "/");

  initHysteria2Router(MachineEndpointGroup(engine));

  const http::RateLimiterHandler rate_limit(std::move(limiter));
  // Only a request that ends with the administrator's claims in its context
  // is logged whatever its client sends; JWTHandler stores them.
  const http::RequestLogHandler request_log(std::make_shared<http::RequestLogLimiter>(),
                                            kAdminClaimsKey);
  http::RouteGroup public_group =
      engine.Group("/api", {http::FilterHandler, request_log, rate_limit});
  initAuthRouter(public_group);
  // Describes every route registered here, once the table is complete.
  std::shared_ptr<OpenApiDocument> described = initOpenApiRouter(public_group, engine);

  // Nobody without a valid token makes the server hold a large body.
  http::RouteGroup protected_group = engine.Group(
      "/api",
      {http::FilterHandler, request_log, rate_limit, JWTHandler, AdminHandler, AuditActorHandler},
      BearerTokenHeaderGuard);
  initAdminRouter(protected_group);
  initSecondFactorRouter(protected_group);
  initDashboardRouter(protected_group);
  initPeerRouter(protected_group);
  initSubscriptionRouter(protected_group);
  initConfigRouter(protected_group);
  initLogRouter(protected_group);
  initAuditRouter(protected_group);

  // Client apps poll it with agents of their own: no scanner filter, no
  // administrator token; limits of its own.
  initSubscriptionEndpoint(engine, subscription_limits, std::move(subscription_clock));
  return described;
}

}  // namespace kelto::api
