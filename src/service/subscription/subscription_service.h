// File: service/subscription/subscription_service.h
//
// Subscription tokens: one private link per peer, /sub/<token>, that client
// apps poll for the peer's profile and usage. A token is 32 bytes from the
// system's secure random source written as base64url without padding (43
// characters). It is stored sealed like the peer secrets (under
// PEER_SECRET_ENCRYPTION_KEY) so the console can show it again, and found by
// its digest, HMAC-SHA256 under PEER_SECRET_KEY over "sub:" + token; the
// prefix keeps a token's digest apart from any secret's.
//
//   SubscriptionLink link = TRY(service::GetSubscriptionLink(peer_id));
//   Peer peer = TRY(service::FindPeerBySubscriptionToken(token_from_path));
//
// Environment, read at every use and trimmed:
//   KELTO_SUBSCRIPTION_BASE_URL  the panel's public origin for the link
//                                ("https://panel.example.com"); optional
//
// Errors: kPeerNotFound for a missing peer or an unknown token, kSystemError
// and kSqliteNotInitialized from the store, the key and random-source errors
// of the secret sealing.
//
// Thread-safe: no state of its own; keys and settings are read at every use.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "model/entities.h"
#include "store/subscription_store.h"
#include "util/crypto.h"
#include "util/error.h"

namespace kelto::service {

inline constexpr size_t kSubscriptionTokenBytes = 32;
inline constexpr size_t kSubscriptionTokenLength = 43;  // base64url of 32 bytes, no padding
inline constexpr const char* kSubscriptionBaseUrlEnv = "KELTO_SUBSCRIPTION_BASE_URL";
inline constexpr std::string_view kSubscriptionPathPrefix = "/sub/";

// Bounds and default of SUBSCRIPTION_UPDATE_HOURS.
inline constexpr int64_t kMinSubscriptionUpdateHours = 1;
inline constexpr int64_t kMaxSubscriptionUpdateHours = 168;
inline constexpr int64_t kDefaultSubscriptionUpdateHoursValue = 12;

// The two keys a token needs, read once for a batch.
struct SubscriptionKeys {
  std::string digest_key;  // the text of PEER_SECRET_KEY
  Bytes sealing_key;       // PEER_SECRET_ENCRYPTION_KEY
};
Result<SubscriptionKeys> LoadSubscriptionKeys();

// A new token and its stored forms, for the peer `peer_id`.
struct IssuedSubscriptionToken {
  std::string token;
  StoredSubscriptionToken stored;
};
Result<IssuedSubscriptionToken> NewSubscriptionToken(const SubscriptionKeys& keys,
                                                     int64_t peer_id);

// HMAC-SHA256 hex under `digest_key` of "sub:" + token.
std::string SubscriptionTokenDigest(std::string_view digest_key, std::string_view token);

// 43 characters of the base64url alphabet whose last one carries no unused
// bits: the only texts a token can be.
bool IsWellFormedSubscriptionToken(std::string_view token);

// What the console shows: the token, "/sub/<token>", and the absolute link
// when KELTO_SUBSCRIPTION_BASE_URL is set (nullopt otherwise).
struct SubscriptionLink {
  std::string token;
  std::string path;
  std::optional<std::string> url;
};

// KELTO_SUBSCRIPTION_BASE_URL, trimmed, without trailing slashes, joined with
// `path`; nullopt when the variable is unset or blank.
std::optional<std::string> SubscriptionUrlFor(std::string_view path);

// The link of the peer. A peer without a token (a row written around the
// service) gets one here. Errors: kPeerNotFound for a missing peer.
Result<SubscriptionLink> GetSubscriptionLink(int64_t peer_id);

// Replaces the peer's token with a new one; the old link stops at once.
// Errors: kPeerNotFound for a missing peer.
Result<SubscriptionLink> RotateSubscriptionToken(int64_t peer_id);

// Gives every peer without a token its own, in transactions of `batch_size`
// peers. Returns how many were given one. Run at start-up.
Result<int64_t> BackfillSubscriptionTokens(int64_t batch_size = 2000);

// The peer whose token this is. A malformed token is kPeerNotFound without
// any lookup; a well-formed one is looked up by its digest, so the time taken
// does not depend on how much of a stored token it matches.
Result<Peer> FindPeerBySubscriptionToken(std::string_view token);

// SUBSCRIPTION_UPDATE_HOURS: a whole number from 1 to 168 (blanks around it
// allowed). Error text: "SUBSCRIPTION_UPDATE_HOURS: невалидное число часов
// "<value>": ожидается целое от 1 до 168".
Status ValidateSubscriptionUpdateHours(std::string_view value);

// The stored SUBSCRIPTION_UPDATE_HOURS; the default 12 when the row is
// missing or its value is not valid. Errors: storage failures.
Result<int64_t> SubscriptionUpdateHours();

}  // namespace kelto::service
