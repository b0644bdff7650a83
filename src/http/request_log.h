// File: http/request_log.h
//
// The request-log layer: one application-log line for every request that
// passes through it, written after the rest of the chain has answered.
//
//   {"clientIP":"203.0.113.7","latencyTime":12,"level":"info",
//    "msg":"GET /api/peers → 200 (12 ms)","reqMethod":"GET",
//    "reqPath":"/api/peers","reqQueryKeys":"page,size","statusCode":200,
//    "time":"2025-03-01 14:07:09"}
//
// Level by status: 500 and above error, 400 to 499 warning, below 400 info.
// Query values are never logged, only the parameter names.
//
// Thread-safe: the functions keep no state of their own.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "http/context.h"

namespace kelto::http {

// Notes the start time, runs the rest of the chain, then logs the request.
void LogHandler(Context& c);

// "GET /api/peers → 200 (12 ms)".
std::string RequestLogMessage(std::string_view method, std::string_view path, int status,
                              int64_t elapsed_ms);

// The distinct names of the URL's query parameters, sorted ascending and
// joined by ","; empty when the query has none.
std::string requestQueryKeys(const Request& request);

}  // namespace kelto::http
