// File: service/peers/peer_transfer.h
//
// Moving peers between installations as one file of PeerExport records:
// export of every peer, with or without its secret in the clear, and import
// that checks the whole file, prepares every record outside the database,
// then creates or updates peers in one transaction, matching existing peers
// by auth id and then by name.
//
//   std::vector<PeerExport> records = TRY(ListExportPeer(/*with_secrets=*/true));
//   ...
//   Status imported = UpsertPeerExport(records);   // all or nothing
//
// After an import commits, the live sessions of every updated peer are ended
// (under the auth id it had before); a failure there answers
// peer_disconnect_failed while the import stays saved. Created peers need no
// disconnect.
//
// Thread-safe: no state of its own; the import holds one write transaction.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "model/entities.h"
#include "model/peer_export.h"
#include "store/subscription_store.h"
#include "util/error.h"

namespace kelto::service {

// Every peer, newest first. With secrets, each peer's secret is opened; one
// that is missing or cannot be opened fails the whole export, naming the
// peer, so that no file looks complete when it is not.
Result<std::vector<PeerExport>> ListExportPeer(bool with_secrets);

// The secret of one peer for an export, or the export's error naming it.
Result<std::string> exportPeerSecret(const Peer& peer);

// One file record made ready for the transaction.
struct preparedPeerImport {
  PeerExport source;
  std::string name;      // trimmed
  std::string auth_id;   // trimmed; empty: match by name only
  int64_t max_devices = 3;
  bool has_secret = false;
  std::string secret_digest;       // of the given secret
  std::string secret_ciphertext;   // of the given secret
  std::string create_digest;       // the given or a generated secret's
  std::string create_ciphertext;
  std::string create_auth_id;      // the file's, or a fresh one
  // The subscription token of a peer the record creates (its peer id is set
  // once the peer is written). An updated peer keeps its own.
  StoredSubscriptionToken create_subscription;
};

Result<std::vector<preparedPeerImport>> preparePeerImport(const std::vector<PeerExport>& records);

// Validates the batch, prepares it, applies it in one transaction, then
// reconciles the updated peers.
Status UpsertPeerExport(const std::vector<PeerExport>& records);

// "peer import: <text>".
Error peerImportError(std::string_view text);

}  // namespace kelto::service
