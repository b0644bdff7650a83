#include "http/request_log.h"

#include <chrono>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "util/log.h"

namespace kelto::http {

namespace {

LogLevel LevelForStatus(int status) {
  if (status >= 500) return LogLevel::kError;
  if (status >= 400) return LogLevel::kWarning;
  return LogLevel::kInfo;
}

}  // namespace

void LogHandler(Context& c) {
  const auto start = std::chrono::steady_clock::now();
  c.Next();
  const int64_t elapsed_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                                 std::chrono::steady_clock::now() - start)
                                 .count();
  const int status = c.status();
  const Request& request = c.request();

  std::vector<LogField> fields = {
      {"statusCode", status},
      {"latencyTime", elapsed_ms},
      {"clientIP", c.ClientIP()},
      {"reqMethod", request.method},
      {"reqPath", request.path},
  };
  std::string query_keys = requestQueryKeys(request);
  if (!query_keys.empty()) fields.push_back({"reqQueryKeys", std::move(query_keys)});

  LogWith(LevelForStatus(status), RequestLogMessage(request.method, request.path, status, elapsed_ms),
          std::move(fields));
}

std::string RequestLogMessage(std::string_view method, std::string_view path, int status,
                              int64_t elapsed_ms) {
  return fmt::format("{} {} → {} ({} ms)", method, path, status, elapsed_ms);
}

std::string requestQueryKeys(const Request& request) {
  // Params is a multimap ordered by name: equal names are adjacent.
  std::string keys;
  const std::string* previous = nullptr;
  for (const auto& [name, value] : request.params) {
    if (previous != nullptr && *previous == name) continue;
    if (previous != nullptr) keys.push_back(',');
    keys += name;
    previous = &name;
  }
  return keys;
}

}  // namespace kelto::http
