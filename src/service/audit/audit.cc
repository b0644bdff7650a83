/*
 * Keeps the fixed set of audit actions, a per-thread actor, and the retention rule for pruning
 * audit entries. RecordAudit builds an entry stamped with the current time and appends it. If the
 * event names no actor, RecordAudit uses the actor of the thread's innermost AuditActorScope.
 * DeleteExpiredAuditEntries reads the retention setting and removes entries older than that many
 * days.
 */
#include "service/audit/audit.h"

#include <array>
#include <utility>

#include <fmt/format.h>

#include "store/config_store.h"
#include "store/store_errors.h"
#include "util/strings.h"

namespace kelto::service {
namespace {

// The closed set that IsAuditAction checks and AuditActions exposes; an action not listed here is
// never recognised.
constexpr std::array kActions = {
    kAuditSignIn,          kAuditSignInFailed,         kAuditPasswordChange,
    kAuditPeerCreate,      kAuditPeerUpdate,           kAuditPeerDelete,
    kAuditPeerKick,        kAuditPeerRelease,          kAuditPeerTrafficReset,
    kAuditSubscriptionRotate, kAuditPeerImport,        kAuditPeerExport,
    kAuditPeerExportSecrets, kAuditSettingsChange,     kAuditHysteriaConfigExport,
    kAuditLogExport,       kAuditResetAdmin,
    kAuditSecondFactorEnable, kAuditSecondFactorDisable};

// Bounds that ParseDays enforces on the retention setting, inclusive at both ends.
constexpr int64_t kMinRetentionDays = 7;
constexpr int64_t kMaxRetentionDays = 3650;
constexpr int64_t kDefaultRetentionDays = 90;
constexpr int64_t kDayMs = 24LL * 3600 * 1000;
// A username tried at sign-in is the client's text: kept to this length.
constexpr size_t kMaxNameBytes = 128;

// Empty outside any AuditActorScope; each scope saves the previous value and restores it, so
// nested scopes unwind in order.
thread_local std::optional<AuditActor> t_actor;

// Whitespace is trimmed first, so " 30 " gives 30, while 5, 4000 or text give nothing.
std::optional<int64_t> ParseDays(std::string_view value) {
  std::optional<int64_t> days = ParseInt64(TrimSpace(value));
  if (!days.has_value() || *days < kMinRetentionDays || *days > kMaxRetentionDays) {
    return std::nullopt;
  }
  return days;
}

std::string Clipped(std::string text) {
  if (text.size() > kMaxNameBytes) text.resize(kMaxNameBytes);
  return text;
}

}  // namespace

bool IsAuditAction(std::string_view action) {
  for (std::string_view known : kActions) {
    if (known == action) return true;
  }
  return false;
}

std::span<const std::string_view> AuditActions() { return kActions; }

AuditActorScope::AuditActorScope(AuditActor actor) : previous_(std::move(t_actor)) {
  t_actor = std::move(actor);
}

AuditActorScope::~AuditActorScope() { t_actor = std::move(previous_); }

std::optional<AuditActor> CurrentAuditActor() { return t_actor; }

AuditTarget PeerTarget(int64_t id, std::string_view name) {
  return AuditTarget{.type = "peer", .id = std::to_string(id), .name = std::string(name)};
}

Status RecordAudit(const AuditEvent& event) {
  // The event's own actor wins, then the thread's scope, then an empty actor.
  AuditActor actor = event.actor.value_or(t_actor.value_or(AuditActor{}));
  AuditEntry entry{.created_at = NowUnixMillis(),
                   .admin = Clipped(std::move(actor.admin)),
                   .client_ip = std::move(actor.client_ip),
                   .action = std::string(event.action),
                   .target_type = event.target.type,
                   .target_id = event.target.id,
                   .target_name = event.target.name,
                   .outcome = event.failed ? "failed" : "ok",
                   .summary = event.summary.dump(-1, ' ', false,
                                                 nlohmann::ordered_json::error_handler_t::replace)};
  return AppendAuditEntry(entry);
}

Result<int64_t> DeleteExpiredAuditEntries(int64_t now_ms) {
  int64_t days = kDefaultRetentionDays;
  Result<Config> stored = GetConfig(kConfigAuditRetentionDays);
  // A missing setting keeps the default, an unparsable or out-of-range value falls back to it, and
  // any other store error returns without deleting anything.
  if (stored.has_value()) {
    days = ParseDays(stored->Value.value_or("")).value_or(kDefaultRetentionDays);
  } else if (!stored.error().Is(kConfigNotExist)) {
    return stored.error();
  }
  // For example, 30 days sets the cutoff at now_ms minus 2,592,000,000.
  return DeleteAuditEntriesBefore(now_ms - days * kDayMs);
}

Status ValidateAuditRetentionDays(std::string_view value) {
  // Uses the same check as deletion, so any value accepted here is honoured there.
  if (ParseDays(value).has_value()) return Ok();
  return Fail(fmt::format("{}: невалидное число дней {}: ожидается целое от {} до {}",
                          kConfigAuditRetentionDays, Quote(value), kMinRetentionDays,
                          kMaxRetentionDays));
}

}  // namespace kelto::service
