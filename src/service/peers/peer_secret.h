// File: service/peers/peer_secret.h
//
// Peer secrets and identities. A peer proves itself with one string, its
// secret; the panel stores only its keyed digest (the lookup key at
// authentication) and its sealed form (so the secret can be shown again),
// beside a random public auth id under which Hysteria2 reports the peer.
// This header makes new secrets and auth ids; the digest and the sealing
// (PeerSecretDigest, EncryptPeerSecret, DecryptPeerSecret) are those of
// store/peer_secret_store.h, which it includes.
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

#include "store/peer_secret_store.h"  // the digest and the sealed form
#include "util/error.h"

namespace kelto {

// Random characters of a generated secret and of an auth id.
inline constexpr int kGeneratedPeerSecretRandomLength = 24;
inline constexpr int kPeerAuthIdLength = 18;

// "<prefix>.<24 random letters and digits>", or the 24 characters alone for
// an empty prefix. Callers pass the peer's name.
Result<std::string> GeneratePeerSecret(std::string_view prefix);

// The explicit secret trimmed of surrounding white space when it is present
// and not blank; otherwise GeneratePeerSecret(prefix), the prefix used as
// passed.
Result<std::string> resolvePeerSecret(std::string_view prefix,
                                      std::optional<std::string_view> explicit_secret);

// 18 random characters from a-z A-Z 0-9.
Result<std::string> NewPeerAuthId();

}  // namespace kelto
