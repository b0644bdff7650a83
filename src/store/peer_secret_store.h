// File: store/peer_secret_store.h
//
// The keyed digest and the sealed form of peer secrets, as stored in the
// peer table's secret_digest and secret_ciphertext columns. The one
// implementation behind the peer service, authentication, import and export
// and the installer peer's bootstrap, so every peer authenticates the same
// way.
//
// The keys live in the settings: PEER_SECRET_KEY (its text is the HMAC key)
// and PEER_SECRET_ENCRYPTION_KEY (the AES-256-GCM key), each created on first
// use (store/config_store.h) and read through the settings cache
// (store/settings_cache.h), so a changed key takes effect at the next use.
//
// Thread-safe.
#pragma once

#include <string>
#include <string_view>

#include "util/error.h"

namespace kelto {

// How every sealed secret begins.
inline constexpr std::string_view kSealedPeerSecretPrefix = "v1:";

// The text of PEER_SECRET_KEY, created (48 letters and digits) when missing
// or blank. Errors: those of GetOrCreateConfigSecret.
Result<std::string> GetPeerSecretKey();

// 64 lower-case hex characters: HMAC-SHA256 of the secret's bytes keyed with
// the text of PEER_SECRET_KEY. The same secret gives the same digest while
// the setting is unchanged. Errors: those of GetPeerSecretKey.
Result<std::string> PeerSecretDigest(std::string_view secret);

// The secret sealed under PEER_SECRET_ENCRYPTION_KEY with a fresh nonce
// ("v1:" + Base64 of nonce and ciphertext); two sealings of one secret differ.
// Errors: those of GetOrCreatePeerSecretEncryptionKey, a failure of the
// random source.
Result<std::string> EncryptPeerSecret(std::string_view secret);

// Opens a sealed secret. A text that does not begin with "v1:" fails at once,
// without reading the key, with "секрет пира хранится в неизвестном формате:
// ожидался префикс "v1:". KELTO хранит секреты пиров только зашифрованными".
// Other errors: the Base64 error, kInvalidCiphertext,
// kMessageAuthenticationFailed (wrong key or damaged text), the key's errors.
Result<std::string> DecryptPeerSecret(std::string_view sealed);

}  // namespace kelto
