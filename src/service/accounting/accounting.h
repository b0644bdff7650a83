// File: service/accounting/accounting.h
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

#include "hysteria/traffic_stats.h"
#include "util/error.h"

namespace kelto {

// The payload of the error a collection returns when some users' traffic,
// already cleared at Hysteria2, could not be counted.
struct TrafficLoss {
  int64_t lost = 0;
};

// "дельт трафика не записано и потеряно безвозвратно: <lost>", carrying
// TrafficLoss.
Error trafficLossError(int64_t lost);

// One cycle: port and secret resolution, collection, enforcement. Logs its
// failures; never blocks on a running cycle.
void CronHandleAccount();

// The traffic read with clearing and written, one transaction for the whole
// collection with one savepoint per user. Errors: the client's, or the loss
// error naming how many users' traffic could not be counted.
Status saveAccountTraffic(int64_t port, const std::string& secret);

// The write phase of a collection: one transaction. For each user with
// traffic, the sample, the counter addition and the hourly aggregate land
// together or not at all; a user whose writes fail (or that has no peer) is
// logged and counted as lost, and the others still land. (Users go in runs
// under one savepoint; a run with a failing user is taken back and written
// again one savepoint per user.)
// `now` is the collection's time in milliseconds.
Status writeAccountTraffic(const Hysteria2TrafficMap& traffic, int64_t now);

// The online users checked and the disallowed ones disconnected.
Status enforcePeerAccess(int64_t port, const std::string& secret);

}  // namespace kelto
