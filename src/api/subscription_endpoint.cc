#include "api/subscription_endpoint.h"

#include <algorithm>
#include <cctype>
#include <optional>
#include <string>
#include <utility>

#include "http/guards.h"
#include "http/request_log.h"
#include "service/peers/share_link.h"
#include "service/subscription/subscription_format.h"
#include "service/subscription/subscription_service.h"
#include "store/store_errors.h"
#include "util/log.h"
#include "util/strings.h"

namespace kelto::api {

namespace {

constexpr std::string_view kRedactedPath = "/sub/<redacted>";
// What the browser page may load: nothing but its own inline style (its QR
// code is inline SVG, and it runs no script); it may not be framed, and a
// link followed from it carries no Referer, since the page's address holds
// the token.
constexpr std::string_view kPagePolicy =
    "default-src 'none'; style-src 'unsafe-inline'; img-src data:; base-uri 'none'; "
    "form-action 'none'; frame-ancestors 'none'";

// A Host header that can stand in a URL as it is: a name or address with an
// optional port, nothing that could end the authority or start markup.
bool IsPlainHost(std::string_view host) {
  if (host.empty() || host.size() > 255) return false;
  return std::all_of(host.begin(), host.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == ':' ||
           c == '[' || c == ']';
  });
}

// The absolute link the browser page shows and encodes as a QR code:
// KELTO_SUBSCRIPTION_BASE_URL joined with the path, else the request's own
// Host, over https only when a trusted proxy says the visitor came that way.
std::string PageUrl(const http::Context& c, const std::string& path) {
  if (std::optional<std::string> configured = service::SubscriptionUrlFor(path)) {
    return *configured;
  }
  const http::Request& request = c.request();
  const std::string host = TrimSpace(request.get_header_value("Host"));
  if (!IsPlainHost(host)) return path;
  std::string scheme = "http";
  if (request.remote_is_trusted_proxy) {
    // "https, http" from a chain of proxies: the first names the visitor's.
    const std::string forwarded = request.get_header_value("X-Forwarded-Proto");
    const std::string first = TrimSpace(forwarded.substr(0, forwarded.find(',')));
    if (EqualsIgnoreCase(first, "https")) scheme = "https";
  }
  return scheme + "://" + host + path;
}

SubscriptionUsage UsageOf(const Peer& peer) {
  SubscriptionUsage usage;
  usage.upload = peer.UploadBytes.value_or(0);
  usage.download = peer.DownloadBytes.value_or(0);
  // -1 is unlimited; the header's 0 says the same. A quota of 0 allows
  // nothing, and the header's 0 would read as unlimited in the app, so it is
  // sent as one byte, the nearest the header comes to none.
  const int64_t quota = peer.QuotaBytes.value_or(0);
  usage.total = quota < 0 ? 0 : std::max<int64_t>(quota, 1);
  usage.expire = std::max<int64_t>(peer.ExpiresAt.value_or(0), 0) / 1000;
  return usage;
}

// 503 with a short reason; the full one goes to the log, under the peer's id
// (never the token).
void Unavailable(http::Context& c, const Error& error, int64_t peer_id) {
  const bool endpoint_missing = error.Is(kPublicHostMissing) || error.Is(kPublicPortMissing) ||
                                error.Is(kPublicPortInvalid);
  LogWith(LogLevel::kError, "subscription: profile cannot be served",
          {ErrorField(error), LogField{"peerId", peer_id}});
  c.Data(503, http::kPlainTextType,
         endpoint_missing ? "subscription unavailable: the server's public address is not set\n"
                          : "subscription unavailable: the server's profile cannot be built\n");
  c.response().set_header("Cache-Control", "no-store");
}

}  // namespace

SubscriptionEndpoint::SubscriptionEndpoint(const http::Router& router, SubscriptionLimits limits,
                                           RateLimiter::Clock clock)
    : router_(router),
      per_client_(std::make_shared<RateLimiter>(limits.per_client, clock)),
      per_token_(std::make_shared<RateLimiter>(limits.per_token, clock)) {}

void SubscriptionEndpoint::operator()(http::Context& c) const {
  if (!per_client_->Allow(c.ClientIP())) return http::RejectRequest(c, 429, "click too fast");

  const std::string token = c.Param("token");
  Result<Peer> found = service::FindPeerBySubscriptionToken(token);
  if (!found.has_value()) {
    if (found.error().Is(kPeerNotFound)) return router_.AnswerNoRoute(c);
    return Unavailable(c, found.error(), 0);
  }
  const Peer& peer = *found;
  const int64_t peer_id = peer.Id.value_or(0);
  if (!per_token_->Allow(token)) return http::RejectRequest(c, 429, "click too fast");

  Result<ShareProfile> profile = ShareProfileOf(peer);
  if (!profile.has_value()) return Unavailable(c, profile.error(), peer_id);
  Result<int64_t> update_hours = service::SubscriptionUpdateHours();
  if (!update_hours.has_value()) return Unavailable(c, update_hours.error(), peer_id);

  const http::Request& request = c.request();
  const SubscriptionUsage usage = UsageOf(peer);
  const SubscriptionFormat format =
      ChooseSubscriptionFormat(c.Query("format"), request.get_header_value("User-Agent"),
                               request.get_header_value("Accept"));
  const bool is_page = format == SubscriptionFormat::kHtml;
  const SubscriptionBody body =
      is_page ? BuildSubscriptionPage(*profile, usage, PageUrl(c, c.Path()),
                                      request.get_header_value("Accept-Language"))
              : BuildSubscriptionBody(format, *profile);

  c.Data(200, body.content_type, body.body);
  http::Response& response = c.response();
  response.set_header("subscription-userinfo", SubscriptionUserInfo(usage));
  response.set_header("profile-update-interval", std::to_string(*update_hours));
  response.set_header("profile-title", ProfileTitle(profile->name));
  response.set_header("Cache-Control", "no-store");
  if (is_page) {
    response.set_header("Content-Security-Policy", kPagePolicy);
    response.set_header("X-Frame-Options", "DENY");
    response.set_header("Referrer-Policy", "no-referrer");
  } else {
    response.set_header("content-disposition", ContentDisposition(profile->name, body.extension));
  }
}

void initSubscriptionEndpoint(http::Router& engine, SubscriptionLimits limits,
                              RateLimiter::Clock clock) {
  const SubscriptionEndpoint endpoint(engine, limits, std::move(clock));
  // Public: a line per request from one address at most ten times a second,
  // and never the token.
  const http::RequestLogHandler request_log(std::make_shared<http::RequestLogLimiter>(), "",
                                            std::string(kRedactedPath));
  http::RouteGroup sub = engine.Group("/sub", {request_log});
  sub.GET("/:token", endpoint);
  sub.HEAD("/:token", endpoint);
}

}  // namespace kelto::api
