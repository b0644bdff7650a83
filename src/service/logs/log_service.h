// File: service/logs/log_service.h
//
// The system's own application log as the console shows it: the newest
// lines decoded into records with masked messages, and the masked export of
// the whole current file (rotated copies are not included).
//
//   Result<SystemLogPage> page = ReadSystemLog(100);
//
// Thread-safe: each call reads the file on its own; the file may be written
// or rotated meanwhile, and the reader sees whatever it holds at that moment.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace kelto::service {

// One line of the application log. Keys of the line match these fields
// whatever their letter case; a key the line lacks leaves "" or 0.
struct LogSystemVo {
  std::string client_ip;     // clientIP
  int64_t latency_time = 0;  // latencyTime
  std::string level;
  std::string msg;  // masked
  std::string req_method;
  std::string req_path;
  std::string req_query_keys;
  int64_t status_code = 0;
  std::string time;
};

struct SystemLogPage {
  std::vector<LogSystemVo> records;  // newest first
  int64_t total = 0;                 // every line of the file, skipped ones included
};

// The newest `count` lines of the log file at LogPath (none when `count` <= 0)
// as records; empty lines and lines that don't decode are skipped. A missing
// file gives an empty page. Errors: the file cannot be read, or has a line
// over 65,536 bytes.
Result<SystemLogPage> ReadSystemLog(int64_t count);

// The same from the file at `path` (the file must exist).
Result<SystemLogPage> ReadSystemLogAt(const std::string& path, int64_t count);

// One log line as a record, msg masked. nullopt when the line is not a JSON
// object or a known key holds a value of another JSON type (a string where a
// string belongs, an integer where an integer belongs; null counts as
// absent).
std::optional<LogSystemVo> decodeLogSystemLine(std::string_view line);

// The whole current log file, masked. Errors: the file is missing or cannot
// be read.
Result<std::string> ExportAdminLog();

}  // namespace kelto::service
