/*
 * Decides refusal and session reconciliation from a peer's optional rule fields; reconciliation
 * applies the refusal rule first, then the device limit.
 */
#include "service/peers/peer_access.h"

namespace kelto {

bool peerAccessDenied(int64_t now, const Peer& peer) {
  // Any absent field refuses, so a partly loaded peer is never admitted.
  if (!peer.Disabled || !peer.QuotaBytes || !peer.DownloadBytes || !peer.UploadBytes ||
      !peer.ExpiresAt || !peer.BannedUntil) {
    return true;
  }
  if (*peer.Disabled == 1) return true;
  // A quota of -1 skips the check; a quota of 0 refuses at once, since 0 + 0 >= 0.
  if (*peer.QuotaBytes >= 0) {
    // Summed wide so that huge counters cannot wrap around below the quota.
    __extension__ using Wide = __int128;
    if (Wide{*peer.DownloadBytes} + Wide{*peer.UploadBytes} >= Wide{*peer.QuotaBytes}) return true;
  }
  // An expiry of 0 means none.
  if (*peer.ExpiresAt > 0 && now >= *peer.ExpiresAt) return true;
  // A ban ending exactly at `now` no longer refuses.
  return *peer.BannedUntil > now;
}

bool peerSessionNeedsReconcile(int64_t online, int64_t now, const Peer& peer) {
  if (peerAccessDenied(now, peer)) return true;
  if (!peer.MaxDevices || *peer.MaxDevices <= 0) return true;
  return online > *peer.MaxDevices;
}

}  // namespace kelto
