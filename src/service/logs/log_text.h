// File: service/logs/log_text.h
//
// Masking of log text before it leaves the system: URLs lose their user
// information and secret query values, and credential assignments
// ("token=...", "password: ...", {"password":"..."}) lose their values.
//
//   SanitizeLogText("login password=hunter2; from https://u:p@h/")
//     // "login password=<redacted>; from https://%3Credacted%3E@h/"
//   SanitizeLogText(R"({"msg":"req={\"password\":\"x y\"}"})")
//     // R"({"msg":"req={\"password\": \"<redacted>\"}"})"
//
// Thread-safe: the patterns are compiled once and only read afterwards.
#pragma once

#include <string>
#include <string_view>

#include "hysteria/secret_redaction.h"

namespace kelto::service {

// `text` with its URLs and credential assignments masked, line by line, in
// linear time: redactSecretsInText of hysteria/secret_redaction.h, which
// the sanitized configuration export applies to its comments as well.
std::string SanitizeLogText(std::string_view text);

using kelto::splitTrailingPunctuation;
using kelto::TrailingPunctuation;

}  // namespace kelto::service
