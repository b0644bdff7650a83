/*
 * Issues, stores, finds and replaces each peer's subscription token, and reads the subscription
 * update-hours setting. A token is made from RandomBytes and kept in two forms: an HMAC digest
 * under the digest key, by which FindPeerBySubscriptionToken finds the peer, and AES-GCM
 * ciphertext under the sealing key, which GetSubscriptionLink decrypts to show the link again.
 * GetSubscriptionLink and BackfillSubscriptionTokens only add tokens where none exist, while
 * RotateSubscriptionToken overwrites the stored one. Both keys come from LoadSubscriptionKeys
 * before any token is made.
 */
#include "service/subscription/subscription_service.h"

#include <fmt/format.h>

#include "service/audit/audit.h"
#include "store/config_store.h"
#include "store/peer_secret_store.h"
#include "store/peer_store.h"
#include "store/store_errors.h"
#include "util/log.h"
#include "util/paths.h"
#include "util/strings.h"

namespace kelto::service {
namespace {

// The position of `c` in the base64url alphabet, or -1.
int Base64UrlValue(char c) {
  // Values follow the base64url alphabet order, so 'c' is 2 + 26 = 28 and '9' is 9 + 52 = 61.
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '-') return 62;
  if (c == '_') return 63;
  return -1;
}

SubscriptionLink LinkOf(std::string token) {
  SubscriptionLink link;
  // The path is built from `token` before the move on the next lines empties it, so this order
  // must stay.
  link.path = std::string(kSubscriptionPathPrefix) + token;
  link.url = SubscriptionUrlFor(link.path);
  link.token = std::move(token);
  return link;
}

}  // namespace

Result<SubscriptionKeys> LoadSubscriptionKeys() {
  SubscriptionKeys keys;
  keys.digest_key = TRY(GetPeerSecretKey());
  // TRY returns the first failing key read, so the sealing key is read only after the digest key
  // succeeded.
  keys.sealing_key = TRY(GetOrCreatePeerSecretEncryptionKey());
  return keys;
}

std::string SubscriptionTokenDigest(std::string_view digest_key, std::string_view token) {
  std::string message = "sub:";
  message += token;
  return HmacSHA256Hex(message, digest_key);
}

Result<IssuedSubscriptionToken> NewSubscriptionToken(const SubscriptionKeys& keys,
                                                     int64_t peer_id) {
  Bytes random = TRY(RandomBytes(kSubscriptionTokenBytes));
  IssuedSubscriptionToken issued;
  issued.token = EncodeBase64Url(random);
  issued.stored.peer_id = peer_id;
  // The same key and token always give the same hex, which is what lets
  // FindPeerBySubscriptionToken find the row again.
  issued.stored.digest = SubscriptionTokenDigest(keys.digest_key, issued.token);
  issued.stored.ciphertext = TRY(EncryptAESGCM(issued.token, keys.sealing_key));
  return issued;
}

bool IsWellFormedSubscriptionToken(std::string_view token) {
  // The length check comes first, so back() below is never called on an empty string.
  if (token.size() != kSubscriptionTokenLength) return false;
  for (char c : token) {
    if (Base64UrlValue(c) < 0) return false;
  }
  // 43 characters hold 258 bits of which 256 are the token's: the last
  // character's two low bits are always zero.
  return Base64UrlValue(token.back()) % 4 == 0;
}

std::optional<std::string> SubscriptionUrlFor(std::string_view path) {
  std::string base = TrimSpace(GetEnv(kSubscriptionBaseUrlEnv));
  while (!base.empty() && base.back() == '/') base.pop_back();
  if (base.empty()) return std::nullopt;
  return base + std::string(path);
}

Result<SubscriptionLink> GetSubscriptionLink(int64_t peer_id) {
  // The peer is discarded; this only turns a missing peer into an error before any token is read
  // or made.
  TRY(SharedPeerTx().GetPeerById(peer_id));
  Result<StoredSubscriptionToken> stored = GetPeerSubscriptionToken(peer_id);
  // Only kPeerNotFound from the token read means the peer has no token; any other error skips this
  // block and is returned below.
  if (!stored.has_value() && stored.error().Is(kPeerNotFound)) {
    // Added only if still missing, then read back: two readers at once
    // both show the one token that was kept.
    SubscriptionKeys keys = TRY(LoadSubscriptionKeys());
    IssuedSubscriptionToken issued = TRY(NewSubscriptionToken(keys, peer_id));
    TRY(AddMissingSubscriptionTokens({issued.stored}));
    stored = GetPeerSubscriptionToken(peer_id);
  }
  if (!stored.has_value()) return stored.error();
  // The stored form holds only digest and ciphertext, so the plain token for the link comes from
  // decrypting.
  std::string token = TRY(DecryptPeerSecret(stored->ciphertext));
  return LinkOf(std::move(token));
}

Result<SubscriptionLink> RotateSubscriptionToken(int64_t peer_id) {
  Peer peer = TRY(SharedPeerTx().GetPeerById(peer_id));
  SubscriptionKeys keys = TRY(LoadSubscriptionKeys());
  IssuedSubscriptionToken issued = TRY(NewSubscriptionToken(keys, peer_id));
  // The token save and its audit record run in one WithPeerTx callback; a failure of either is
  // returned through TRY.
  TRY(WithPeerTx([&](PeerTx&) -> Status {
    TRY(SavePeerSubscriptionToken(issued.stored));
    return RecordAudit({.action = kAuditSubscriptionRotate,
                        .target = PeerTarget(peer_id, peer.Name.value_or("")),
                        .summary = {{"subscriptionToken", "changed"}}});
  }));
  return LinkOf(std::move(issued.token));
}

Result<int64_t> BackfillSubscriptionTokens(int64_t batch_size) {
  int64_t given = 0;
  int64_t after_id = 0;
  std::optional<SubscriptionKeys> keys;
  while (true) {
    // Paging is by id: after_id becomes the last id of each batch, so the next query starts after
    // it.
    std::vector<int64_t> ids = TRY(ListPeerIdsWithoutSubscriptionToken(after_id, batch_size));
    if (ids.empty()) break;
    // Keys are loaded lazily, so when no peer lacks a token no key is read at all.
    if (!keys.has_value()) keys = TRY(LoadSubscriptionKeys());
    std::vector<StoredSubscriptionToken> tokens;
    tokens.reserve(ids.size());
    for (int64_t id : ids) {
      IssuedSubscriptionToken issued = TRY(NewSubscriptionToken(*keys, id));
      tokens.push_back(std::move(issued.stored));
    }
    TRY(AddMissingSubscriptionTokens(tokens));
    // The count is of ids handed to AddMissingSubscriptionTokens in this batch.
    given += static_cast<int64_t>(ids.size());
    after_id = ids.back();
  }
  if (given > 0) LogInfo("subscription tokens issued at start-up: {}", given);
  return given;
}

Result<Peer> FindPeerBySubscriptionToken(std::string_view token) {
  // A malformed token is rejected before any key or store read.
  if (!IsWellFormedSubscriptionToken(token)) return kPeerNotFound;
  // Lookup needs only the digest key, not the sealing key.
  std::string key = TRY(GetPeerSecretKey());
  return GetPeerBySubscriptionDigest(SubscriptionTokenDigest(key, token));
}

Status ValidateSubscriptionUpdateHours(std::string_view value) {
  // Parse failure counts as invalid like an out-of-range value: " 24 " passes, "0", "169" and
  // "abc" fail.
  std::optional<int64_t> hours = ParseInt64(TrimSpace(value));
  if (hours.has_value() && *hours >= kMinSubscriptionUpdateHours &&
      *hours <= kMaxSubscriptionUpdateHours) {
    return Ok();
  }
  return Fail(fmt::format("{}: невалидное число часов {}: ожидается целое от {} до {}",
                          kConfigSubscriptionUpdateHours, Quote(value),
                          kMinSubscriptionUpdateHours, kMaxSubscriptionUpdateHours));
}

Result<int64_t> SubscriptionUpdateHours() {
  Result<Config> stored = GetConfig(kConfigSubscriptionUpdateHours);
  if (!stored.has_value()) {
    // Only a missing row gives the default 12; any other storage error is returned.
    if (stored.error().Is(kConfigNotExist)) return kDefaultSubscriptionUpdateHoursValue;
    return stored.error();
  }
  const std::string value = stored->Value.value_or("");
  // A stored value that fails validation also gives the default instead of an error.
  if (!ValidateSubscriptionUpdateHours(value).has_value()) {
    return kDefaultSubscriptionUpdateHoursValue;
  }
  // The validation just passed means this parse yields a value.
  return *ParseInt64(TrimSpace(value));
}

}  // namespace kelto::service
