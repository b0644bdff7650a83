// File: service/peers/peer_access.h
//
// The two rules that decide whether a peer may connect at all and whether
// its live sessions must end. Times are milliseconds since the Unix epoch.
//
// Thread-safe: pure functions.
#pragma once

#include <cstdint>

#include "model/entities.h"

namespace kelto {

// True when the peer must be refused at `now`: a rule field is absent, the
// peer is disabled, its traffic has reached a non-negative quota, its expiry
// (when positive) has come, or a ban lasts beyond `now`. The device limit
// plays no part.
bool peerAccessDenied(int64_t now, const Peer& peer);

// True when the peer's sessions must end: access is denied at `now`, the
// device limit is absent or not positive, or more than the limit are online.
bool peerSessionNeedsReconcile(int64_t online, int64_t now, const Peer& peer);

}  // namespace kelto
