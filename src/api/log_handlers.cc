/*
 * Serves the administrator's log endpoints. Two readers turn service-layer log records into a JSON
 * page of records and a total. An export sends a whole log as a text download after recording an
 * audit entry. Each handler first validates its request object with validateField and returns at
 * once when that fails, leaving the answer to validateField. Service failures are logged with
 * their cause but answered with a fixed message.
 */
#include "api/log_handlers.h"

#include <fmt/format.h>

#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/download.h"
#include "api/dto.h"
#include "api/envelope.h"
#include "api/validate_field.h"
#include "service/audit/audit.h"
#include "service/logs/hysteria_journal.h"
#include "service/logs/log_service.h"
#include "util/log.h"

namespace kelto::api {
namespace {

using OrderedJson = nlohmann::ordered_json;

// The number of Hysteria2 journal lines handed to the export for option 1. The two readers use the
// request's numLine instead.
constexpr int64_t kJournalExportLines = 5000;

// ordered_json keeps insertion order, so the keys go out exactly in this order. They are the same
// keys the API description lists for a system log line.
OrderedJson ToJSON(const service::LogSystemVo& record) {
  return OrderedJson{
      {"clientIp", record.client_ip},       {"latencyTime", record.latency_time},
      {"level", record.level},              {"msg", record.msg},
      {"reqMethod", record.req_method},     {"reqPath", record.req_path},
      {"reqQueryKeys", record.req_query_keys}, {"statusCode", record.status_code},
      {"time", record.time},
  };
}

OrderedJson ToJSON(const service::LogHysteria2Vo& record) {
  return OrderedJson{{"level", record.level}, {"msg", record.msg}, {"time", record.time}};
}

// Wraps the converted records as {"records": [...], "total": total}. The caller supplies total:
// the service's count for the system log, and the number of records returned for the journal.
template <typename Record>
OrderedJson Page(const std::vector<Record>& records, int64_t total) {
  OrderedJson list = OrderedJson::array();
  for (const Record& record : records) list.push_back(ToJSON(record));
  return OrderedJson{{"records", std::move(list)}, {"total", total}};
}

}  // namespace

void LogSystem(http::Context& c) {
  Result<LogDto> dto = validateField<LogDto>(c);
  if (!dto.has_value()) return;
  // An absent numLine reaches the service as 0.
  Result<service::SystemLogPage> page = service::ReadSystemLog(dto->num_line.value_or(0));
  if (!page.has_value()) {
    LogWith(LogLevel::kError, "read system log failed", {ErrorField(page.error())});
    return Fail(c, "Unable to read log file");
  }
  Success(c, Page(page->records, page->total));
}

void LogHysteria2(http::Context& c) {
  Result<LogDto> dto = validateField<LogDto>(c);
  if (!dto.has_value()) return;
  Result<std::vector<service::LogHysteria2Vo>> records =
      service::ReadHysteriaJournalLogs(dto->num_line.value_or(0));
  if (!records.has_value()) {
    LogWith(LogLevel::kError, "read hysteria journal failed", {ErrorField(records.error())});
    return Fail(c, "Unable to read hysteria journal logs");
  }
  // The journal reader returns no count of its own, so total is the number of records in this
  // answer.
  Success(c, Page(*records, static_cast<int64_t>(records->size())));
}

// Records a log-export audit entry whose summary names the exported log. The export sends nothing
// unless this succeeds.
Status auditLogExport(std::string_view log) {
  return service::RecordAudit({.action = service::kAuditLogExport, .summary = {{"log", log}}});
}

void ExportLog(http::Context& c) {
  Result<LogExportDto> dto = validateField<LogExportDto>(c);
  if (!dto.has_value()) return;
  // One stamp is taken per request, before the switch, and names whichever file is sent.
  const std::string stamp = DownloadStamp();
  // Option 0 is the application log and 1 the journal. Any other value is answered with a failure.
  switch (*dto->option) {
    case 0: {
      Result<std::string> content = service::ExportAdminLog();
      if (!content.has_value()) {
        LogWith(LogLevel::kError, "export system log failed", {ErrorField(content.error())});
        return Fail(c, "log file not exist");
      }
      // The audit is written after the content has been read and before it is sent. A failed read
      // therefore leaves no audit entry, and a failed audit sends no file.
      if (Status audited = auditLogExport("kelto-admin"); !audited.has_value()) {
        return failService(c, audited.error());
      }
      return SendDownload(c, fmt::format("kelto-admin-{}.log", stamp), http::kPlainTextType,
                          std::move(*content));
    }
    case 1: {
      Result<std::string> content = service::ExportHysteriaJournalLogs(kJournalExportLines);
      if (!content.has_value()) {
        LogWith(LogLevel::kError, "export hysteria journal failed", {ErrorField(content.error())});
        return Fail(c, "failed to export hysteria journal logs");
      }
      if (Status audited = auditLogExport("hysteria2"); !audited.has_value()) {
        return failService(c, audited.error());
      }
      return SendDownload(c, fmt::format("hysteria2-{}.log", stamp), http::kPlainTextType,
                          std::move(*content));
    }
    default:
      return Fail(c, "unsupported log export option");
  }
}

void initLogRouter(const http::RouteGroup& protected_api) {
  http::RouteGroup log = protected_api.Group("/log");
  log.GET("/logSystem", LogSystem);
  log.GET("/logHysteria2", LogHysteria2);
  log.POST("/exportLog", ExportLog);
}

}  // namespace kelto::api
