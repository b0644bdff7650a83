// File: store/peer_store.h
//
// Record operations on the peer table: the only way the rest of the system
// reads or writes peers. Callers use the operations named for what they do;
// no SQL text or column name leaves the store.
//
//   Peer peer = TRY(SharedPeerTx().GetPeerByAuthId(auth_id));
//   TRY(SharedPeerTx().BanPeerUntil({*peer.Id}, until_ms));
//
//   TRY(WithPeerTx([&](PeerTx& tx) -> Status {
//     TRY(tx.SavePeer(first));
//     TRY(tx.SavePeer(second));  // a failure here leaves neither peer behind
//     return Ok();
//   }));
//
// The generic forms (GetPeer, UpdatePeer, ListPeer with a condition or a
// column map) are the one implementation behind the named operations. Their
// `condition` is an SQL condition written by our own code with `?`
// placeholders ("name = ?", "secret_digest = ?", "1 = 1") and values always
// travel as `args`; outside the store only tests use them, to arrange rows.
//
// Errors: a lookup without a row is kPeerNotFound ("wrong password"); any
// storage failure (a taken name, auth id or digest included) is logged once
// with the driver's text and reported as kSystemError; without an open
// database kSqliteNotInitialized.
//
// Thread-safe. Every operation runs on the process-wide database; when the
// calling thread is inside a transaction of that database (WithPeerTx,
// WithConfigTx, Database::WithWriteTx) it runs inside that transaction.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/entities.h"
#include "store/column_values.h"
#include "store/database.h"
#include "util/error.h"

namespace kelto {

// The peer operations that can run inside a transaction. One implementation
// works on the process-wide database (SharedPeerTx), another on the open
// transaction of WithPeerTx; both behave the same.
class PeerTx {
 public:
  virtual ~PeerTx() = default;

  // The first row by ascending id matching the condition. Errors:
  // kPeerNotFound, kSystemError.
  virtual Result<Peer> GetPeer(std::string_view condition, std::vector<SqlValue> args) = 0;

  // Writes the record and returns its id. Without an id it is inserted:
  // absent fields take their column defaults, the time stamps the database's
  // current time. With an id, the row of that id gets the record's present
  // fields and update_time is stamped, or it is inserted with that id when
  // there is none. Errors: kSystemError.
  virtual Result<int64_t> SavePeer(const Peer& peer) = 0;

  // Updates the named columns of every row whose id is in `ids`; a value may
  // be an expression over the stored values (ColumnValue::Expr). Adds
  // update_time (the local time text) to `columns`. An empty map does
  // nothing; ids without a row are passed over. A column the peer table does
  // not have fails with kSystemError before any SQL runs.
  virtual Status UpdatePeer(const std::vector<int64_t>& ids, ColumnValues& columns) = 0;

  // The first peer (by id) with this id, auth id, exact name or secret
  // digest. Errors: kPeerNotFound, kSystemError.
  Result<Peer> GetPeerById(int64_t id);
  Result<Peer> GetPeerByAuthId(std::string_view auth_id);
  Result<Peer> GetPeerByName(std::string_view name);
  Result<Peer> GetPeerBySecretDigest(std::string_view digest);
  // The first peer with this exact name other than the peer `exclude_id`
  // (0: any peer).
  Result<Peer> GetPeerByNameExcept(std::string_view name, int64_t exclude_id);

  // Writes the present fields of `fields` (its id and time stamps aside) to
  // the row of `id` and stamps update_time; no present field writes nothing,
  // a missing row is passed over.
  Status UpdatePeerFields(int64_t id, const Peer& fields);

  // Writes to every row whose id is in `ids` (ids without a row are passed
  // over) and stamps update_time.
  Status SetPeerDisabled(const std::vector<int64_t>& ids, int64_t disabled);
  // Both traffic counters back to 0.
  Status ResetPeerTraffic(const std::vector<int64_t>& ids);
  // banned_until; 0 lifts a ban.
  Status BanPeerUntil(const std::vector<int64_t>& ids, int64_t banned_until_ms);
};

// The PeerTx on the process-wide database. Lives for the whole process.
PeerTx& SharedPeerTx();

// Runs `fn` in one write transaction with a PeerTx bound to it: commits when
// `fn` succeeds, rolls back and returns its error unchanged when it fails.
// Without an open database fails with kSqliteNotInitialized and runs nothing.
// Called inside an open transaction it runs as a savepoint of it.
Status WithPeerTx(const std::function<Status(PeerTx&)>& fn);

// The same operations on a given connection (which may be inside a
// transaction), for callers that write other tables in the same transaction.
Result<Peer> GetPeerOn(Connection& conn, std::string_view condition,
                       std::span<const SqlValue> args);
Result<int64_t> SavePeerOn(Connection& conn, const Peer& peer);
// The id and auth id of the first peer (by id) with this auth id; the other
// fields stay absent. For hot paths that need no more. Errors: kPeerNotFound,
// kSystemError.
Result<Peer> GetPeerIdentityOn(Connection& conn, std::string_view auth_id);
Status UpdatePeerOn(Connection& conn, const std::vector<int64_t>& ids, ColumnValues& columns);
// The first peer (by id) with this exact name. Errors: kPeerNotFound,
// kSystemError.
Result<Peer> GetPeerByNameOn(Connection& conn, std::string_view name);
// Adds the byte counts to the peer's download and upload counters inside the
// statement, so that a reset or another addition beside it is never
// overwritten; stamps update_time.
Status AddPeerTrafficOn(Connection& conn, int64_t id, int64_t download_bytes,
                        int64_t upload_bytes);

// Deletes the rows whose id is in `ids`, and their subscription tokens, in
// one transaction; ids without a row are passed over.
// Errors: kSystemError, kSqliteNotInitialized.
Status DeletePeer(const std::vector<int64_t>& ids);

// One peer's last connection: its id and the time in Unix milliseconds.
struct PeerConnectionStamp {
  int64_t peer_id = 0;
  int64_t at_ms = 0;
};
// Sets last_connection_at of every listed peer to its time and stamps
// update_time, in one transaction through one prepared statement, in the
// order given (a peer listed twice keeps its last entry). Ids without a row
// are passed over. An empty list touches nothing. On failure nothing is
// written. Errors: kSystemError, kSqliteNotInitialized.
Status StampPeerConnections(const std::vector<PeerConnectionStamp>& stamps);

// Every row matching the condition, newest create_time first (ties by
// descending id). Errors: kSystemError, kSqliteNotInitialized.
Result<std::vector<Peer>> ListPeer(std::string_view condition, std::vector<SqlValue> args);
// Every peer, in the same order.
Result<std::vector<Peer>> ListAllPeers();
// Every peer, in the same order, handed to `visit` one at a time as the rows
// are read (for walks over all peers that must not hold them all). The first
// error of `visit` ends the walk (the remaining rows are not handed over) and
// is returned; a storage failure is returned as kSystemError.
Status ForEachPeer(const std::function<Status(const Peer&)>& visit);
// The peers whose auth id is one of `auth_ids`, in the same order. At most
// as many ids as one statement takes parameters (the callers send batches of
// a few hundred).
Result<std::vector<Peer>> ListPeersByAuthIds(const std::vector<std::string>& auth_ids);

// Filters and paging of PagePeer; every field is optional.
struct PeerPageQuery {
  std::optional<int64_t> page_num;    // absent or below 1: 1
  std::optional<int64_t> page_size;   // absent or below 1: 10
  std::optional<int64_t> start_time;  // accepted, does not filter
  std::optional<int64_t> end_time;    // accepted, does not filter
  // Substring filters ("like %text%", ASCII letters in any case; % and _ in
  // the text act as wildcards). An empty text does not filter.
  std::optional<std::string> name;
  std::optional<int64_t> disabled;  // "disabled = ?"
  std::optional<std::string> remark;
};

struct PeerPage {
  std::vector<Peer> peers;  // newest create_time first (ties by descending id)
  int64_t total = 0;        // rows matching the filters
};

// One page of the peers matching the filters, and their number. Errors:
// kSystemError (no page is returned), kSqliteNotInitialized.
Result<PeerPage> PagePeer(const PeerPageQuery& query);

}  // namespace kelto
