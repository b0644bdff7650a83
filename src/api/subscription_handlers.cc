/*
 * Answers the administrator's read and rotation of a peer's subscription link. Both resolve the
 * path id, call the subscription service and render the same JSON shape, so the console reads
 * either answer alike.
 */
#include "api/subscription_handlers.h"

#include <nlohmann/json.hpp>

#include "api/envelope.h"
#include "api/validate_field.h"
#include "service/subscription/subscription_service.h"

namespace kelto::api {
namespace {

nlohmann::ordered_json SubscriptionLinkJson(const service::SubscriptionLink& link) {
  // Starting from JSON null keeps the url key present when the service gives no absolute url,
  // instead of dropping it.
  nlohmann::ordered_json url = nullptr;
  if (link.url.has_value()) url = *link.url;
  return nlohmann::ordered_json{{"token", link.token}, {"path", link.path}, {"url", url}};
}

}  // namespace

void GetPeerSubscription(http::Context& c) {
  Result<int64_t> id = resolveID(c);
  if (!id.has_value()) return;
  Result<service::SubscriptionLink> link = service::GetSubscriptionLink(*id);
  if (!link.has_value()) return failService(c, link.error());
  Success(c, SubscriptionLinkJson(*link));
}

void RotatePeerSubscription(http::Context& c) {
  Result<int64_t> id = resolveID(c);
  if (!id.has_value()) return;
  Result<service::SubscriptionLink> link = service::RotateSubscriptionToken(*id);
  if (!link.has_value()) return failService(c, link.error());
  Success(c, SubscriptionLinkJson(*link));
}

void initSubscriptionRouter(const http::RouteGroup& protected_api) {
  http::RouteGroup peers = protected_api.Group("/peers");
  peers.GET("/:id/subscription", GetPeerSubscription);
  // PATCH, not GET, because rotation replaces the token and the old link stops at once.
  peers.PATCH("/:id/subscription/rotate", RotatePeerSubscription);
}

}  // namespace kelto::api
