// File: service/peers/peer_service.h
//
// The service behind the administrator's peer screens: paging with the live
// online state, creating, changing, deleting, kicking, resetting traffic, and
// the rules that protect the installer peer. Whenever a change can take away
// a peer's right to be connected, the change is saved first and then the
// peer's live sessions are ended through Hysteria2's Traffic Stats API,
// instead of waiting for the next enforcement pass.
//
//   Result<PeerVo> created = service::CreatePeer({.name = "office01", ...});
//   Status changed = service::UpdatePeer(id, {.max_devices = 1});
//   if (!changed) failService(c, changed.error());   // a PeerError or plain text
//
// Errors: the PeerError values below (model/peer_error.h), the record
// layer's kPeerNotFound ("wrong password") and kSystemError, and the secret
// operations' errors. A peer_disconnect_failed error means the change IS
// saved; only the disconnect failed.
//
// Thread-safe: no state of its own. No lock is held around check-then-write
// sequences; the unique columns are the final guard.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/entities.h"
#include "model/peer_error.h"
#include "store/peer_store.h"
#include "util/error.h"

namespace kelto::service {

// The API form of one peer. Never carries the secret, its digest or its
// sealed form. `online` and `onlineDevices` are filled only by paging.
struct PeerVo {
  int64_t id = 0;
  std::string createTime;  // RFC 3339
  std::string name;
  std::string remark;
  std::string authId;
  int64_t quotaBytes = 0;
  int64_t downloadBytes = 0;
  int64_t uploadBytes = 0;
  int64_t expiresAt = 0;
  int64_t maxDevices = 0;
  int64_t disabled = 0;
  int64_t bannedUntil = 0;
  int64_t lastConnectionAt = 0;
  bool online = false;
  int64_t onlineDevices = 0;

  bool operator==(const PeerVo&) const = default;
};

inline constexpr std::string_view kOnlineStateOk = "ok";
inline constexpr std::string_view kOnlineStateUnavailable = "unavailable";

struct PeerPageVo {
  std::vector<PeerVo> records;
  int64_t total = 0;         // peers matching the filters, before paging
  std::string onlineState;   // kOnlineStateOk or kOnlineStateUnavailable
};

// What CreatePeer needs. `secret` absent or blank: a generated one.
struct PeerCreate {
  std::string name;
  std::optional<std::string> secret = std::nullopt;
  int64_t quota_bytes = -1;
  int64_t expires_at = 0;
  int64_t max_devices = 3;
  int64_t disabled = 0;
  std::optional<std::string> remark = std::nullopt;
};

// The requested changes of UpdatePeer; absent fields stay as they are. An
// empty `name` or a blank `secret` counts as absent; an empty `remark` clears
// the note.
struct PeerChanges {
  std::optional<std::string> name = std::nullopt;
  std::optional<std::string> secret = std::nullopt;
  std::optional<int64_t> quota_bytes = std::nullopt;
  std::optional<int64_t> expires_at = std::nullopt;
  std::optional<int64_t> max_devices = std::nullopt;
  std::optional<int64_t> disabled = std::nullopt;
  std::optional<std::string> remark = std::nullopt;
};

// Codes of the peer service's PeerErrors.
inline constexpr std::string_view kPeerErrRequired = "required";
inline constexpr std::string_view kPeerErrNameReserved = "peer_name_reserved";
inline constexpr std::string_view kPeerErrNameTaken = "peer_name_taken";
inline constexpr std::string_view kPeerErrBootstrapLocked = "peer_bootstrap_identity_locked";
inline constexpr std::string_view kPeerErrDisconnectFailed = "peer_disconnect_failed";

// The PeerErrors themselves, with their fields and messages.
Error PeerNameRequiredError();
Error PeerNameReservedError();
Error PeerNameTakenError(std::string_view name);
Error PeerBootstrapIdentityLockedError();
Error PeerDisconnectFailedError();

// The row as the API shows it (online false).
PeerVo ToPeerVo(const Peer& peer);

// "2026-03-05 17:04:09" (UTC, as the database stamps rows) as
// "2026-03-05T17:04:09Z"; another text is passed through unchanged.
std::string CreateTimeRFC3339(std::string_view stored);

// One page, newest first, with each peer's online state from Hysteria2. When
// Hysteria2 cannot be asked the page is still returned, every peer offline,
// with onlineState "unavailable" (and a warning in the log).
Result<PeerPageVo> PagePeer(const PeerPageQuery& query);

Result<PeerVo> CreatePeer(const PeerCreate& request);
Status UpdatePeer(int64_t id, const PeerChanges& changes);
// Disables the peer, ends its sessions, then deletes it. When the sessions
// cannot be ended the peer stays, disabled, and deleting again retries.
Status DeletePeer(int64_t id);
Result<PeerVo> GetPeerVo(int64_t id);
// Zeroes both counters of the id; a missing id is no error.
Status ResetPeerTraffic(int64_t id);
// Sets the ban end (0 only disconnects) and ends the peer's sessions.
Status KickPeer(int64_t id, int64_t banned_until);
// Lifts the ban: a plain write, no disconnect; a missing id is no error.
Status ReleaseKickPeer(int64_t id);
// Whether a peer other than `exclude_id` (0: none) has exactly this name.
Result<bool> ExistPeerName(std::string_view name, int64_t exclude_id);

// Whether the changes, applied to `current` at `now` (ms), must end its live
// sessions: a secret given (even the same one), disabling, a lower device
// limit, or a quota or expiry change that makes an allowed peer denied.
bool updateRequiresReconcile(const PeerChanges& changes, int64_t now, const Peer& current);

// Ends the live sessions of the given auth ids (blank and repeated ones
// dropped). On failure logs it and returns peer_disconnect_failed.
Status reconcileLiveSessions(const std::vector<std::string>& auth_ids);

// The installer peer's name and secret are fixed, and no other peer may take
// its name.
Status assertBootstrapPeerIdentityUnchanged(const PeerChanges& changes, const Peer& current);

}  // namespace kelto::service
