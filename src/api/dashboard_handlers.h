// File: api/dashboard_handlers.h
//
// The dashboard's read-only endpoints, behind the token and role guards:
//
//   GET /dashboard/summary                    summary (never fails)
//   GET /dashboard/timeseries?range=          traffic and host series
//   GET /dashboard/top-peers?range=&limit=    peers with most traffic
//   GET /dashboard/security                   the summary's risks
//
// Every answer is the API envelope; a failed query answers Fail with the
// error's text ("system error").
//
// Thread-safe: handlers keep no state.
#pragma once

#include <nlohmann/json.hpp>

#include "http/context.h"
#include "http/router.h"
#include "service/accounting/dashboard.h"

namespace kelto::api {

nlohmann::ordered_json DashboardSummaryJson(const service::DashboardSummaryVo& summary);

void DashboardSummary(http::Context& c);
void DashboardTimeseries(http::Context& c);
void DashboardTopPeers(http::Context& c);
void DashboardSecurity(http::Context& c);

// Registers the /dashboard routes on the protected API group.
void initDashboardRouter(const http::RouteGroup& protected_api);

}  // namespace kelto::api
