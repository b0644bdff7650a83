/*
 * Implements the administrator's peer operations on top of the peer store, the secret helpers, the
 * subscription tokens and the audit log. Writes prepare secrets, auth ids and tokens outside the
 * database. They then write the row change and its audit record inside one WithPeerTx callback.
 * Whether access is taken away is decided against the row as it was. After the write,
 * reconcileLiveSessions ends sessions under the peer's old auth id. Reads turn rows into PeerVo
 * values, and paging adds Hysteria2's online map.
 */
#include "service/peers/peer_service.h"

#include <fmt/format.h>

#include "service/audit/audit.h"
#include "service/hysteria2/hysteria2.h"
#include "service/peers/peer_access.h"
#include "service/peers/peer_secret.h"
#include "service/subscription/subscription_service.h"
#include "store/bootstrap.h"
#include "store/store_errors.h"
#include "util/log.h"
#include "util/strings.h"

namespace kelto::service {
namespace {

// Formatted once: both name the installer peer.
const std::string& NameReservedMessage() {
  // A function-local static is built on the first call and reused afterwards; C++ runs that
  // initialisation exactly once, even when threads race on the first call.
  static const std::string message =
      fmt::format("имя {} зарезервировано за пиром установщика", Quote(kBootstrapPeerName));
  return message;
}

const std::string& BootstrapLockedMessage() {
  static const std::string message = fmt::format(
      "пир {} принадлежит установщику: его имя и секрет продублированы в "
      "/etc/kelto/bootstrap-admin.secret и не могут быть изменены через панель. Ненужный "
      "bootstrap-пир следует удалить целиком, а не переподписывать",
      Quote(kBootstrapPeerName));
  return message;
}

constexpr std::string_view kDisconnectFailedMessage =
    "изменения сохранены, но завершить связанные активные сессии не удалось: Traffic Stats API "
    "Hysteria недоступен. Уже установленные соединения могут продолжать работать до "
    "переподключения клиента";

// A row without a name is read as empty text before the exact, untrimmed comparison.
bool IsBootstrapPeer(const Peer& peer) { return peer.Name.value_or("") == kBootstrapPeerName; }

// Every load goes through the shared transaction handle. A missing id comes back as the store's
// error. Reset and release treat that error as success; the other callers pass it on.
Result<Peer> LoadPeer(int64_t id) { return SharedPeerTx().GetPeerById(id); }

}  // namespace

// Each builder pairs a code from the header with the request field it concerns, or empty for
// errors about the whole peer, and a message for the administrator.
Error PeerNameRequiredError() {
  return MakePeerError(std::string(kPeerErrRequired), "name", "имя пира обязательно");
}
Error PeerNameReservedError() {
  return MakePeerError(std::string(kPeerErrNameReserved), "name", NameReservedMessage());
}
Error PeerNameTakenError(std::string_view name) {
  return MakePeerError(std::string(kPeerErrNameTaken), "name",
                       fmt::format("пир с именем {} уже существует", Quote(name)));
}
Error PeerBootstrapIdentityLockedError() {
  return MakePeerError(std::string(kPeerErrBootstrapLocked), "", BootstrapLockedMessage());
}
Error PeerDisconnectFailedError() {
  return MakePeerError(std::string(kPeerErrDisconnectFailed), "",
                       std::string(kDisconnectFailedMessage));
}

// Example: "YYYY-MM-DD HH:MM:SS.123" passes the separator checks at indexes 4, 7, 10, 13 and 16,
// gets 'T' at index 10 and a trailing 'Z', and keeps its fraction. Text shorter than 19
// characters, or with any other separator, is returned as stored. The digits themselves are not
// checked.
std::string CreateTimeRFC3339(std::string_view stored) {
  // "YYYY-MM-DD HH:MM:SS", possibly with a fraction: the database's UTC stamp.
  if (stored.size() < 19 || stored[10] != ' ') return std::string(stored);
  for (size_t i : {4, 7}) {
    if (stored[i] != '-') return std::string(stored);
  }
  if (stored[13] != ':' || stored[16] != ':') return std::string(stored);
  std::string text(stored);
  text[10] = 'T';
  return text + "Z";
}

// Absent columns become zero or empty text, so a null column and an explicit zero look the same to
// the API.
PeerVo ToPeerVo(const Peer& peer) {
  return PeerVo{
      .id = peer.Id.value_or(0),
      .createTime = CreateTimeRFC3339(peer.CreateTime.value_or("")),
      .name = peer.Name.value_or(""),
      .remark = peer.Remark.value_or(""),
      .authId = peer.AuthId.value_or(""),
      .quotaBytes = peer.QuotaBytes.value_or(0),
      .downloadBytes = peer.DownloadBytes.value_or(0),
      .uploadBytes = peer.UploadBytes.value_or(0),
      .expiresAt = peer.ExpiresAt.value_or(0),
      .maxDevices = peer.MaxDevices.value_or(0),
      .disabled = peer.Disabled.value_or(0),
      .bannedUntil = peer.BannedUntil.value_or(0),
      .lastConnectionAt = peer.LastConnectionAt.value_or(0),
      .online = false,
      .onlineDevices = 0,
  };
}

Result<PeerPageVo> PagePeer(const PeerPageQuery& query) {
  PeerPage page = TRY(kelto::PagePeer(query));

  PeerPageVo result;
  result.total = page.total;
  result.onlineState = std::string(kOnlineStateOk);
  Hysteria2OnlineMap online;
  // When Hysteria2 cannot be reached the map stays empty instead of failing the page, so the
  // lookup below finds nobody online.
  if (Result<Hysteria2OnlineMap> asked = hysteria2Online(); asked.has_value()) {
    online = std::move(*asked);
  } else {
    LogWith(LogLevel::kWarning,
            "список пиров: картина подключений недоступна, признак online не определён",
            {ErrorField(asked.error())});
    result.onlineState = std::string(kOnlineStateUnavailable);
  }

  result.records.reserve(page.peers.size());
  for (const Peer& peer : page.peers) {
    PeerVo vo = ToPeerVo(peer);
    // Peers are matched to the online map by auth id, and the map's value becomes the device
    // count. A peer whose auth id is not in the map keeps online false and zero devices.
    if (auto it = online.find(vo.authId); it != online.end()) {
      vo.online = true;
      vo.onlineDevices = it->second;
    }
    result.records.push_back(std::move(vo));
  }
  return result;
}

namespace {

// The fields an administrator sets, as the audit log shows a new peer.
nlohmann::ordered_json auditPeerSummary(const Peer& peer) {
  // Only administrator-set fields are listed; the secret, its digest, its sealed form and the auth
  // id stay out of the audit record.
  return nlohmann::ordered_json{{"name", peer.Name.value_or("")},
                                {"remark", peer.Remark.value_or("")},
                                {"quotaBytes", peer.QuotaBytes.value_or(0)},
                                {"expiresAt", peer.ExpiresAt.value_or(0)},
                                {"maxDevices", peer.MaxDevices.value_or(0)},
                                {"disabled", peer.Disabled.value_or(0)}};
}

}  // namespace

Result<PeerVo> CreatePeer(const PeerCreate& request) {
  // The emptiness test uses the untrimmed name, while the reserved-name test trims it, so a padded
  // form of the installer's name is still refused. The uniqueness test looks for the exact text
  // and excludes no id.
  if (request.name.empty()) return PeerNameRequiredError();
  if (TrimSpace(request.name) == kBootstrapPeerName) return PeerNameReservedError();
  if (TRY(ExistPeerName(request.name, 0))) return PeerNameTakenError(request.name);

  // The optional view points into request, which outlives the call that reads it.
  std::optional<std::string_view> explicit_secret;
  if (request.secret.has_value()) explicit_secret = *request.secret;
  std::string secret = TRY(resolvePeerSecret(request.name, explicit_secret));

  Peer peer;
  peer.Name = request.name;
  peer.Remark = request.remark;
  peer.AuthId = TRY(NewPeerAuthId());
  // Digest and sealed form both come from the resolved secret, so a generated secret is stored the
  // same way as a given one.
  peer.SecretDigest = TRY(PeerSecretDigest(secret));
  peer.SecretEncrypted = TRY(EncryptPeerSecret(secret));
  peer.QuotaBytes = request.quota_bytes;
  peer.ExpiresAt = request.expires_at;
  peer.MaxDevices = request.max_devices;
  peer.Disabled = request.disabled;
  // Made before the transaction, which then only writes.
  SubscriptionKeys keys = TRY(LoadSubscriptionKeys());
  // The token is made with peer id 0 because the row has no id yet. The id is filled in inside the
  // callback once SavePeer returns it.
  StoredSubscriptionToken token = TRY(NewSubscriptionToken(keys, 0)).stored;
  int64_t id = 0;
  // The row, its subscription token and the audit record are written in one callback. The first
  // failing step's error is what CreatePeer returns.
  TRY(WithPeerTx([&](PeerTx& tx) -> Status {
    id = TRY(tx.SavePeer(peer));
    token.peer_id = id;
    TRY(SavePeerSubscriptionToken(token));
    return RecordAudit({.action = kAuditPeerCreate,
                        .target = PeerTarget(id, request.name),
                        .summary = auditPeerSummary(peer)});
  }));
  // The result is read back from the store after the write, so it carries values the database
  // sets, such as the creation time.
  return GetPeerVo(id);
}

// A peer that is not the installer's, renamed to the installer's name after trimming, gets the
// reserved error. For the installer peer, an absent, empty or unchanged name passes and any other
// name is locked. Any non-blank secret is also locked, even the same one. Example: the installer
// peer sent its own name padded with spaces and no secret passes.
Status assertBootstrapPeerIdentityUnchanged(const PeerChanges& changes, const Peer& current) {
  std::string name = changes.name.has_value() ? TrimSpace(*changes.name) : std::string();
  bool installer = IsBootstrapPeer(current);
  if (name == kBootstrapPeerName && !installer) return Fail(PeerNameReservedError());
  if (!installer) return Ok();
  if (!name.empty() && name != kBootstrapPeerName) return Fail(PeerBootstrapIdentityLockedError());
  if (changes.secret.has_value() && !TrimSpace(*changes.secret).empty()) {
    return Fail(PeerBootstrapIdentityLockedError());
  }
  return Ok();
}

// Example: max devices 3 lowered to 2 returns true, but raised to 5 does not. Quota and expiry
// changes are applied to a copy, and true comes only when that copy is denied while the current
// row is not. A peer already denied that is given another past expiry returns false. Disabling is
// checked by value, so disabled 1 on an already disabled peer still returns true.
bool updateRequiresReconcile(const PeerChanges& changes, int64_t now, const Peer& current) {
  if (changes.secret.has_value() && !TrimSpace(*changes.secret).empty()) return true;
  if (changes.disabled == 1) return true;
  if (changes.max_devices.has_value() && *changes.max_devices < current.MaxDevices.value_or(0)) {
    return true;
  }
  bool quota_changed =
      changes.quota_bytes.has_value() && changes.quota_bytes != current.QuotaBytes;
  bool expiry_changed =
      changes.expires_at.has_value() && changes.expires_at != current.ExpiresAt;
  if (!quota_changed && !expiry_changed) return false;
  Peer after = current;
  if (changes.quota_bytes.has_value()) after.QuotaBytes = changes.quota_bytes;
  if (changes.expires_at.has_value()) after.ExpiresAt = changes.expires_at;
  return peerAccessDenied(now, after) && !peerAccessDenied(now, current);
}

// On failure the cause is logged with the number of auth ids, and the caller gets the
// peer_disconnect_failed error in place of the Hysteria2 one.
Status reconcileLiveSessions(const std::vector<std::string>& auth_ids) {
  Status disconnected = disconnectAuthIDs(auth_ids);
  if (disconnected.has_value()) return Ok();
  LogWith(LogLevel::kError, "peer state persisted, but hysteria2 session disconnect failed",
          {ErrorField(disconnected.error()),
           LogField{"authIds", static_cast<int64_t>(auth_ids.size())}});
  return Fail(PeerDisconnectFailedError());
}

Status UpdatePeer(int64_t id, const PeerChanges& changes) {
  // The current row feeds the installer rules, the secret comparison, the audit's old values and
  // the old auth id used to end sessions.
  Peer current = TRY(LoadPeer(id));
  TRY(assertBootstrapPeerIdentityUnchanged(changes, current));

  // Only the fields present here are written.
  Peer fields;
  // An empty name counts as absent; a non-empty one is stored as given, untrimmed.
  if (changes.name.has_value() && !changes.name->empty()) fields.Name = *changes.name;
  if (changes.secret.has_value()) {
    std::string secret = TrimSpace(*changes.secret);
    if (!secret.empty()) {
      std::string digest = TRY(PeerSecretDigest(secret));
      fields.SecretEncrypted = TRY(EncryptPeerSecret(secret));
      // A new auth id is drawn only when the digest differs from the stored one. Resending the
      // current secret seals it again but keeps the auth id.
      if (digest != current.SecretDigest.value_or("")) fields.AuthId = TRY(NewPeerAuthId());
      fields.SecretDigest = std::move(digest);
    }
  }
  // The optionals are copied as they are, so an absent change stays absent and is not written.
  fields.QuotaBytes = changes.quota_bytes;
  fields.ExpiresAt = changes.expires_at;
  fields.MaxDevices = changes.max_devices;
  fields.Disabled = changes.disabled;
  fields.Remark = changes.remark;

  AuditChanges audited;
  // Each audit field pairs the stored value with the requested one.
  audited.Field("name", current.Name, fields.Name);
  audited.Field("remark", current.Remark, fields.Remark);
  audited.Field("quotaBytes", current.QuotaBytes, fields.QuotaBytes);
  audited.Field("expiresAt", current.ExpiresAt, fields.ExpiresAt);
  audited.Field("maxDevices", current.MaxDevices, fields.MaxDevices);
  audited.Field("disabled", current.Disabled, fields.Disabled);
  // The secret is audited only as changed or not, and counts as changed only when the new digest
  // differs from the stored one.
  audited.Secret("secret", fields.SecretDigest.has_value() &&
                               fields.SecretDigest != current.SecretDigest);

  // Decided on the peer as it was, before the write.
  bool reconcile = updateRequiresReconcile(changes, NowUnixMillis(), current);
  // Reconciling runs only after WithPeerTx has returned success.
  TRY(WithPeerTx([&](PeerTx& tx) -> Status {
    TRY(tx.UpdatePeerFields(id, fields));
    return RecordAudit({.action = kAuditPeerUpdate,
                        .target = PeerTarget(id, fields.Name.value_or(current.Name.value_or(""))),
                        .summary = audited.json()});
  }));
  // When ending the sessions fails, the update stays written and the caller gets
  // peer_disconnect_failed.
  if (!reconcile) return Ok();
  // The auth id from before the change: sessions opened with a replaced
  // secret run under it.
  return reconcileLiveSessions({current.AuthId.value_or("")});
}

Status DeletePeer(int64_t id) {
  // The row is loaded first for its auth id and for the audit summary written once it is gone.
  Peer peer = TRY(LoadPeer(id));
  // Disabled first, so that authentication refuses the peer from now on.
  TRY(SharedPeerTx().SetPeerDisabled({id}, 1));
  // Stopping on failure keeps the row and its auth id, so a second DeletePeer can try the
  // disconnect again.
  TRY(reconcileLiveSessions({peer.AuthId.value_or("")}));
  // The delete and its audit record run in one callback. The summary comes from the row loaded
  // before the delete.
  return WithPeerTx([&](PeerTx&) -> Status {
    TRY(kelto::DeletePeer({id}));
    return RecordAudit({.action = kAuditPeerDelete,
                        .target = PeerTarget(id, peer.Name.value_or("")),
                        .summary = auditPeerSummary(peer)});
  });
}

Result<PeerVo> GetPeerVo(int64_t id) { return ToPeerVo(TRY(LoadPeer(id))); }

Status ResetPeerTraffic(int64_t id) {
  // A peer that is not there has nothing to reset, and the call succeeds.
  Result<Peer> found = LoadPeer(id);
  // Only kPeerNotFound counts as success; any other load error is passed on.
  if (!found.has_value()) return found.error().Is(kPeerNotFound) ? Ok() : Fail(found.error());
  const Peer& peer = *found;
  return WithPeerTx([&](PeerTx& tx) -> Status {
    TRY(tx.ResetPeerTraffic({id}));
    // The audit pairs the old counters, taken from the row loaded before the reset, with 0.
    return RecordAudit(
        {.action = kAuditPeerTrafficReset,
         .target = PeerTarget(id, peer.Name.value_or("")),
         .summary = {{"downloadBytes", {{"old", peer.DownloadBytes.value_or(0)}, {"new", 0}}},
                     {"uploadBytes", {{"old", peer.UploadBytes.value_or(0)}, {"new", 0}}}}});
  });
}

Status KickPeer(int64_t id, int64_t banned_until) {
  Peer peer = TRY(LoadPeer(id));
  // The ban and its audit are written before the disconnect, so a failure to end the sessions
  // still leaves the ban saved.
  TRY(WithPeerTx([&](PeerTx& tx) -> Status {
    TRY(tx.BanPeerUntil({id}, banned_until));
    AuditChanges audited;
    // Example: a peer with no ban, kicked until T, is audited as bannedUntil going from 0 to T.
    audited.Field("bannedUntil", peer.BannedUntil.value_or(0), banned_until);
    return RecordAudit({.action = kAuditPeerKick,
                        .target = PeerTarget(id, peer.Name.value_or("")),
                        .summary = audited.json()});
  }));
  return reconcileLiveSessions({peer.AuthId.value_or("")});
}

Status ReleaseKickPeer(int64_t id) {
  // As for the reset: nobody to release, nothing to record.
  Result<Peer> found = LoadPeer(id);
  if (!found.has_value()) return found.error().Is(kPeerNotFound) ? Ok() : Fail(found.error());
  const Peer& peer = *found;
  // No sessions are ended here, since lifting a ban takes no access away.
  return WithPeerTx([&](PeerTx& tx) -> Status {
    TRY(tx.BanPeerUntil({id}, 0));
    AuditChanges audited;
    audited.Field("bannedUntil", peer.BannedUntil.value_or(0), int64_t{0});
    return RecordAudit({.action = kAuditPeerRelease,
                        .target = PeerTarget(id, peer.Name.value_or("")),
                        .summary = audited.json()});
  });
}

// exclude_id lets an update check a name while ignoring its own row; CreatePeer passes 0.
// Not-found maps to false, and any other store error is returned.
Result<bool> ExistPeerName(std::string_view name, int64_t exclude_id) {
  Result<Peer> found = SharedPeerTx().GetPeerByNameExcept(name, exclude_id);
  if (found.has_value()) return true;
  if (found.error().Is(kPeerNotFound)) return false;
  return found.error();
}

}  // namespace kelto::service
