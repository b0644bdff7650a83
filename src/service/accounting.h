// File: service/accounting.h
//
// The accounting cycle run every 30 seconds: the traffic Hysteria2 counted
// since the previous cycle, read with clearing so each byte is handed over
// once, is added to the peers' counters and the statistics tables; then every
// user Hysteria2 reports online is checked against the peer table and those
// that may no longer be connected are disconnected.
//
// Thread-safe: a cycle that finds the previous one still running returns at
// once.
#pragma once

#include <cstdint>
#include <string>

#include "util/error.h"

namespace kelto {

// One cycle: port and secret resolution, collection, enforcement. Logs its
// failures; never blocks on a running cycle.
void CronHandleAccount();

// The traffic read with clearing and written, one transaction for the whole
// collection with one savepoint per user. Errors: the client's, or the loss
// error naming how many users' traffic could not be counted.
Status saveAccountTraffic(int64_t port, const std::string& secret);

// The online users checked and the disallowed ones disconnected.
Status enforcePeerAccess(int64_t port, const std::string& secret);

}  // namespace kelto
