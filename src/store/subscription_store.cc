/*
 * Keeps one subscription token per peer in peer_subscription_token, as a ciphertext and a digest,
 * on the process-wide database. Each operation takes CurrentDatabase first and gives
 * kSqliteNotInitialized when it is null. It then runs its SQL through WithConnection, or through
 * WithWriteTx for the batch insert. Writes either overwrite a peer's row or leave an existing one
 * alone. Reads fetch a row by peer, resolve a digest to its peer, or page through peers that have
 * no row.
 */
#include "store/subscription_store.h"

#include <memory>
#include <optional>

#include "store/database.h"
#include "store/peer_store.h"
#include "store/store_errors.h"

namespace kelto {
namespace {

// Upsert keyed on peer_id: an existing row gets both new forms and a new create_time in the same
// statement, so the old digest stops matching at once.
constexpr const char* kReplaceToken =
    "INSERT INTO peer_subscription_token(peer_id, token_ciphertext, token_digest) "
    "VALUES(?, ?, ?) ON CONFLICT(peer_id) DO UPDATE SET "
    "token_ciphertext = excluded.token_ciphertext, token_digest = excluded.token_digest, "
    "create_time = CURRENT_TIMESTAMP";

// Only a clash on peer_id is skipped, and the statement then succeeds with the earlier row kept;
// any other constraint still fails it.
constexpr const char* kAddTokenIfMissing =
    "INSERT INTO peer_subscription_token(peer_id, token_ciphertext, token_digest) "
    "VALUES(?, ?, ?) ON CONFLICT(peer_id) DO NOTHING";

}  // namespace

Status SavePeerSubscriptionToken(const StoredSubscriptionToken& token) {
  std::shared_ptr<Database> db = CurrentDatabase();
  if (db == nullptr) return Fail(kSqliteNotInitialized);
  return db->WithConnection([&](Connection& conn) -> Status {
    Result<Connection::ExecResult> written =
        conn.Exec(kReplaceToken, {token.peer_id, token.ciphertext, token.digest});
    if (!written.has_value()) return Fail(StorageFailure(written.error()));
    return Ok();
  });
}

Status AddMissingSubscriptionTokens(const std::vector<StoredSubscriptionToken>& tokens) {
  // An empty batch returns Ok before the database is looked up, so it succeeds even when none is
  // open.
  if (tokens.empty()) return Ok();
  std::shared_ptr<Database> db = CurrentDatabase();
  if (db == nullptr) return Fail(kSqliteNotInitialized);
  // The loop stops at the first failed insert and returns that error from the callback passed to
  // WithWriteTx.
  return db->WithWriteTx([&](Connection& conn) -> Status {
    for (const StoredSubscriptionToken& token : tokens) {
      Result<Connection::ExecResult> written =
          conn.Exec(kAddTokenIfMissing, {token.peer_id, token.ciphertext, token.digest});
      if (!written.has_value()) return Fail(StorageFailure(written.error()));
    }
    return Ok();
  });
}

Result<StoredSubscriptionToken> GetPeerSubscriptionToken(int64_t peer_id) {
  std::shared_ptr<Database> db = CurrentDatabase();
  if (db == nullptr) return kSqliteNotInitialized;
  return db->WithConnection([&](Connection& conn) -> Result<StoredSubscriptionToken> {
    std::optional<StoredSubscriptionToken> found;
    Status queried = conn.Query(
        "SELECT peer_id, token_ciphertext, token_digest FROM peer_subscription_token "
        "WHERE peer_id = ?",
        {peer_id}, [&](const Row& row) {
          found = StoredSubscriptionToken{
              .peer_id = row.Int64(0), .ciphertext = row.Text(1), .digest = row.Text(2)};
        });
    if (!queried.has_value()) return StorageFailure(queried.error());
    // A peer without a row gives kPeerNotFound, the same value a caller gets for a peer that does
    // not exist.
    if (!found.has_value()) return kPeerNotFound;
    return std::move(*found);
  });
}

Result<Peer> GetPeerBySubscriptionDigest(std::string_view digest) {
  std::shared_ptr<Database> db = CurrentDatabase();
  if (db == nullptr) return kSqliteNotInitialized;
  const SqlValue args[] = {std::string(digest)};
  return db->WithConnection([&](Connection& conn) {
    // One statement: the digest's unique index, then the peer by its key.
    return GetPeerOn(conn,
                     "id = (SELECT peer_id FROM peer_subscription_token WHERE token_digest = ?)",
                     args);
  });
}

// Keyset paging: pass the last id of one page as after_id of the next, so a page 5, 9, 12 is
// followed by after_id 12. An empty list means no peer is left.
Result<std::vector<int64_t>> ListPeerIdsWithoutSubscriptionToken(int64_t after_id,
                                                                 int64_t limit) {
  std::shared_ptr<Database> db = CurrentDatabase();
  if (db == nullptr) return kSqliteNotInitialized;
  return db->WithConnection([&](Connection& conn) -> Result<std::vector<int64_t>> {
    std::vector<int64_t> ids;
    Status queried = conn.Query(
        "SELECT id FROM peer WHERE id > ? AND NOT EXISTS "
        "(SELECT 1 FROM peer_subscription_token t WHERE t.peer_id = peer.id) "
        "ORDER BY id LIMIT ?",
        {after_id, limit}, [&](const Row& row) { ids.push_back(row.Int64(0)); });
    if (!queried.has_value()) return StorageFailure(queried.error());
    return ids;
  });
}

}  // namespace kelto
