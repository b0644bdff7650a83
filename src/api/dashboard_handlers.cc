/*
 * Turns the accounting service's dashboard views into the JSON bodies of four read-only endpoints.
 * Small helpers each map one value object to an ordered JSON object, and several leave out fields
 * that are empty or zero instead of sending them. DashboardSummary and DashboardSecurity use
 * service calls that return plain values and answer success directly. The timeseries and top-peers
 * handlers read a range query parameter that defaults to 24h and pass a service error to
 * failService. initDashboardRouter mounts all four under /dashboard.
 */
#include "api/dashboard_handlers.h"

#include <optional>
#include <string>
#include <vector>

#include "api/envelope.h"
#include "util/strings.h"

namespace kelto::api {
namespace {

using json = nlohmann::ordered_json;

json SystemJson(const DashboardSystemVo& system) {
  return json{
      {"cpuPercent", system.cpuPercent},
      {"memUsedBytes", system.memUsedBytes},
      {"memTotalBytes", system.memTotalBytes},
      {"memPercent", system.memPercent},
      {"diskUsedBytes", system.diskUsedBytes},
      {"diskTotalBytes", system.diskTotalBytes},
      {"diskPercent", system.diskPercent},
  };
}

json HysteriaJson(const DashboardHysteriaVo& hysteria) {
  json out{
      {"version", hysteria.version},
      {"running", hysteria.running},
      {"serviceState", hysteria.serviceState},
      {"apiReachable", hysteria.apiReachable},
  };
  // lastApiError is sent only when non-empty, so a clean state has no such key.
  if (!hysteria.lastApiError.empty()) out["lastApiError"] = hysteria.lastApiError;
  return out;
}

json HealthJson(const DataHealthVo& health) {
  json out{{"status", health.status}};
  if (!health.messageKey.empty()) out["messageKey"] = health.messageKey;
  // A zero lastSuccessAt is left out rather than sent as 0, and an empty messageKey is left out
  // too.
  if (health.lastSuccessAt != 0) out["lastSuccessAt"] = health.lastSuccessAt;
  return out;
}

json RisksJson(const std::vector<service::SecurityRiskVo>& risks) {
  json out = json::array();
  for (const service::SecurityRiskVo& risk : risks) {
    // ordered_json keeps insertion order, so each item reads key, severity, the optional
    // actionRoute, then dismissible.
    json item{{"key", risk.key}, {"severity", risk.severity}};
    if (!risk.actionRoute.empty()) item["actionRoute"] = risk.actionRoute;
    item["dismissible"] = risk.dismissible;
    out.push_back(std::move(item));
  }
  return out;
}

json PointJson(const service::DashboardSeriesPointVo& point) {
  json out{{"ts", point.ts}};
  // Every point has ts, and each series field is sent only when non-zero. Traffic and system
  // points share this shape, so a traffic point with download 5 and upload 0 becomes {"ts",
  // "download": 5}.
  if (point.download != 0) out["download"] = point.download;
  if (point.upload != 0) out["upload"] = point.upload;
  if (point.cpu != 0) out["cpu"] = point.cpu;
  if (point.mem != 0) out["mem"] = point.mem;
  return out;
}

json PointsJson(const std::vector<service::DashboardSeriesPointVo>& points) {
  json out = json::array();
  for (const service::DashboardSeriesPointVo& point : points) out.push_back(PointJson(point));
  return out;
}

// The query parameter, or `fallback` when the request does not carry it.
std::string QueryOr(http::Context& c, const std::string& name, const std::string& fallback) {
  bool present = false;
  std::string value = c.Query(name, &present);
  // This tests presence, not emptiness: "?range=" yields an empty string, not the fallback.
  return present ? value : fallback;
}

}  // namespace

json DashboardSummaryJson(const service::DashboardSummaryVo& summary) {
  const service::DashboardPeerVo& peers = summary.peers;
  const service::DashboardTrafficVo& traffic = summary.traffic;
  // Keys follow insertion order. Counts are grouped under peers and traffic, and health is split
  // into collector and hysteria.
  return json{
      {"collectedAt", summary.collectedAt},
      {"system", SystemJson(summary.system)},
      {"hysteria", HysteriaJson(summary.hysteria)},
      {"peers",
       json{
           {"total", peers.total},
           {"enabled", peers.enabled},
           {"disabled", peers.disabled},
           {"expired", peers.expired},
           {"onlinePeers", peers.onlinePeers},
           {"onlineDevices", peers.onlineDevices},
       }},
      {"traffic",
       json{
           {"downloadBytes", traffic.downloadBytes},
           {"uploadBytes", traffic.uploadBytes},
           {"totalBytes", traffic.totalBytes},
           {"todayDownloadBytes", traffic.todayDownloadBytes},
           {"todayUploadBytes", traffic.todayUploadBytes},
           {"sinceResetDownloadBytes", traffic.sinceResetDownloadBytes},
           {"sinceResetUploadBytes", traffic.sinceResetUploadBytes},
       }},
      {"health",
       json{
           {"collector", HealthJson(summary.health.collector)},
           {"hysteria", HealthJson(summary.health.hysteria)},
       }},
      {"securityRisks", RisksJson(summary.securityRisks)},
  };
}

// The summary service returns a value rather than a Result, so this endpoint has no failure
// answer.
void DashboardSummary(http::Context& c) { Success(c, DashboardSummaryJson(service::DashboardSummary())); }

void DashboardTimeseries(http::Context& c) {
  Result<service::DashboardTimeseriesVo> series =
      service::DashboardTimeseries(QueryOr(c, "range", "24h"));
  if (!series.has_value()) return failService(c, series.error());
  Success(c, json{
                 {"range", series->range},
                 {"traffic", PointsJson(series->traffic)},
                 {"system", PointsJson(series->system)},
                 {"collectedAt", series->collectedAt},
             });
}

void DashboardTopPeers(http::Context& c) {
  // Absent, not a decimal integer, or below 1: the service's default of 10.
  std::optional<int64_t> limit = ParseInt64(c.Query("limit"));
  Result<std::vector<service::DashboardTopPeerVo>> peers =
      service::DashboardTopPeers(QueryOr(c, "range", "24h"), limit.value_or(0));
  if (!peers.has_value()) return failService(c, peers.error());
  json out = json::array();
  // Peers are sent in the order the service returns them.
  for (const service::DashboardTopPeerVo& peer : *peers) {
    out.push_back(json{
        {"peerId", peer.peerId},
        {"name", peer.name},
        {"remark", peer.remark},
        {"download", peer.download},
        {"upload", peer.upload},
        {"total", peer.total},
    });
  }
  Success(c, std::move(out));
}

// The same risk-list shape as the summary's securityRisks, without the rest of the summary.
void DashboardSecurity(http::Context& c) { Success(c, RisksJson(service::DashboardSecurity())); }

void initDashboardRouter(const http::RouteGroup& protected_api) {
  http::RouteGroup dashboard = protected_api.Group("/dashboard");
  dashboard.GET("/summary", DashboardSummary);
  dashboard.GET("/timeseries", DashboardTimeseries);
  dashboard.GET("/top-peers", DashboardTopPeers);
  dashboard.GET("/security", DashboardSecurity);
}

}  // namespace kelto::api
