#include "api/metrics_handlers.h"

#include <memory>
#include <string_view>
#include <utility>

#include "http/context.h"
#include "util/crypto.h"
#include "util/metrics.h"
#include "util/paths.h"
#include "util/process_metrics.h"
#include "util/strings.h"

namespace kelto::api {
namespace {

// On this host or at a trusted proxy.
bool IsNear(std::string_view host, const MetricsAccess& access) {
  static const http::TrustedProxies kLoopback = http::TrustedProxies::Loopback();
  return kLoopback.Contains(host) || access.trusted_proxies.Contains(host);
}

bool FromNear(const http::Request& request, const MetricsAccess& access) {
  if (!IsNear(request.remote_addr, access)) return false;
  // A proxy, trusted or not (a local one nobody declared), names the client
  // it forwards for: that client must be near as well. Entries a client
  // made up can only refuse it, never let it in.
  for (const std::string& hop : http::ForwardedForEntries(request)) {
    if (!IsNear(hop, access)) return false;
  }
  const std::string real_ip = TrimSpace(request.get_header_value("X-Real-IP"));
  if (!real_ip.empty() && !IsNear(real_ip, access)) return false;
  return !request.has_header("Forwarded");
}

bool HasToken(const http::Request& request, const MetricsAccess& access) {
  if (access.token.empty()) return false;
  const std::string header = request.get_header_value("Authorization");
  constexpr std::string_view kScheme = "Bearer ";
  if (!std::string_view(header).starts_with(kScheme)) return false;
  return ConstantTimeEquals(std::string_view(header).substr(kScheme.size()), access.token);
}

}  // namespace

MetricsAccess MetricsAccessFromEnv(http::TrustedProxies trusted_proxies) {
  return MetricsAccess{.token = TrimSpace(GetEnv("KELTO_METRICS_TOKEN")),
                       .trusted_proxies = std::move(trusted_proxies)};
}

bool MetricsAllowed(const http::Request& request, const MetricsAccess& access) {
  return HasToken(request, access) || FromNear(request, access);
}

void initMetricsRouter(http::Router& engine, MetricsAccess access) {
  metrics::RegisterProcessMetrics(metrics::DefaultRegistry());
  auto shared = std::make_shared<const MetricsAccess>(std::move(access));
  engine.Group("/").GET("/metrics", [&engine, shared](http::Context& c) {
    if (!MetricsAllowed(c.request(), *shared)) return engine.AnswerNoRoute(c);
    c.Data(200, metrics::kExpositionContentType, metrics::DefaultRegistry().Expose());
  });
}

}  // namespace kelto::api
