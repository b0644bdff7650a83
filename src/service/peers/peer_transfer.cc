/*
 * Exports peers and imports a file of them. Export turns each row into a PeerExport and, when
 * asked, opens its sealed secret. It fails the whole export on the first peer whose secret is
 * missing or cannot be opened. Import first validates the batch. preparePeerImport then computes
 * every digest, sealed form, random secret, auth id and subscription token outside the database.
 * One WithPeerTx callback applies the records in file order, and the auth ids that updated peers
 * had before are collected so their sessions can be ended after the write.
 */
#include "service/peers/peer_transfer.h"

#include <fmt/format.h>

#include "service/audit/audit.h"
#include "service/peers/peer_import_check.h"
#include "service/peers/peer_secret.h"
#include "service/peers/peer_service.h"
#include "service/subscription/subscription_service.h"
#include "store/bootstrap.h"
#include "store/peer_store.h"
#include "store/store_errors.h"
#include "util/fault_point.h"
#include "util/strings.h"

namespace kelto::service {
namespace {

// A file value of 0 or below is replaced by this limit in preparePeerImport.
constexpr int64_t kImportDefaultMaxDevices = 3;

// How an export names a peer: its name, or "id=<id>" when it has none.
std::string ExportLabel(const Peer& peer) {
  // Example: a nameless peer with id 7 is labelled as the quoted text id=7.
  std::string name = peer.Name.value_or("");
  if (name.empty()) name = fmt::format("id={}", peer.Id.value_or(0));
  return Quote(name);
}

// The secret starts empty; ForEachExportPeer fills it only when secrets are requested.
PeerExport ToExport(const Peer& peer) {
  return PeerExport{
      .id = peer.Id.value_or(0),
      .authId = peer.AuthId.value_or(""),
      .name = peer.Name.value_or(""),
      .remark = peer.Remark.value_or(""),
      .secret = "",
      .quotaBytes = peer.QuotaBytes.value_or(0),
      .downloadBytes = peer.DownloadBytes.value_or(0),
      .uploadBytes = peer.UploadBytes.value_or(0),
      .expiresAt = peer.ExpiresAt.value_or(0),
      .maxDevices = peer.MaxDevices.value_or(0),
      .disabled = peer.Disabled.value_or(0),
      .bannedUntil = peer.BannedUntil.value_or(0),
      .lastConnectionAt = peer.LastConnectionAt.value_or(0),
  };
}

// The peer a record updates: by auth id when it has one, else (or when no
// peer has that auth id) by exact name. nullopt: the record creates a peer.
Result<std::optional<Peer>> findPeerForImport(PeerTx& tx, const preparedPeerImport& record) {
  // A blank auth id skips the first lookup. A file auth id that matches no peer falls back to the
  // name. Any error other than not-found is returned and ends the import.
  if (!record.auth_id.empty()) {
    Result<Peer> by_auth_id = tx.GetPeerByAuthId(record.auth_id);
    if (by_auth_id.has_value()) return std::optional<Peer>(std::move(*by_auth_id));
    if (!by_auth_id.error().Is(kPeerNotFound)) return by_auth_id.error();
  }
  Result<Peer> by_name = tx.GetPeerByName(record.name);
  if (by_name.has_value()) return std::optional<Peer>(std::move(*by_name));
  if (!by_name.error().Is(kPeerNotFound)) return by_name.error();
  return std::optional<Peer>();
}

// Applies one record; returns the auth id the peer had before when the record
// updated an existing peer, nullopt when it created one.
Result<std::optional<std::string>> applyPeerImportEntry(PeerTx& tx,
                                                        const preparedPeerImport& record) {
  std::optional<Peer> existing = TRY(findPeerForImport(tx, record));
  const PeerExport& source = record.source;
  // What the file sets on a peer, whether it creates or updates one.
  Peer peer;
  peer.Name = record.name;
  peer.Remark = source.remark;
  peer.QuotaBytes = source.quotaBytes;
  peer.DownloadBytes = source.downloadBytes;
  peer.UploadBytes = source.uploadBytes;
  peer.ExpiresAt = source.expiresAt;
  peer.MaxDevices = record.max_devices;
  peer.Disabled = source.disabled;
  peer.BannedUntil = source.bannedUntil;
  peer.LastConnectionAt = source.lastConnectionAt;

  // On the create path everything comes from preparation, so nothing random or keyed is computed
  // inside the transaction.
  if (!existing.has_value()) {
    peer.AuthId = record.create_auth_id;
    peer.SecretDigest = record.create_digest;
    peer.SecretEncrypted = record.create_ciphertext;
    StoredSubscriptionToken token = record.create_subscription;
    // SavePeer returns the new row's id, which the prepared token takes before it is stored.
    token.peer_id = TRY(tx.SavePeer(peer));
    // Inside the import's transaction: the peer and its token land together.
    TRY(SavePeerSubscriptionToken(token));
    return std::optional<std::string>();
  }

  // The check uses the matched row's name, so a record that reaches the installer peer through its
  // auth id is refused too. The error ends the loop and UpsertPeerExport returns it.
  if (existing->Name.value_or("") == kBootstrapPeerName) {
    return peerImportError(fmt::format(
        "пир {} принадлежит установщику и не может быть изменён импортом", Quote(kBootstrapPeerName)));
  }
  // Saved by id, only the fields set here change; a record without a secret
  // keeps the peer's.
  std::string previous_auth_id = existing->AuthId.value_or("");
  // A record without an auth id keeps the peer's current one.
  std::string auth_id = record.auth_id.empty() ? previous_auth_id : record.auth_id;
  if (record.has_secret) {
    peer.SecretDigest = record.secret_digest;
    peer.SecretEncrypted = record.secret_ciphertext;
    // A new secret under an unchanged auth id gets a fresh auth id, as any
    // change of secret does.
    if (record.secret_digest != existing->SecretDigest.value_or("") &&
        auth_id == previous_auth_id) {
      auth_id = TRY(NewPeerAuthId());
    }
  }
  // AuthId is set only when it differs, so an unchanged one is left out of the write.
  if (auth_id != previous_auth_id) peer.AuthId = auth_id;
  peer.Id = existing->Id;
  TRY(tx.SavePeer(peer));
  // The previous auth id is returned even when it stays the same, so the sessions under it are
  // ended after the write.
  return std::optional<std::string>(std::move(previous_auth_id));
}

}  // namespace

Error peerImportError(std::string_view text) {
  return Error(fmt::format("peer import: {}", text));
}

// A blank sealed value and a decryption failure each become an error naming the peer. The
// decryption's own error is not passed on.
Result<std::string> exportPeerSecret(const Peer& peer) {
  std::string sealed = peer.SecretEncrypted.value_or("");
  if (TrimSpace(sealed).empty()) {
    return Error(fmt::format(
        "резервная копия с учётными данными не создана: у пира {} нет сохранённого секрета. Файл "
        "не сформирован целиком, чтобы копия не выглядела полной. Пересоздайте секрет этого пира "
        "или выгрузите список без учётных данных",
        ExportLabel(peer)));
  }
  Result<std::string> secret = DecryptPeerSecret(sealed);
  if (!secret.has_value()) {
    return Error(fmt::format(
        "резервная копия с учётными данными не создана: не удалось расшифровать секрет пира {}. "
        "Обычная причина — подменённый или потерянный PEER_SECRET_ENCRYPTION_KEY. Файл не "
        "сформирован целиком, чтобы копия не выглядела полной",
        ExportLabel(peer)));
  }
  return secret;
}

Status ForEachExportPeer(bool with_secrets, const std::function<Status(const PeerExport&)>& visit) {
  return ForEachPeer([&](const Peer& peer) -> Status {
    PeerExport record = ToExport(peer);
    // With secrets, a peer whose secret fails returns that error before visit sees the record.
    if (with_secrets) record.secret = TRY(exportPeerSecret(peer));
    return visit(record);
  });
}

Result<std::vector<PeerExport>> ListExportPeer(bool with_secrets) {
  std::vector<PeerExport> records;
  // Collects every visited record in the order ForEachPeer yields them.
  TRY(ForEachExportPeer(with_secrets, [&](const PeerExport& record) -> Status {
    records.push_back(record);
    return Ok();
  }));
  return records;
}

Result<std::vector<preparedPeerImport>> preparePeerImport(const std::vector<PeerExport>& records) {
  std::vector<preparedPeerImport> prepared;
  prepared.reserve(records.size());
  // The subscription keys are loaded once for the whole batch.
  const SubscriptionKeys subscription_keys = TRY(LoadSubscriptionKeys());
  for (const PeerExport& source : records) {
    preparedPeerImport record;
    record.source = source;
    record.name = TrimSpace(source.name);
    record.auth_id = TrimSpace(source.authId);
    // Example: maxDevices 0 or -1 becomes 3, while 5 stays 5.
    record.max_devices = source.maxDevices <= 0 ? kImportDefaultMaxDevices : source.maxDevices;
    std::string secret = TrimSpace(source.secret);
    record.has_secret = !secret.empty();
    // A given secret serves both paths. Without one, a secret generated from the trimmed name is
    // prepared for the create path only, since an update keeps the stored secret.
    if (record.has_secret) {
      record.secret_digest = TRY(PeerSecretDigest(secret));
      record.secret_ciphertext = TRY(EncryptPeerSecret(secret));
      record.create_digest = record.secret_digest;
      record.create_ciphertext = record.secret_ciphertext;
    } else {
      std::string generated = TRY(GeneratePeerSecret(record.name));
      record.create_digest = TRY(PeerSecretDigest(generated));
      record.create_ciphertext = TRY(EncryptPeerSecret(generated));
    }
    // A created peer reuses the file's auth id; a fresh one is drawn only when the file gives
    // none.
    record.create_auth_id = record.auth_id;
    if (record.create_auth_id.empty()) record.create_auth_id = TRY(NewPeerAuthId());
    // Every record gets a token, though only created peers store it.
    record.create_subscription = TRY(NewSubscriptionToken(subscription_keys, 0)).stored;
    prepared.push_back(std::move(record));
  }
  return prepared;
}

Status UpsertPeerExport(const std::vector<PeerExport>& records) {
  // Validation of the whole batch comes first, so no key is loaded and no secret sealed for a file
  // that is refused.
  TRY(ValidatePeerImportBatch(records));
  // Keys, random secrets and sealing before the transaction: it only writes.
  std::vector<preparedPeerImport> prepared = TRY(preparePeerImport(records));

  std::vector<std::string> updated_auth_ids;
  TRY(WithPeerTx([&](PeerTx& tx) -> Status {
    // Emptied on entry, so only the auth ids gathered by the latest run of this callback are kept.
    updated_auth_ids.clear();
    for (const preparedPeerImport& record : prepared) {
      std::optional<std::string> previous = TRY(applyPeerImportEntry(tx, record));
      if (previous.has_value()) updated_auth_ids.push_back(std::move(*previous));
      FaultPoint("peer_import.record_written");
    }
    // Example: 5 records of which 2 matched existing peers are audited as 5 records, 3 created and
    // 2 updated.
    const auto updated = static_cast<int64_t>(updated_auth_ids.size());
    const auto total = static_cast<int64_t>(prepared.size());
    return RecordAudit({.action = kAuditPeerImport,
                        .summary = {{"records", total},
                                    {"created", total - updated},
                                    {"updated", updated}}});
  }));
  // Only the previous auth ids of updated peers are passed, in file order.
  return reconcileLiveSessions(updated_auth_ids);
}

}  // namespace kelto::service
