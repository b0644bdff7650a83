/*
 * Creates the first administrator and the installer peer at start-up when the database has
 * neither, taking their credentials from the environment. The administrator step looks for any
 * admin row, then validates the password, hashes it and inserts the account. The peer step first
 * consults the BOOTSTRAP_PEER_SEEDED marker and adopts a peer already carrying the reserved name.
 * Otherwise it makes sure no peer already uses the secret's digest, seals the secret, and inserts
 * the peer together with the marker through seedBootstrapPeerOnce.
 */
#include "store/bootstrap.h"

#include <algorithm>
#include <cctype>
#include <memory>

#include <fmt/format.h>

#include "store/admin_store.h"
#include "store/config_store.h"
#include "store/database.h"
#include "store/peer_secret_store.h"
#include "store/peer_store.h"
#include "store/store_errors.h"
#include "util/credential.h"
#include "util/crypto.h"
#include "util/paths.h"
#include "util/strings.h"

namespace kelto {

// The three limits are filled from the password-rule constants, so the message tracks any change
// to them.
Error BootstrapAdminPasswordRejected() {
  return Error(fmt::format(
      "KELTO_ADMIN_INITIAL_PASSWORD не удовлетворяет контракту панели: от {} до {} символов, не "
      "более {} байт в UTF-8, без управляющих символов и U+FEFF.\n"
      "Набор символов не ограничен, пробелы по краям являются частью пароля.\n"
      "Учётная запись администратора с таким значением создана НЕ будет: установка завершилась "
      "бы успешно, а войти в панель было бы нельзя.\n"
      "Исправьте значение в /etc/kelto/kelto.env и запустите\n"
      "`kelto-orchestrator repair --allow-partial-state`.",
      kAdminPasswordMinLength, kAdminPasswordMaxLength, kAdminPasswordMaxBytes));
}

// For example, " True " becomes "true" and gives 1, while "yes" gives `default_value`.
int envBoolAsInt(const char* name, int default_value) {
  const std::string value = ToLowerAscii(TrimSpace(GetEnv(name)));
  if (value == "true" || value == "1") return 1;
  if (value == "false" || value == "0") return 0;
  return default_value;
}

Status ensureSecureBootstrapAdmin() {
  // Any administrator at all stands in for the bootstrap one, whatever its
  // name: the reset command renames the first administrator, and creating
  // another under KELTO_ADMIN_USER would let the initial password sign in
  // again. A table that cannot be read is not taken for an empty one.
  Result<AdminUser> existing = GetAdminUser("1 = 1", {});
  if (existing.has_value()) return Ok();
  // Only a genuine absence goes on to create an account; any other read error stops start-up.
  if (!existing.error().Is(kAdminNotFound)) return Fail(existing.error());

  // A blank or whitespace-only name falls back to the default.
  std::string username = TrimSpace(GetEnv(kAdminUserEnv));
  if (username.empty()) username = std::string(kDefaultBootstrapAdminUser);

  // Surrounding blanks are part of the password: not trimmed.
  std::string password = GetEnv(kAdminInitialPasswordEnv);
  if (password.empty()) return Fail(kBootstrapAdminPasswordMissing);
  if (!IsValidAdminPassword(password)) return Fail(BootstrapAdminPasswordRejected());

  // An unset variable forces a password change on first login.
  int force_password_change = envBoolAsInt(kForcePasswordChangeEnv, 1);
  int64_t now_ms = NowUnixMillis();
  // Hashing happens before the insert, so a hashing failure leaves the table empty and the step
  // can run again.
  std::string hash = TRY(HashPassword(password));

  AdminUser admin;
  admin.Username = username;
  admin.PasswordHash = hash;
  admin.Status = 1;
  admin.ForcePasswordChange = force_password_change;
  admin.LastLoginAt = 0;
  admin.PasswordChangedAt = now_ms;
  // Starting at 1 means the first ReplaceAdminCredentials call moves it to 2.
  admin.TokenVersion = 1;
  TRY(SaveAdminUser(admin));
  return Ok();
}

// The base seeds create this key with an empty value, so a freshly seeded table also reads as
// false here.
Result<bool> bootstrapPeerSeeded() {
  Result<Config> marker = GetConfig(kConfigBootstrapPeerSeeded);
  if (!marker.has_value()) {
    if (marker.error().Is(kConfigNotExist)) return false;
    return marker.error();
  }
  // A NULL value is treated as empty, giving false.
  return TrimSpace(marker->Value.value_or("")) == "true";
}

Result<std::string> buildPeerSecretDigest(std::string_view secret) { return PeerSecretDigest(secret); }

Result<std::string> encryptBootstrapPeerSecret(std::string_view secret) { return EncryptPeerSecret(secret); }

Status seedBootstrapPeerOnce(const Peer& peer) {
  std::shared_ptr<Database> db = CurrentDatabase();
  if (db == nullptr) return Fail(kSqliteNotInitialized);
  // Peer and marker are written on the same connection inside one write transaction.
  return db->WithWriteTx([&](Connection& conn) -> Status {
    TRY(SavePeerOn(conn, peer));
    TRY(upsertConfigValueOn(conn, kConfigBootstrapPeerSeeded, "true"));
    return Ok();
  });
}

Status ensureSecureBootstrapPeer() {
  // Once the marker is "true", nothing else is checked, including the environment variable.
  if (TRY(bootstrapPeerSeeded())) return Ok();

  // A peer with the reserved name is adopted as it stands; only the marker is written.
  Result<Peer> existing = SharedPeerTx().GetPeer("name = ?", {kBootstrapPeerName});
  if (existing.has_value()) {
    // Created earlier (by an older version or by hand): only the marker is
    // missing. The peer itself is left as it is.
    return UpsertConfigValue(kConfigBootstrapPeerSeeded, "true");
  }
  if (!existing.error().Is(kPeerNotFound)) return Fail(existing.error());

  std::string secret = TrimSpace(GetEnv(kAdminConPassEnv));
  if (secret.empty()) return Fail(kBootstrapPeerSecretMissing);

  // The digest is computed first so a peer already holding this secret is caught before anything
  // is encrypted or written.
  std::string digest = TRY(buildPeerSecretDigest(secret));
  Result<Peer> holder = SharedPeerTx().GetPeerBySecretDigest(digest);
  // A found holder cannot be the installer peer, since the lookup by name above already failed.
  if (holder.has_value()) return Fail(kBootstrapPeerSecretTaken);
  if (!holder.error().Is(kPeerNotFound)) return Fail(holder.error());

  std::string sealed = TRY(encryptBootstrapPeerSecret(secret));

  Peer peer;
  peer.Name = std::string(kBootstrapPeerName);
  peer.AuthId = std::string(kBootstrapPeerName);
  peer.Remark = std::string(kBootstrapPeerRemark);
  peer.SecretDigest = digest;
  peer.SecretEncrypted = sealed;
  peer.QuotaBytes = -1;
  peer.DownloadBytes = 0;
  peer.UploadBytes = 0;
  peer.ExpiresAt = 0;
  peer.MaxDevices = 3;
  peer.Disabled = 0;
  peer.BannedUntil = 0;
  peer.LastConnectionAt = 0;
  // Only here does the peer row get written; every earlier failure returns before any insert.
  return seedBootstrapPeerOnce(peer);
}

}  // namespace kelto
