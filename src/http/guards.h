// File: http/guards.h
//
// Guards that stand in front of the route handlers and need no service: the
// loopback-only check and the shared-token check of the machine endpoint,
// the scanner filter and the per-client rate limit of the API.
//
//   auto limiter = std::make_shared<RateLimiter>();
//   RouteGroup api = router.Group("/api",
//       {FilterHandler, LogHandler, RateLimiterHandler(limiter)});
//
// A rejection answers with its real HTTP status and a bare JSON object, keys
// in ascending order and no "errors" key:
//
//   {"code":403,"data":null,"message":"local access only","type":"no"}
//
// and ends the chain; a pass calls Next().
//
// Thread-safe: the guards keep no state of their own besides the shared
// limiter, which takes its own lock.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "http/context.h"
#include "util/error.h"
#include "util/rate_limiter.h"

namespace kelto::http {

// Writes the bare rejection object with `status` as both the HTTP status and
// `code`, and aborts the chain.
void RejectRequest(Context& c, int status, std::string_view message);

// The host part of the connection's remote address ("127.0.0.1", "::1"),
// without port or brackets. `has_port` tells whether the address carried a
// port at all.
std::string RemoteHost(const Context& c, bool* has_port = nullptr);

// Passes only connections whose host is exactly "127.0.0.1" or "::1"; any
// other text, also 127.0.0.2 or ::ffff:127.0.0.1, gets 403 "local access
// only". Forwarded-for headers of other clients are ignored; a request from
// a trusted proxy (Request::remote_is_trusted_proxy) is refused the same way
// when any X-Forwarded-For entry or its X-Real-IP is not one of those two
// addresses: the proxy forwards for someone who is not on this host.
void LocalOnlyHandler(Context& c);

// Refuses scanners: a User-Agent matching "(?i)fofa|shodan|curl|wget"
// anywhere gets 403 "Forbidden: Scanning tools are not allowed"; no header
// passes. 500 "Internal error" if the pattern cannot be evaluated.
void FilterHandler(Context& c);

// Where the machine token comes from: the stored value of the shared secret
// (untrimmed), or an error when it cannot be read, the setting does not
// exist or has no value.
using MachineSecretSource = std::function<Result<std::string>()>;

// The shared-token check of the machine endpoint. The secret is read on
// every request through the source. The presented token is the query
// parameter `access_token`, trimmed, or when that is empty the header
// X-KELTO-Machine-Token, trimmed; it must equal the trimmed secret (constant
// time). Rejections, all 403: "machine auth failed" when the secret cannot
// be read or the token is missing or wrong, "machine auth not configured"
// when the secret is blank.
class MachineAuthHandler {
 public:
  explicit MachineAuthHandler(MachineSecretSource secret) : secret_(std::move(secret)) {}
  void operator()(Context& c) const;

 private:
  MachineSecretSource secret_;
};

// The per-client rate limit. On every answer, pass or not, it sets
// X-Rate-Limit-Limit (the refill rate, "5.00"), X-Rate-Limit-Duration ("1"),
// X-Rate-Limit-Request-Forwarded-For (the request's X-Forwarded-For, maybe
// empty) and X-Rate-Limit-Request-Remote-Addr (remote address with port).
// Then it takes a token for the key "<client>|<URL path>", the client being
// Context::ClientIP(): the connection's host, or behind a trusted proxy the
// visitor it forwards for, so that visitors behind one proxy do not share a
// bucket. Without a token: 429 "click too fast". Copies share the limiter.
class RateLimiterHandler {
 public:
  explicit RateLimiterHandler(std::shared_ptr<RateLimiter> limiter)
      : limiter_(std::move(limiter)) {}
  void operator()(Context& c) const;

 private:
  std::shared_ptr<RateLimiter> limiter_;
};

}  // namespace kelto::http
