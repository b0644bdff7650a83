// File: api/subscription_endpoint.h
//
// The link client apps poll: GET and HEAD /sub/<token>. It stands outside
// /api: no administrator token and no user-agent filter, since client apps
// send agents of their own (some curl-like).
//
//   api::initSubscriptionEndpoint(engine);
//
// Thread-safe: the endpoint keeps no state but its limiters, which take
// their own locks.
#pragma once

#include <chrono>
#include <memory>

#include "http/context.h"
#include "http/router.h"
#include "util/rate_limiter.h"

namespace kelto::api {

// The limits of /sub/<token>: per client address (the one the rest of the
// panel resolves: the connection, or behind a trusted proxy the visitor it
// names) and per token.
struct SubscriptionLimits {
  RateLimiterOptions per_client{.capacity = 60,
                                .refill_tokens = 60,
                                .refill_period = std::chrono::minutes(1)};
  RateLimiterOptions per_token{.capacity = 30,
                               .refill_tokens = 30,
                               .refill_period = std::chrono::minutes(1)};
};

// GET and HEAD /sub/<token>, in this order:
//   1. the client's allowance: 429 "click too fast" past 60 a minute;
//   2. the token, looked up by its digest: a malformed, unknown or rotated
//      one gets exactly the answer of a path no route matches;
//   3. the token's allowance: 429 past 30 a minute;
//   4. the peer's profile in the format the client asks for (?format=, else
//      by Accept and User-Agent), with the headers client apps read:
//        subscription-userinfo: upload=..; download=..; total=..; expire=..
//        profile-update-interval: <SUBSCRIPTION_UPDATE_HOURS>
//        profile-title: base64:<name>
//        content-disposition: attachment; ... (not for the browser page)
//        cache-control: no-store
//      A disabled, expired, banned or over-quota peer still gets it, so
//      that its app can show why it cannot connect.
//   When the server's public endpoint or configuration cannot be resolved
//   the answer is 503 with a short plain-text reason; the full reason goes
//   to the application log.
// A HEAD answer carries the same status and headers without the body. The
// request log shows the path as "/sub/<redacted>"; the token is never
// logged.
class SubscriptionEndpoint {
 public:
  // `router` answers unknown tokens with its fallback; it must outlive the
  // endpoint. `clock` (null: the steady clock) drives both limiters.
  SubscriptionEndpoint(const http::Router& router, SubscriptionLimits limits = {},
                       RateLimiter::Clock clock = nullptr);
  void operator()(http::Context& c) const;

 private:
  const http::Router& router_;
  std::shared_ptr<RateLimiter> per_client_;
  std::shared_ptr<RateLimiter> per_token_;
};

// Registers GET and HEAD /sub/:token on `engine` behind the request log.
void initSubscriptionEndpoint(http::Router& engine, SubscriptionLimits limits = {},
                              RateLimiter::Clock clock = nullptr);

}  // namespace kelto::api
