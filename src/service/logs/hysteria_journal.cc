#include "service/logs/hysteria_journal.h"

#include <fmt/format.h>

#include <charconv>
#include <chrono>
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "service/logs/log_text.h"
#include "util/exec.h"
#include "util/log.h"
#include "util/read_lines.h"
#include "util/strings.h"

namespace kelto::service {
namespace {

using Json = nlohmann::json;

constexpr int64_t kDefaultViewEntries = 100;
constexpr int64_t kMaxViewEntries = 300;
constexpr int64_t kDefaultExportLines = 5000;
constexpr int64_t kMaxExportLines = 10000;
// journalctl reading the unit's newest entries; past this it is stopped and
// the read fails.
constexpr std::chrono::seconds kJournalTimeLimit{10};

int64_t Clamp(int64_t wanted, int64_t fallback, int64_t most) {
  if (wanted <= 0) return fallback;
  return wanted > most ? most : wanted;
}

// An entry of the journal's JSON output; the keys we read and nothing else.
struct JournalEntry {
  std::string message;
  std::string priority;
  std::string realtime_timestamp;
};

// A JSON object line as a journal entry. nullopt for anything that is not an
// object or that has PRIORITY or __REALTIME_TIMESTAMP of a type other than
// string (null counts as absent).
std::optional<JournalEntry> DecodeJournalEntry(std::string_view line) {
  Json document = Json::parse(line, nullptr, /*allow_exceptions=*/false);
  if (!document.is_object()) return std::nullopt;
  JournalEntry entry;
  const auto read_string = [&](const char* key, std::string& into) {
    auto it = document.find(key);
    if (it == document.end() || it->is_null()) return true;
    if (!it->is_string()) return false;
    into = it->get<std::string>();
    return true;
  };
  if (!read_string("PRIORITY", entry.priority)) return std::nullopt;
  if (!read_string("__REALTIME_TIMESTAMP", entry.realtime_timestamp)) return std::nullopt;
  if (auto it = document.find("MESSAGE"); it != document.end()) {
    entry.message = decodeJournalMessage(*it);
  }
  return entry;
}

std::string PriorityLevel(std::string_view priority) {
  const std::string trimmed = TrimSpace(priority);
  if (trimmed.size() == 1 && trimmed[0] >= '0' && trimmed[0] <= '3') return "error";
  if (trimmed == "4") return "warn";
  return "info";
}

bool IsNonEmptyString(const Json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_string() && !it->get_ref<const std::string&>().empty();
}

// The shortest text that reads back as `value`, in the given notation.
std::string ShortestDecimal(double value, std::chars_format format) {
  // Enough for the longest fixed form of a double: 309 integer digits, or
  // "0." and 324 fraction digits, and the sign.
  char buffer[512];
  const std::to_chars_result written = std::to_chars(buffer, buffer + sizeof(buffer), value, format);
  if (written.ec != std::errc()) return "0";  // not reachable with this buffer
  return std::string(buffer, written.ptr);
}

// A number inside a compact JSON value, as a JSON encoder that holds every
// number as a double writes it: plain decimals from 1e-6 up to 1e21, the
// exponent form outside (with no zero padding: 1e-7, 1e+21).
std::string JsonNumberText(double value) {
  const double magnitude = std::fabs(value);
  if (magnitude == 0 || (magnitude >= 1e-6 && magnitude < 1e21)) {
    return ShortestDecimal(value, std::chars_format::fixed);
  }
  std::string text = ShortestDecimal(value, std::chars_format::scientific);
  const size_t exponent = text.find('e');
  if (exponent != std::string::npos && exponent + 3 < text.size() && text[exponent + 2] == '0') {
    text.erase(exponent + 2, 1);
  }
  return text;
}

void AppendScalar(const Json& value, std::string& out) {
  if (value.is_number()) {
    out += JsonNumberText(value.get<double>());
  } else {
    out += EncodeJsonHtmlSafe(value);
  }
}

// Compact JSON text of `root`. Written with a stack of its own rather than by
// recursion: a message line of 64 KiB can nest arrays tens of thousands deep.
void AppendCompactJson(const Json& root, std::string& out) {
  struct Frame {
    const Json* container;
    Json::const_iterator next;
  };
  std::vector<Frame> stack;
  const auto open = [&](const Json& value) {
    if (!value.is_structured()) {
      AppendScalar(value, out);
      return;
    }
    out += value.is_object() ? '{' : '[';
    stack.push_back(Frame{&value, value.cbegin()});
  };
  open(root);
  while (!stack.empty()) {
    Frame& top = stack.back();
    if (top.next == top.container->cend()) {
      out += top.container->is_object() ? '}' : ']';
      stack.pop_back();
      continue;
    }
    if (top.next != top.container->cbegin()) out += ',';
    const Json::const_iterator item = top.next++;
    // nlohmann's object is a std::map: its keys come in ascending byte order.
    if (top.container->is_object()) {
      out += EncodeJsonHtmlSafe(Json(item.key()));
      out += ':';
    }
    open(*item);  // may grow the stack; `top` is not used afterwards
  }
}

}  // namespace

std::string decodeJournalMessage(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (!value.is_array()) return "";
  std::string bytes;
  for (const Json& item : value) {
    if (item.is_number_unsigned()) {
      const uint64_t number = item.get<uint64_t>();
      if (number > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return "";
      if (number <= 255) bytes += static_cast<char>(number);
    } else if (item.is_number_integer()) {
      const int64_t number = item.get<int64_t>();
      if (number >= 0 && number <= 255) bytes += static_cast<char>(number);
    } else {
      return "";
    }
  }
  return bytes;
}

std::string formatJSONNumber(double value) {
  if (std::isfinite(value) && value == std::trunc(value) && std::fabs(value) < 1e15) {
    return std::to_string(static_cast<int64_t>(value));
  }
  return ShortestDecimal(value, std::chars_format::fixed);
}

std::string journalFieldValue(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
      return "";
    case Json::value_t::string:
      return value.get<std::string>();
    case Json::value_t::boolean:
      return value.get<bool>() ? "true" : "false";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
      return formatJSONNumber(value.get<double>());
    default: {
      std::string text;
      AppendCompactJson(value, text);
      return text;
    }
  }
}

std::string hysteriaLogContext(const Json& object) {
  if (!object.is_object()) return "";
  std::string joined;
  for (const auto& [key, value] : object.items()) {
    if (key == "level" || key == "msg" || key == "time" || key == "logger") continue;
    if (!joined.empty()) joined += ' ';
    joined += key;
    joined += '=';
    joined += journalFieldValue(value);
  }
  if (joined.empty()) return "";
  return " [" + joined + "]";
}

std::string hysteriaLogTime(const Json& value) {
  if (value.is_string()) return TrimSpace(value.get_ref<const std::string&>());
  if (!value.is_number()) return "";
  const double millis = std::trunc(value.get<double>());
  // Beyond the range of int64 milliseconds no calendar can show the instant.
  if (!(millis > -9.2e18 && millis < 9.2e18)) return "";
  return LocalTimestampAtMillis(static_cast<int64_t>(millis));
}

std::string convertJournalTimestamp(std::string_view microseconds) {
  const std::optional<int64_t> parsed = ParseInt64(microseconds);
  if (!parsed.has_value()) return "";
  int64_t millis = *parsed / 1000;
  if (*parsed % 1000 < 0) --millis;
  return LocalTimestampAtMillis(millis);
}

LogHysteria2Vo parseHysteriaJournalRecord(std::string_view message, std::string_view priority,
                                          std::string_view realtime_timestamp) {
  const std::string journal_time = convertJournalTimestamp(realtime_timestamp);
  LogHysteria2Vo record{.level = PriorityLevel(priority), .msg = "", .time = journal_time};
  if (TrimSpace(message).empty()) return record;

  const Json object = Json::parse(message, nullptr, /*allow_exceptions=*/false);
  if (!object.is_object()) {
    record.msg = SanitizeLogText(message);
    return record;
  }
  if (IsNonEmptyString(object, "level")) record.level = object.at("level").get<std::string>();
  const std::string text =
      IsNonEmptyString(object, "msg") ? object.at("msg").get<std::string>() : std::string(message);
  if (auto it = object.find("time"); it != object.end()) {
    if (std::string time = hysteriaLogTime(*it); !time.empty()) record.time = std::move(time);
  }
  // The context is masked too: the server's fields (errors, addresses of
  // outbound proxies) can carry URLs and credentials just like the message.
  record.msg = SanitizeLogText(text) + SanitizeLogText(hysteriaLogContext(object));
  return record;
}

Result<std::vector<LogHysteria2Vo>> ReadHysteriaJournalLogs(int64_t wanted) {
  const int64_t entries = Clamp(wanted, kDefaultViewEntries, kMaxViewEntries);
  const std::string output = TRY(Exec(
      fmt::format("journalctl --no-pager -u hysteria-server.service -n {} -o json", entries),
      kJournalTimeLimit));
  std::vector<LogHysteria2Vo> records;
  Status read = ForEachLine(output, [&](std::string_view line) {
    const std::string trimmed = TrimSpace(line);
    if (trimmed.empty()) return;
    std::optional<JournalEntry> entry = DecodeJournalEntry(trimmed);
    if (!entry.has_value()) return;
    records.push_back(
        parseHysteriaJournalRecord(entry->message, entry->priority, entry->realtime_timestamp));
  });
  if (!read.has_value()) return Fail(read.error().With("journal output"));
  return records;
}

Result<std::string> ExportHysteriaJournalLogs(int64_t lines) {
  const int64_t wanted = Clamp(lines, kDefaultExportLines, kMaxExportLines);
  const std::string output = TRY(Exec(
      fmt::format("journalctl --no-pager -u hysteria-server.service -n {} -o short-iso", wanted),
      kJournalTimeLimit));
  return SanitizeLogText(output);
}

}  // namespace kelto::service
