// File: store/peer_secret_store.h
//
// The keyed digest and the sealed form of peer secrets, as stored in the
// peer table's secret_digest and secret_ciphertext columns. The one
// implementation behind both the peer secret service and the installer
// peer's bootstrap, so every peer authenticates the same way.
//
// The keys live in the settings: PEER_SECRET_KEY (its text is the HMAC key)
// and PEER_SECRET_ENCRYPTION_KEY (the AES-256-GCM key), each created on first
// use (store/config_store.h).
//
// Thread-safe.
#pragma once

#include <string>
#include <string_view>

#include "util/error.h"

namespace kelto {

// The text of PEER_SECRET_KEY, created (48 letters and digits) when missing
// or blank. Errors: those of GetOrCreateConfigSecret.
Result<std::string> GetOrCreatePeerSecretKey();

// HMAC-SHA256 of the secret's bytes keyed with the text of PEER_SECRET_KEY,
// as 64 lower-case hex characters. Errors: those of GetOrCreatePeerSecretKey.
Result<std::string> DigestPeerSecret(std::string_view secret);

// The secret sealed under PEER_SECRET_ENCRYPTION_KEY with a fresh nonce
// ("v1:" + Base64). Errors: those of GetOrCreatePeerSecretEncryptionKey, a
// failure of the random source.
Result<std::string> SealPeerSecret(std::string_view secret);

}  // namespace kelto
