// File: api/config_handlers.h
//
// The settings endpoints of the administrator API: POST /api/config/listConfig
// and POST /api/config/updateConfigs, on the allow-lists of
// service/settings/config_service.h. Every refusal is a plain failure (code 50000).
// The same group carries the Hysteria2 configuration views
// (api/hysteria_config_handlers.h).
//
// Thread-safe: handlers keep no state.
#pragma once

#include <span>
#include <string_view>

#include "http/context.h"
#include "http/router.h"

namespace kelto::api {

void ListConfig(http::Context& c);
void UpdateConfigs(http::Context& c);

// Answers "config key "<key>" is not available for <access> via API
// (allowed: <sorted keys, comma-separated>)".
void denyUnknownConfigKey(http::Context& c, std::string_view key,
                          std::span<const std::string_view> allowed, std::string_view access);

void initConfigRouter(const http::RouteGroup& protected_api);

}  // namespace kelto::api
