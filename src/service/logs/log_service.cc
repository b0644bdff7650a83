/*
 * Turns the JSON lines of the application log into LogSystemVo records and serves the console's
 * log page and export. ReadSystemLogAt takes the newest lines from ReadLinesFromBottom and keeps
 * the file's total line count. It passes each non-empty line to decodeLogSystemLine, which matches
 * keys case-insensitively and masks only msg. ReadSystemLog guards against a missing file before
 * delegating. ExportAdminLog masks the whole file text at once.
 */
#include "service/logs/log_service.h"

#include <limits>

#include <nlohmann/json.hpp>

#include "service/logs/log_text.h"
#include "util/paths.h"
#include "util/read_lines.h"

namespace kelto::service {
namespace {

using Json = nlohmann::json;

// Only A–Z are lowered, so "ClientIP" and "clientIp" both reach "clientip". Other bytes, UTF-8
// included, stay as they are.
std::string AsciiLower(std::string_view text) {
  std::string lower(text);
  for (char& ch : lower) {
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  }
  return lower;
}

// Null leaves `into` untouched and reports a fit, so an explicit null acts like an absent key. Any
// other non-string rejects the whole line.
bool ReadText(const Json& value, std::string& into) {
  if (value.is_null()) return true;
  if (!value.is_string()) return false;
  into = value.get<std::string>();
  return true;
}

bool ReadInteger(const Json& value, int64_t& into) {
  if (value.is_null()) return true;
  // nlohmann marks non-negative parsed integers as unsigned, so this branch takes only negative
  // ones. Floats such as 12.0 fall through to false.
  if (value.is_number_integer() && !value.is_number_unsigned()) {
    into = value.get<int64_t>();
    return true;
  }
  if (value.is_number_unsigned()) {
    const uint64_t number = value.get<uint64_t>();
    // For example, 9223372036854775808 exceeds INT64_MAX and rejects the line rather than wrapping
    // negative.
    if (number > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return false;
    into = static_cast<int64_t>(number);
    return true;
  }
  return false;
}

}  // namespace

std::optional<LogSystemVo> decodeLogSystemLine(std::string_view line) {
  // With exceptions off, malformed text yields a discarded value instead of throwing, and
  // is_object then rejects it.
  const Json object = Json::parse(line, nullptr, /*allow_exceptions=*/false);
  if (!object.is_object()) return std::nullopt;
  LogSystemVo record;
  for (const auto& [key, value] : object.items()) {
    // Keys that differ only in case fill the same field; whichever comes later in the object's
    // iteration order wins.
    const std::string name = AsciiLower(key);
    bool fits = true;
    if (name == "clientip") {
      fits = ReadText(value, record.client_ip);
    } else if (name == "latencytime") {
      fits = ReadInteger(value, record.latency_time);
    } else if (name == "level") {
      fits = ReadText(value, record.level);
    } else if (name == "msg") {
      fits = ReadText(value, record.msg);
    } else if (name == "reqmethod") {
      fits = ReadText(value, record.req_method);
    } else if (name == "reqpath") {
      fits = ReadText(value, record.req_path);
    } else if (name == "reqquerykeys") {
      fits = ReadText(value, record.req_query_keys);
    } else if (name == "statuscode") {
      fits = ReadInteger(value, record.status_code);
    } else if (name == "time") {
      fits = ReadText(value, record.time);
    }
    if (!fits) return std::nullopt;
  }
  // Masking runs after every field is read, and only msg is masked.
  record.msg = SanitizeLogText(record.msg);
  return record;
}

Result<SystemLogPage> ReadSystemLogAt(const std::string& path, int64_t count) {
  LinesFromBottom lines = TRY(ReadLinesFromBottom(path, count));
  SystemLogPage page;
  // Counts every line the reader saw, including lines skipped below.
  page.total = static_cast<int64_t>(lines.total);
  for (const std::string& line : lines.lines) {
    if (line.empty()) continue;
    if (std::optional<LogSystemVo> record = decodeLogSystemLine(line)) {
      page.records.push_back(std::move(*record));
    }
  }
  return page;
}

Result<SystemLogPage> ReadSystemLog(int64_t count) {
  // A missing file is an empty page with total 0, not an error.
  if (!Exists(LogPath())) return SystemLogPage{};
  return ReadSystemLogAt(LogPath(), count);
}

Result<std::string> ExportAdminLog() {
  // Reads the whole file into memory before masking.
  const std::string content = TRY(ReadWholeFile(LogPath()));
  return SanitizeLogText(content);
}

}  // namespace kelto::service
