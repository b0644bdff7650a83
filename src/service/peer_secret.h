// File: service/peer_secret.h
//
// Peer secrets and identities. A peer proves itself with one string, its
// secret; the panel stores only its keyed digest (the lookup key at
// authentication) and its sealed form (so the secret can be shown again),
// beside a random public auth id under which Hysteria2 reports the peer.
//
//   std::string secret = TRY(resolvePeerSecret(name, dto.secret));
//   peer.SecretDigest = TRY(PeerSecretDigest(secret));
//   peer.SecretEncrypted = TRY(EncryptPeerSecret(secret));
//   peer.AuthId = TRY(NewPeerAuthId());
//
// Each operation returns the error of its first failing step unchanged: the
// random source's, or the settings store's while reading or creating a key
// (kInvalidPeerSecretEncryptionKey, kSqliteNotInitialized, kSystemError).
//
// Thread-safe: no state of its own; the keys are read from the settings at
// every use.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "util/error.h"

namespace kelto {

// Random characters of a generated secret and of an auth id.
inline constexpr int kGeneratedPeerSecretRandomLength = 24;
inline constexpr int kPeerAuthIdLength = 18;
// How every sealed secret begins.
inline constexpr std::string_view kSealedPeerSecretPrefix = "v1:";

// "<prefix>.<24 random letters and digits>", or the 24 characters alone for
// an empty prefix. Callers pass the peer's name.
Result<std::string> GeneratePeerSecret(std::string_view prefix);

// The explicit secret trimmed of surrounding white space when it is present
// and not blank; otherwise GeneratePeerSecret(prefix), the prefix used as
// passed.
Result<std::string> resolvePeerSecret(std::string_view prefix,
                                      std::optional<std::string_view> explicit_secret);

// The text of PEER_SECRET_KEY, created (48 characters) when missing or blank.
Result<std::string> GetPeerSecretKey();

// 64 lower-case hex characters: HMAC-SHA256 of the secret keyed with the text
// of PEER_SECRET_KEY. The same secret gives the same digest while the setting
// is unchanged.
Result<std::string> PeerSecretDigest(std::string_view secret);

// The secret sealed under PEER_SECRET_ENCRYPTION_KEY ("v1:" + Base64 of nonce
// and ciphertext); two sealings of one secret differ.
Result<std::string> EncryptPeerSecret(std::string_view secret);

// Opens a sealed secret. A text that does not begin with "v1:" fails at once,
// without reading the key, with "секрет пира хранится в неизвестном формате:
// ожидался префикс "v1:". KELTO хранит секреты пиров только зашифрованными".
// Other errors: the Base64 error, kInvalidCiphertext,
// kMessageAuthenticationFailed (wrong key or damaged text), the key's errors.
Result<std::string> DecryptPeerSecret(std::string_view sealed);

// 18 random characters from a-z A-Z 0-9.
Result<std::string> NewPeerAuthId();

}  // namespace kelto
