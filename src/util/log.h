// File: util/log.h
//
// The process-wide application logger: JSON lines with the keys in ascending
// byte order, `level`, `msg`, `time` (local time "2025-03-01 14:07:09") and the
// entry's fields. Before InitLog() lines go to standard error; afterwards they
// go only to the rotating file at LogPath (1 MiB, 2 gzip copies, 30 days).
//
//   LogError("sqlite open err: {}", driver_text);
//   LogWith(LogLevel::kWarning, "GET /x → 404 (3 ms)", {{"statusCode", 404}});
//
// Thread-safe: every line is written whole. Failures to write are reported on
// standard error and never reach the caller.
#pragma once

#include <fmt/format.h>

#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "util/error.h"

namespace kelto {

enum class LogLevel { kDebug, kInfo, kWarning, kError };

struct LogField {
  std::string key;
  nlohmann::json value;
};

// Fields of an entry; an error is written as its text under the key "error".
LogField ErrorField(const Error& err);

// Sets up the file logger on LogPath with the rotation settings above and the
// minimum level info.
void InitLog();

// The same, on another file (tests, tools).
void InitLogAt(const std::string& path);

// Flushes and stops the background compression task; later lines go to
// standard error again. Called at process exit and by tests.
void ShutdownLog();

// Writes one entry. Entries below the minimum level (info) are dropped.
void LogWith(LogLevel level, std::string_view msg, std::vector<LogField> fields = {});

template <typename... Args>
void Logf(LogLevel level, fmt::format_string<Args...> format, Args&&... args) {
  LogWith(level, fmt::format(format, std::forward<Args>(args)...));
}
template <typename... Args>
void LogInfo(fmt::format_string<Args...> format, Args&&... args) {
  Logf(LogLevel::kInfo, format, std::forward<Args>(args)...);
}
template <typename... Args>
void LogWarning(fmt::format_string<Args...> format, Args&&... args) {
  Logf(LogLevel::kWarning, format, std::forward<Args>(args)...);
}
template <typename... Args>
void LogError(fmt::format_string<Args...> format, Args&&... args) {
  Logf(LogLevel::kError, format, std::forward<Args>(args)...);
}

// JSON text of `value` with the HTML-safe escapes of the log (<, >, & as
// \u003c, \u003e, \u0026; U+2028 and U+2029 escaped; invalid UTF-8 as
// U+FFFD), on one line, or indented by `indent` blanks per level. Shared with
// any file that must be written the same way (the peer export).
std::string EncodeJsonHtmlSafe(const nlohmann::json& value, int indent = -1);
// The same, keys in insertion order.
std::string EncodeJsonHtmlSafe(const nlohmann::ordered_json& value, int indent = -1);

}  // namespace kelto
