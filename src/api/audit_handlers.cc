/*
 * Serves the audit log to administrators, as one filtered page or as every matching row in a
 * JSON-lines download, and sets the audit actor for the rest of a request. Both read handlers
 * validate their DTO and turn it into an AuditFilter through FilterOf, which answers and stops on
 * an unknown action. Each stored entry is converted by AuditJson. AuditActorHandler takes the
 * claims stored by the token guard and keeps an AuditActorScope alive while the rest of the chain
 * runs.
 */
#include "api/audit_handlers.h"

#include <optional>
#include <string>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "api/admin_claims.h"
#include "api/download.h"
#include "api/dto.h"
#include "api/envelope.h"
#include "api/validate_field.h"
#include "service/audit/audit.h"
#include "store/audit_store.h"

namespace kelto::api {
namespace {

// Used both as the failure's message and as the message of the field error on "action".
constexpr std::string_view kUnknownActionMessage = "неизвестное действие журнала аудита";

nlohmann::ordered_json AuditJson(const AuditEntry& entry) {
  // The summary is stored as JSON text. Parsing without exceptions marks unparseable text as
  // discarded, and it is then replaced by an empty object, so "summary" is always an object.
  nlohmann::ordered_json summary = nlohmann::ordered_json::parse(entry.summary, nullptr, false);
  if (summary.is_discarded()) summary = nlohmann::ordered_json::object();
  return nlohmann::ordered_json{{"id", entry.id},
                                {"time", entry.created_at},
                                {"admin", entry.admin},
                                {"clientIp", entry.client_ip},
                                {"action", entry.action},
                                {"targetType", entry.target_type},
                                {"targetId", entry.target_id},
                                {"targetName", entry.target_name},
                                {"outcome", entry.outcome},
                                {"summary", std::move(summary)}};
}

// The store's filter, or nullopt after answering an unknown action.
std::optional<AuditFilter> FilterOf(http::Context& c, const AuditFilterDto& dto) {
  // Absent filters become an empty string or 0; an empty action skips the check below.
  AuditFilter filter{.action = dto.action.value_or(""),
                     .admin = dto.admin.value_or(""),
                     .from = dto.from.value_or(0),
                     .to = dto.to.value_or(0)};
  if (!filter.action.empty() && !service::IsAuditAction(filter.action)) {
    // An unknown action is answered in the validation shape, with the code "oneof" on the field
    // "action", as the header documents.
    FailValidation(c, std::string(kUnknownActionMessage),
                   {FieldError{.code = "oneof",
                               .field = "action",
                               .message = std::string(kUnknownActionMessage),
                               .params = {}}});
    return std::nullopt;
  }
  return filter;
}

}  // namespace

void AuditActorHandler(http::Context& c) {
  std::optional<AccountBo> identity = adminClaimsFromContext(c);
  // The scope exists for the duration of c.Next, so every later handler that writes an audit row
  // has this actor. Without claims, the admin name is empty.
  service::AuditActorScope actor(
      {.admin = identity ? identity->Username : std::string(), .client_ip = c.ClientIP()});
  c.Next();
}

void PageAudit(http::Context& c) {
  Result<AuditPageDto> dto = validateField<AuditPageDto>(c);
  if (!dto.has_value()) return;
  std::optional<AuditFilter> filter = FilterOf(c, *dto);
  if (!filter.has_value()) return;
  // Validation made pageNum and pageSize present.
  Result<AuditPage> page = PageAuditEntries(*filter, *dto->page_num, *dto->page_size);
  if (!page.has_value()) return failService(c, page.error());
  nlohmann::ordered_json records = nlohmann::ordered_json::array();
  for (const AuditEntry& entry : page->records) records.push_back(AuditJson(entry));
  Success(c, nlohmann::ordered_json{{"records", std::move(records)}, {"total", page->total}});
}

void ExportAudit(http::Context& c) {
  Result<AuditFilterDto> dto = validateField<AuditFilterDto>(c);
  if (!dto.has_value()) return;
  std::optional<AuditFilter> filter = FilterOf(c, *dto);
  if (!filter.has_value()) return;
  std::string lines;
  // The whole export is built in memory before it is sent; the callback returns true so the walk
  // continues through every matching entry.
  Status walked = ForEachAuditEntry(*filter, [&](const AuditEntry& entry) {
    // With no indent each row stays on one line, as JSON lines needs, and the replace handler
    // substitutes invalid UTF-8 instead of throwing partway through the export.
    lines += AuditJson(entry).dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    lines += '\n';
    return true;
  });
  if (!walked.has_value()) return failService(c, walked.error());
  // The name is "kelto-audit-" followed by the 14 digits of DownloadStamp and ".jsonl".
  SendDownload(c, fmt::format("kelto-audit-{}.jsonl", DownloadStamp()), "application/x-ndjson",
               std::move(lines));
}

void initAuditRouter(const http::RouteGroup& protected_api) {
  protected_api.GET("/audit", PageAudit);
  protected_api.POST("/audit/export", ExportAudit);
}

}  // namespace kelto::api
