// File: service/logs/hysteria_journal.h
//
// The Hysteria2 server's systemd journal, read through `journalctl` on PATH:
// the newest entries as records for the log view, and the plain-text export.
// Every message is masked with SanitizeLogText (service/logs/log_text.h) before
// it is returned.
//
//   Result<std::vector<LogHysteria2Vo>> entries = ReadHysteriaJournalLogs(100);
//
// Thread-safe: each call runs its own command; nothing is shared.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "util/error.h"

namespace kelto::service {

// One journal entry as the log view shows it.
struct LogHysteria2Vo {
  std::string level;  // "error", "warn", "info", or the level the server wrote
  std::string msg;    // masked
  std::string time;   // local "2025-03-01 14:07:09", or empty when unknown
};

// The newest `wanted` entries of the hysteria-server unit, oldest first
// (`wanted` <= 0 means 100; more than 300 means 300). Runs
// "journalctl --no-pager -u hysteria-server.service -n <n> -o json". Output
// lines that are blank or not a journal entry are skipped. Errors: the
// command fails or runs longer than 10 seconds, or prints a line longer than
// 65,536 bytes.
Result<std::vector<LogHysteria2Vo>> ReadHysteriaJournalLogs(int64_t wanted);

// The newest `lines` lines of the unit in journalctl's short-iso text, masked
// (`lines` <= 0 means 5000; more than 10000 means 10000). Errors: the
// command fails or runs longer than 10 seconds.
Result<std::string> ExportHysteriaJournalLogs(int64_t lines);

// One journal entry from its MESSAGE, PRIORITY and __REALTIME_TIMESTAMP:
//  - the level from the priority ("0" to "3" error, "4" warn, else info);
//  - a blank message gives an empty message;
//  - a message that is a JSON object (the server's own structured line) gives
//    its `level` and `msg` when they are non-empty strings, its `time` when
//    hysteriaLogTime makes something of it, and its other keys as a
//    " [key=value ...]" suffix;
//  - any other message is taken as it is;
//  - the time falls back to the journal's own time stamp.
LogHysteria2Vo parseHysteriaJournalRecord(std::string_view message, std::string_view priority,
                                          std::string_view realtime_timestamp);

// " [k1=v1 k2=v2]" for the keys of `object` other than level, msg, time and
// logger, in ascending byte order, values by journalFieldValue; empty when
// no key is left.
std::string hysteriaLogContext(const nlohmann::json& object);

// A context value as text: null empty, a string as it is, true/false, a
// number by formatJSONNumber, objects and arrays as compact JSON (keys in
// ascending order, <, > and & escaped as \u003c, \u003e, \u0026).
std::string journalFieldValue(const nlohmann::json& value);

// A whole number below 1e15 in magnitude as integer digits
// (1700000000000); anything else as the shortest decimal text that reads
// back as `value`, never with an exponent (1.5, 100000000000000000000).
std::string formatJSONNumber(double value);

// The server's own `time` value: a number is milliseconds since the epoch
// (fraction dropped) shown as local time; a string is trimmed and kept; any
// other value, and a number beyond the calendar, gives the empty text.
std::string hysteriaLogTime(const nlohmann::json& value);

// The journal's __REALTIME_TIMESTAMP (microseconds since the epoch, base 10)
// as local time; empty for empty or malformed text.
std::string convertJournalTimestamp(std::string_view microseconds);

// The text of a journal MESSAGE value: a string as it is; an array of
// integers as the bytes of those from 0 to 255, in order (others dropped);
// anything else (null, an object, an array holding a non-integer) the empty
// text. Never fails.
std::string decodeJournalMessage(const nlohmann::json& value);

}  // namespace kelto::service
