// File: api/hysteria_config_handlers.h
//
// The read-only views of Hysteria2's configuration, in the settings group:
// GET /api/config/getHysteria2Config answers the profile in the envelope;
// POST /api/config/exportHysteria2Config downloads the sanitized YAML as
// "Hysteria2Config-<14 digits of local time>.yaml". A failure of either is a
// plain failure (code 50000) with the error's text.
#pragma once

#include <nlohmann/json.hpp>

#include "http/context.h"
#include "hysteria/config_profile.h"

namespace kelto::api {

void GetHysteria2Config(http::Context& c);
void ExportHysteria2Config(http::Context& c);

// Every member present, absent ones as null.
nlohmann::ordered_json Hysteria2ProfileJson(const Hysteria2ProfileVo& profile);

}  // namespace kelto::api
