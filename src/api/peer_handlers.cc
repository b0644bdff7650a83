/*
 * HTTP handlers for the peer routes of the protected API, and their registration in
 * initPeerRouter. Each handler first reads the path id with resolveID and/or a request object with
 * validateField; when either one has no value, the handler returns at once and writes nothing
 * further. It then calls one service function, passes any error to failService, and otherwise
 * answers with Success. The export handler streams rows into a PeerExportFileWriter and records an
 * audit entry before sending the file. The import handler reads a multipart upload, checks its
 * extension, decodes it with DecodePeerImportFile, and upserts the records.
 */
#include "api/peer_handlers.h"

#include <algorithm>
#include <cctype>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "api/download.h"
#include "api/dto.h"
#include "api/envelope.h"
#include "api/peer_export_file.h"
#include "api/validate_field.h"
#include "http/multipart.h"
#include "service/accounting/cron_schedule.h"
#include "service/accounting/peer_usage.h"
#include "service/audit/audit.h"
#include "service/peers/peer_transfer.h"
#include "service/peers/share_link.h"
#include "store/peer_store.h"
#include "store/store_errors.h"
#include "util/log.h"
#include "util/strings.h"

namespace kelto::api {
namespace {

// The same text serves as both the validation answer's message and the message of its single
// "file" item.
constexpr std::string_view kImportExtensionMessage = "импорт принимает только файлы .json";
constexpr FixedError kFileTooBig{"the file is too big"};

// The check is a case-insensitive suffix match: "PEERS.JSON" passes and "peers.json.txt" fails.
// The size test keeps substr in range for names shorter than five bytes, and a name of exactly
// ".json" still passes.
bool EndsWithJsonExtension(std::string_view filename) {
  constexpr std::string_view kExtension = ".json";
  return filename.size() >= kExtension.size() &&
         EqualsIgnoreCase(filename.substr(filename.size() - kExtension.size()), kExtension);
}

}  // namespace

// ordered_json keeps insertion order, so answers list the keys as written here. Unlike the export
// file, no key is omitted for a zero value, and the live fields online and onlineDevices are
// included.
nlohmann::ordered_json PeerVoJson(const service::PeerVo& peer) {
  return nlohmann::ordered_json{
      {"id", peer.id},
      {"createTime", peer.createTime},
      {"name", peer.name},
      {"remark", peer.remark},
      {"authId", peer.authId},
      {"quotaBytes", peer.quotaBytes},
      {"downloadBytes", peer.downloadBytes},
      {"uploadBytes", peer.uploadBytes},
      {"expiresAt", peer.expiresAt},
      {"maxDevices", peer.maxDevices},
      {"disabled", peer.disabled},
      {"bannedUntil", peer.bannedUntil},
      {"lastConnectionAt", peer.lastConnectionAt},
      {"online", peer.online},
      {"onlineDevices", peer.onlineDevices},
  };
}

// Copies the validated filter and paging fields into a PeerPageQuery. The answer is the page's
// records, the total, and the service's onlineState.
void PagePeer(http::Context& c) {
  Result<PeerPageDto> dto = validateField<PeerPageDto>(c);
  if (!dto.has_value()) return;
  PeerPageQuery query{
      .page_num = dto->page_num,
      .page_size = dto->page_size,
      .start_time = dto->start_time,
      .end_time = dto->end_time,
      .name = dto->name,
      .disabled = dto->disabled,
      .remark = dto->remark,
  };
  Result<service::PeerPageVo> page = service::PagePeer(query);
  if (!page.has_value()) return failService(c, page.error());
  nlohmann::ordered_json records = nlohmann::ordered_json::array();
  for (const service::PeerVo& peer : page->records) records.push_back(PeerVoJson(peer));
  Success(c, nlohmann::ordered_json{
                 {"records", std::move(records)},
                 {"total", page->total},
                 {"onlineState", page->onlineState},
             });
}

void SavePeer(http::Context& c) {
  Result<PeerSaveDto> dto = validateField<PeerSaveDto>(c);
  if (!dto.has_value()) return;
  // Validation made the required fields present.
  Result<service::PeerVo> created = service::CreatePeer(service::PeerCreate{
      .name = *dto->name,
      .secret = dto->secret,
      .quota_bytes = *dto->quota_bytes,
      .expires_at = *dto->expires_at,
      .max_devices = *dto->max_devices,
      .disabled = *dto->disabled,
      .remark = dto->remark,
  });
  // Errors from CreatePeer, such as a store failure, reach the client through failService like
  // every other service error.
  if (!created.has_value()) return failService(c, created.error());
  Success(c, PeerVoJson(*created));
}

void GetPeer(http::Context& c) {
  Result<int64_t> id = resolveID(c);
  if (!id.has_value()) return;
  Result<service::PeerVo> peer = service::GetPeerVo(*id);
  if (!peer.has_value()) return failService(c, peer.error());
  Success(c, PeerVoJson(*peer));
}

void GetPeerUsage(http::Context& c) {
  Result<int64_t> id = resolveID(c);
  if (!id.has_value()) return;
  Result<PeerUsageDto> dto = validateField<PeerUsageDto>(c);
  if (!dto.has_value()) return;
  // Validation allowed only the three names.
  const service::UsageRange range =
      service::ParseUsageRange(dto->range.value_or("24h")).value_or(service::UsageRange::k24h);
  // Looks the peer up first, so an unknown id fails with that lookup's error before any usage is
  // computed.
  if (Result<Peer> peer = SharedPeerTx().GetPeerById(*id); !peer.has_value()) {
    return failService(c, peer.error());
  }
  // The current time and the server's local zone are passed in. The zone comes back as timeZone,
  // so the client knows what the bucket starts are relative to.
  Result<service::PeerUsage> usage =
      service::GetPeerUsage(*id, range, NowUnixMillis(), LocalTimeZone());
  if (!usage.has_value()) return failService(c, usage.error());
  nlohmann::ordered_json buckets = nlohmann::ordered_json::array();
  for (const service::UsageBucket& bucket : usage->buckets) {
    buckets.push_back(nlohmann::ordered_json{
        {"start", bucket.start}, {"download", bucket.download}, {"upload", bucket.upload}});
  }
  // For example, a request without a range is read as "24h" and answered with unit "hour". Only
  // the 30-day range reports "day".
  Success(c, nlohmann::ordered_json{
                 {"range", service::UsageRangeName(usage->range)},
                 {"unit", usage->range == service::UsageRange::k30d ? "day" : "hour"},
                 {"timeZone", usage->time_zone},
                 {"buckets", std::move(buckets)},
                 {"download", usage->download},
                 {"upload", usage->upload},
             });
}

void UpdatePeer(http::Context& c) {
  Result<int64_t> id = resolveID(c);
  if (!id.has_value()) return;
  Result<PeerUpdateDto> dto = validateField<PeerUpdateDto>(c);
  if (!dto.has_value()) return;
  // The uniqueness check runs only when the body carries a name. An absent name keeps the stored
  // one and skips the lookup.
  if (dto->name.has_value()) {
    Result<bool> taken = service::ExistPeerName(*dto->name, *id);
    if (!taken.has_value()) return failService(c, taken.error());
    // A taken name stops the request before UpdatePeer runs, so no other field of the body is
    // applied either.
    if (*taken) return failService(c, service::PeerNameTakenError(*dto->name));
  }
  // The body's id is checked but never used: the path decides.
  Status changed = service::UpdatePeer(*id, service::PeerChanges{
                                                .name = dto->name,
                                                .secret = dto->secret,
                                                .quota_bytes = dto->quota_bytes,
                                                .expires_at = dto->expires_at,
                                                .max_devices = dto->max_devices,
                                                .disabled = dto->disabled,
                                                .remark = dto->remark,
                                            });
  if (!changed.has_value()) return failService(c, changed.error());
  Success(c);
}

void DeletePeer(http::Context& c) {
  Result<int64_t> id = resolveID(c);
  if (!id.has_value()) return;
  Status deleted = service::DeletePeer(*id);
  if (!deleted.has_value()) return failService(c, deleted.error());
  Success(c);
}

void ResetTraffic(http::Context& c) {
  Result<int64_t> id = resolveID(c);
  if (!id.has_value()) return;
  Status reset = service::ResetPeerTraffic(*id);
  if (!reset.has_value()) return failService(c, reset.error());
  Success(c);
}

void ReleaseKickPeer(http::Context& c) {
  Result<int64_t> id = resolveID(c);
  if (!id.has_value()) return;
  Status released = service::ReleaseKickPeer(*id);
  if (!released.has_value()) return failService(c, released.error());
  Success(c);
}

void KickPeer(http::Context& c) {
  Result<int64_t> id = resolveID(c);
  if (!id.has_value()) return;
  Result<PeerKickDto> dto = validateField<PeerKickDto>(c);
  if (!dto.has_value()) return;
  // Here the ban end comes from the body, while the peer comes from the path.
  Status kicked = service::KickPeer(*id, *dto->banned_until);
  if (!kicked.has_value()) return failService(c, kicked.error());
  Success(c);
}

void PeerClientConfig(http::Context& c) {
  Result<int64_t> id = resolveID(c);
  if (!id.has_value()) return;
  Result<std::string> url = Hysteria2Url(*id);
  if (!url.has_value()) return failService(c, url.error());
  Success(c, nlohmann::ordered_json{{"url", *url}});
}

void ExportPeer(http::Context& c) {
  // The includeSecrets parameter is trimmed and compared without case: " TRUE " turns secrets on,
  // while "1" or an absent parameter leaves them off.
  bool with_secrets =
      EqualsIgnoreCase(TrimSpace(c.request().get_param_value("includeSecrets")), "true");
  // Written as the rows are read: a large export holds the file's text and
  // one record, not every peer three times over.
  PeerExportFileWriter file;
  int64_t count = 0;
  // The callback returns Ok for each record, so the walk is never stopped here. If the service
  // fails partway, the text written so far is dropped and no file is sent.
  Status exported = service::ForEachExportPeer(with_secrets, [&](const PeerExport& record) {
    file.Add(record);
    ++count;
    return Ok();
  });
  if (!exported.has_value()) return failService(c, exported.error());
  // Recorded before the file leaves: an export the log cannot record is not
  // handed out.
  Status audited = service::RecordAudit(
      {.action = with_secrets ? service::kAuditPeerExportSecrets : service::kAuditPeerExport,
       .summary = {{"peers", count}}});
  if (!audited.has_value()) return failService(c, audited.error());
  // The name carries DownloadStamp, and the octet-stream type makes the answer a download rather
  // than a JSON envelope.
  SendDownload(c, fmt::format("PeerExport-{}.json", DownloadStamp()), "application/octet-stream",
               std::move(file).Finish());
}

void ImportPeer(http::Context& c) {
  // The upload's file part is capped at kPeerImportMaxFileBytes. The route's body_limit, set in
  // initPeerRouter, bounds the whole request.
  Result<http::FormFile> file = http::ReadFormFile(
      c.request(), "file", http::MultipartLimits{.max_file_bytes = kPeerImportMaxFileBytes});
  if (!file.has_value()) {
    // Only the too-big case gets its own message. Every other read failure answers kSystemError.
    if (file.error().Is(http::kFormFileTooBig)) return failService(c, kFileTooBig);
    // The answer stays the generic one; the log says what was wrong.
    LogWarning("peer import: upload not read: {}", file.error().message());
    return failService(c, kSystemError);
  }
  // The extension is checked before decoding, so a file with a valid JSON body but another name is
  // still refused, as a validation failure on field "file".
  if (!EndsWithJsonExtension(file->filename)) {
    return FailValidation(c, std::string(kImportExtensionMessage),
                          {FieldError{.code = "import_file_extension",
                                      .field = "file",
                                      .message = std::string(kImportExtensionMessage),
                                      .params = {}}});
  }
  Result<std::vector<PeerExport>> records = DecodePeerImportFile(file->content);
  // Decoder errors (bad encoding, unmarshal failure, more than one document) go to the client as
  // their fixed messages.
  if (!records.has_value()) return failService(c, records.error());
  // Upserting happens only after the whole file decoded. A malformed record anywhere stops the
  // import before any peer is written.
  Status imported = service::UpsertPeerExport(*records);
  if (!imported.has_value()) return failService(c, imported.error());
  Success(c);
}

// Ten routes hang under /peers; "/:id" answers GET, PATCH and DELETE. Import and export sit
// directly on protected_api, and only import gets a raised body limit. Export is a POST whose
// options come from the query string.
void initPeerRouter(const http::RouteGroup& protected_api) {
  http::RouteGroup peers = protected_api.Group("/peers");
  peers.GET("", PagePeer);
  peers.POST("", SavePeer);
  peers.GET("/:id", GetPeer);
  peers.GET("/:id/usage", GetPeerUsage);
  peers.PATCH("/:id", UpdatePeer);
  peers.DELETE("/:id", DeletePeer);
  peers.PATCH("/:id/reset-traffic", ResetTraffic);
  peers.PATCH("/:id/release-kick", ReleaseKickPeer);
  peers.PATCH("/:id/kick", KickPeer);
  peers.GET("/:id/client-config", PeerClientConfig);
  protected_api.POST("/peer-import", ImportPeer,
                     http::RouteOptions{.body_limit = kPeerImportBodyLimit});
  protected_api.POST("/peer-export", ExportPeer);
}

}  // namespace kelto::api
