// File: service/audit/audit.h
//
// The audit log of administrator actions: who (the administrator and the
// client address), what (an action and its target), the outcome and a JSON
// summary of what changed. Secrets, tokens and passwords never appear in a
// summary: a changed one is written as "changed".
//
// The request's guard names the actor for the thread that handles it; the
// services record their action inside the transaction of the change, so that
// a change and its row commit together, and a change that fails leaves no row:
//
//   AuditActorScope actor({.admin = "keltoadmin", .client_ip = "192.0.2.7"});
//   ...
//   TRY(WithPeerTx([&](PeerTx& tx) -> Status {
//     TRY(tx.UpdatePeerFields(id, fields));
//     return RecordAudit({.action = kAuditPeerUpdate, .target = PeerTarget(peer),
//                         .summary = changes.json()});
//   }));
//
// Thread-safe; the actor is the calling thread's.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "store/audit_store.h"
#include "util/error.h"

namespace kelto::service {

// The actions, as stored and as the API filters them.
inline constexpr std::string_view kAuditSignIn = "sign_in";
inline constexpr std::string_view kAuditSignInFailed = "sign_in_failed";
inline constexpr std::string_view kAuditPasswordChange = "password_change";
inline constexpr std::string_view kAuditPeerCreate = "peer_create";
inline constexpr std::string_view kAuditPeerUpdate = "peer_update";
inline constexpr std::string_view kAuditPeerDelete = "peer_delete";
inline constexpr std::string_view kAuditPeerKick = "peer_kick";
inline constexpr std::string_view kAuditPeerRelease = "peer_release";
inline constexpr std::string_view kAuditPeerTrafficReset = "peer_traffic_reset";
inline constexpr std::string_view kAuditSubscriptionRotate = "subscription_rotate";
inline constexpr std::string_view kAuditPeerImport = "peer_import";
inline constexpr std::string_view kAuditPeerExport = "peer_export";
inline constexpr std::string_view kAuditPeerExportSecrets = "peer_export_secrets";
inline constexpr std::string_view kAuditSettingsChange = "settings_change";
inline constexpr std::string_view kAuditHysteriaConfigExport = "hysteria_config_export";
inline constexpr std::string_view kAuditLogExport = "log_export";
inline constexpr std::string_view kAuditResetAdmin = "reset_admin";
inline constexpr std::string_view kAuditSecondFactorEnable = "second_factor_enable";
inline constexpr std::string_view kAuditSecondFactorDisable = "second_factor_disable";

// Every action above, for validating a filter.
bool IsAuditAction(std::string_view action);
// The same actions as a list, in the order above (the API's description).
std::span<const std::string_view> AuditActions();

// The client address written for what the command line does.
inline constexpr std::string_view kAuditCommandLine = "command line";

struct AuditActor {
  std::string admin;
  std::string client_ip;
};

// Names the actor of this thread's actions until it goes away (the previous
// one then comes back).
class AuditActorScope {
 public:
  explicit AuditActorScope(AuditActor actor);
  ~AuditActorScope();
  AuditActorScope(const AuditActorScope&) = delete;
  AuditActorScope& operator=(const AuditActorScope&) = delete;

 private:
  std::optional<AuditActor> previous_;
};

// The actor named on this thread, if any.
std::optional<AuditActor> CurrentAuditActor();

struct AuditTarget {
  std::string type = {};  // "peer", "setting", "admin"
  std::string id = {};
  std::string name = {};
};
AuditTarget PeerTarget(int64_t id, std::string_view name);

struct AuditEvent {
  std::string_view action = {};
  AuditTarget target = {};
  bool failed = false;
  nlohmann::ordered_json summary = nlohmann::ordered_json::object();
  // Overrides the thread's actor (a failed sign-in names the username tried).
  std::optional<AuditActor> actor = std::nullopt;
};

// Writes the row, inside the calling thread's transaction when one is open.
// Without an actor on the thread (and none in the event) the row names no
// administrator. Errors: the store's.
Status RecordAudit(const AuditEvent& event);

// Builds a summary of changed fields: {"field": {"old": a, "new": b}}, and
// "changed" for a secret.
class AuditChanges {
 public:
  template <typename T>
  void Field(std::string_view name, const T& before, const T& after) {
    if (before == after) return;
    json_[std::string(name)] = {{"old", before}, {"new", after}};
  }
  template <typename T>
  void Field(std::string_view name, const std::optional<T>& before, const std::optional<T>& after) {
    if (!after.has_value() || before == after) return;
    nlohmann::ordered_json old_value = before.has_value() ? nlohmann::ordered_json(*before)
                                                          : nlohmann::ordered_json(nullptr);
    json_[std::string(name)] = {{"old", std::move(old_value)}, {"new", *after}};
  }
  void Secret(std::string_view name, bool changed) {
    if (changed) json_[std::string(name)] = "changed";
  }
  bool empty() const { return json_.empty(); }
  const nlohmann::ordered_json& json() const { return json_; }

 private:
  nlohmann::ordered_json json_ = nlohmann::ordered_json::object();
};

// Deletes the rows older than AUDIT_RETENTION_DAYS (90 when unset or not a
// whole number from 7 to 3650). Returns how many went.
Result<int64_t> DeleteExpiredAuditEntries(int64_t now_ms);

// AUDIT_RETENTION_DAYS: a whole number from 7 to 3650, blanks around it
// allowed. Error text: "AUDIT_RETENTION_DAYS: невалидное число дней
// "<value>": ожидается целое от 7 до 3650".
Status ValidateAuditRetentionDays(std::string_view value);

}  // namespace kelto::service
