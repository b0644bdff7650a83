// File: api/metrics_handlers.h
//
// GET /metrics: the process's counters, gauges and histograms
// (util/metrics.h) in the Prometheus text format, version 0.0.4.
//
// Who may read it:
// - a client on this host or at one of the trusted proxies
//   (KELTO_TRUSTED_PROXIES): the connection comes from a loopback address or
//   a trusted proxy, and every hop the request names (each X-Forwarded-For
//   entry, X-Real-IP) is one of those too. A request a proxy forwards for
//   anyone further away, or that carries a Forwarded header, is not local;
// - anyone presenting `Authorization: Bearer <KELTO_METRICS_TOKEN>` when
//   that token is set (compared in constant time).
// Everyone else gets exactly the answer of a path no route knows.
//
// Thread-safe.
#pragma once

#include <string>

#include "http/router.h"
#include "http/trusted_proxies.h"

namespace kelto::api {

struct MetricsAccess {
  // The bearer token that opens /metrics to any address; empty: none does.
  std::string token;
  http::TrustedProxies trusted_proxies = http::TrustedProxies::Loopback();
};

// MetricsAccess from the environment: KELTO_METRICS_TOKEN (empty or unset:
// no token) and the trusted proxies given.
MetricsAccess MetricsAccessFromEnv(http::TrustedProxies trusted_proxies);

// True when `request` may read the metrics.
bool MetricsAllowed(const http::Request& request, const MetricsAccess& access);

// Registers GET /metrics on `engine` (and the process readings in the
// default registry).
void initMetricsRouter(http::Router& engine, MetricsAccess access);

}  // namespace kelto::api
