// File: store/bootstrap.h
//
// Start-up steps that make sure the records the installer relies on exist:
// the first administrator and the installer peer. Their credentials come only
// from the environment the installer writes; when one is needed and missing,
// start-up fails with an explanation naming the repair command instead of
// inventing a credential nobody else would know.
//
// Environment read at every start:
//   KELTO_ADMIN_USER              bootstrap username, trimmed; "keltoadmin"
//   KELTO_ADMIN_INITIAL_PASSWORD  its password, used exactly as set
//   (both read only while there is no administrator at all)
//   KELTO_FORCE_PASSWORD_CHANGE   boolean, default true
//   KELTO_ADMIN_CON_PASS          the installer peer's secret, trimmed
//
// Not thread-safe; start-up only (after the migrations, before the
// token-signing secret, before the HTTP server and the scheduler start).
#pragma once

#include <string>
#include <string_view>

#include "model/entities.h"
#include "util/error.h"

namespace kelto {

inline constexpr const char* kAdminUserEnv = "KELTO_ADMIN_USER";
inline constexpr const char* kAdminInitialPasswordEnv = "KELTO_ADMIN_INITIAL_PASSWORD";
inline constexpr const char* kForcePasswordChangeEnv = "KELTO_FORCE_PASSWORD_CHANGE";
inline constexpr const char* kAdminConPassEnv = "KELTO_ADMIN_CON_PASS";

inline constexpr std::string_view kDefaultBootstrapAdminUser = "keltoadmin";
// Name and auth id of the installer peer.
inline constexpr std::string_view kBootstrapPeerName = "bootstrap-admin-peer";
inline constexpr std::string_view kBootstrapPeerRemark =
    "bootstrap peer seeded from KELTO_ADMIN_CON_PASS";

// The administrator must be created and KELTO_ADMIN_INITIAL_PASSWORD is unset
// or empty.
inline constexpr FixedError kBootstrapAdminPasswordMissing{
    "KELTO_ADMIN_INITIAL_PASSWORD не задан, а учётной записи администратора в базе нет.\n"
    "Это признак повреждённого контракта запуска: пароль первого администратора\n"
    "задаёт install-оркестратор через /etc/kelto/kelto.env, а копию кладёт в\n"
    "/etc/kelto/bootstrap-admin.secret. Придумывать его самостоятельно админка не\n"
    "будет: такой пароль не знал бы никто, кроме журнала.\n"
    "Проверьте EnvironmentFile в юните kelto-admin и запустите\n"
    "`kelto-orchestrator repair --allow-partial-state`."};

// The installer peer must be created and KELTO_ADMIN_CON_PASS is blank.
inline constexpr FixedError kBootstrapPeerSecretMissing{
    "KELTO_ADMIN_CON_PASS не задан, а пир установщика bootstrap-admin-peer ещё ни разу не "
    "создавался.\n"
    "Секрет этого пира задаёт install-оркестратор и кладёт копию в\n"
    "/etc/kelto/bootstrap-admin.secret, откуда его читает проверка machine-auth.\n"
    "Секрет, придуманный админкой, разошёлся бы с этим файлом, и проверка\n"
    "подключения после установки провалилась бы.\n"
    "Проверьте EnvironmentFile в юните kelto-admin и запустите\n"
    "`kelto-orchestrator repair --allow-partial-state`."};

// Another peer already uses the secret of KELTO_ADMIN_CON_PASS.
inline constexpr FixedError kBootstrapPeerSecretTaken{
    "секрет из KELTO_ADMIN_CON_PASS уже принадлежит другому пиру.\n"
    "Пир установщика не создан: два пира не могут делить один секрет.\n"
    "Переименуйте или удалите этот пир, либо смените KELTO_ADMIN_CON_PASS\n"
    "через `kelto-orchestrator reconfigure`."};

// The error for a KELTO_ADMIN_INITIAL_PASSWORD that breaks the administrator
// password rule (6 to 64 characters, at most 72 bytes, no control characters
// or U+FEFF); five lines.
Error BootstrapAdminPasswordRejected();

// Start-up step 3. When admin_user holds no row at all, creates the
// administrator named by KELTO_ADMIN_USER from KELTO_ADMIN_INITIAL_PASSWORD:
// status 1, force_password_change from KELTO_FORCE_PASSWORD_CHANGE,
// password_changed_at now, token_version 1. Any existing administrator, under
// whatever name and in whatever state, ends the step without a change and
// without reading the password. Errors: kBootstrapAdminPasswordMissing,
// BootstrapAdminPasswordRejected(), the hashing error, kSystemError (also
// when the table cannot be read), kSqliteNotInitialized.
Status ensureSecureBootstrapAdmin();

// Start-up step 4. Until BOOTSTRAP_PEER_SEEDED is "true": an existing peer
// named "bootstrap-admin-peer" only sets the marker; otherwise the installer
// peer is created from KELTO_ADMIN_CON_PASS together with the marker. Once
// the marker is set the peer is never created again, even after it was
// deleted. Errors: kBootstrapPeerSecretMissing, kBootstrapPeerSecretTaken,
// the settings and key errors, kSystemError, kSqliteNotInitialized.
Status ensureSecureBootstrapPeer();

// True when BOOTSTRAP_PEER_SEEDED, trimmed, is exactly "true". A missing row
// is false; any other read failure is returned.
Result<bool> bootstrapPeerSeeded();

// Inserts the installer peer and sets BOOTSTRAP_PEER_SEEDED to "true" in one
// transaction; any failure rolls back both. Errors: kSqliteNotInitialized,
// kSystemError.
Status seedBootstrapPeerOnce(const Peer& peer);

// The installer peer's digest and sealed secret: exactly what
// PeerSecretDigest and EncryptPeerSecret compute, under the same two
// settings (store/peer_secret_store.h), so the installer peer authenticates
// like any other.
Result<std::string> buildPeerSecretDigest(std::string_view secret);
Result<std::string> encryptBootstrapPeerSecret(std::string_view secret);

// A boolean environment variable as 0 or 1: lower-cased and trimmed, empty
// gives `default_value`, "true"/"1" give 1, "false"/"0" give 0, anything else
// gives `default_value`.
int envBoolAsInt(const char* name, int default_value);

}  // namespace kelto
