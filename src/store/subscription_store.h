// File: store/subscription_store.h
//
// Record operations on the peer_subscription_token table: one subscription
// token per peer, kept as its sealed form (the "v1:" text of the peer
// secrets, under PEER_SECRET_ENCRYPTION_KEY) and its keyed digest, the
// lookup key. The token itself is never stored in the clear and never
// compared as text: a lookup goes by the digest's unique index.
//
//   TRY(SavePeerSubscriptionToken(peer_id, sealed, digest));
//   Peer peer = TRY(GetPeerBySubscriptionDigest(digest));
//
// A peer's token is deleted in the same transaction as the peer
// (DeletePeer of store/peer_store.h).
//
// Errors: a lookup without a row is kPeerNotFound; any storage failure (a
// taken digest included) is logged with the driver's text and reported as
// kSystemError; without an open database kSqliteNotInitialized.
//
// Thread-safe. Every operation runs on the process-wide database, inside the
// calling thread's open transaction when there is one (WithPeerTx and the
// like), so a peer and its token can be written together.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "model/entities.h"
#include "util/error.h"

namespace kelto {

// The stored forms of one peer's token.
struct StoredSubscriptionToken {
  int64_t peer_id = 0;
  std::string ciphertext;  // "v1:..."
  std::string digest;      // 64 lower-case hex characters
};

// Gives the peer this token, replacing the one it had (the old one stops
// matching at once); create_time is stamped anew.
Status SavePeerSubscriptionToken(const StoredSubscriptionToken& token);

// Writes tokens for peers that have none, in one transaction; a peer that
// has one by now keeps it.
Status AddMissingSubscriptionTokens(const std::vector<StoredSubscriptionToken>& tokens);

// The stored token of the peer. Errors: kPeerNotFound when it has none.
Result<StoredSubscriptionToken> GetPeerSubscriptionToken(int64_t peer_id);

// The peer whose token has this digest. Errors: kPeerNotFound.
Result<Peer> GetPeerBySubscriptionDigest(std::string_view digest);

// Ids above `after_id` of peers without a token, ascending, at most `limit`.
Result<std::vector<int64_t>> ListPeerIdsWithoutSubscriptionToken(int64_t after_id, int64_t limit);

}  // namespace kelto
