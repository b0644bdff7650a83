// File: service/hysteria2/hysteria2.h
//
// The three operations every other part goes through to reach Hysteria2's
// Traffic Stats API: the online map, the shared secret, and disconnection
// in batches of at most 100 ids.
//
// Thread-safe.
#pragma once

#include <string>
#include <vector>

#include "hysteria/traffic_stats.h"
#include "util/error.h"

namespace kelto {

inline constexpr FixedError kGetApiPortErr{"get hysteria2 apiPort err"};
inline constexpr FixedError kTrafficSecretNotConfigured{
    "hysteria2 traffic stats secret is not configured"};

// The value of the setting HYSTERIA2_TRAFFIC_STATS_SECRET, exactly as stored.
// Errors: those of the settings store (kConfigNotExist, kSystemError, ...),
// kTrafficSecretNotConfigured when the value is absent or empty.
Result<std::string> hysteria2TrafficSecret();

// Port, then secret, then GET /online. Errors: kGetApiPortErr (the port
// lookup has logged the cause), the secret's errors, the client's errors.
Result<Hysteria2OnlineMap> hysteria2Online();
// The exported form the metrics job calls; it only forwards.
Result<Hysteria2OnlineMap> Hysteria2Online();

// Kicks the given users. Empty and repeated ids are dropped (first occurrence
// kept, order kept); nothing left means success without any lookup. Batches
// of at most 100 ids are sent one after another; the first failing batch ends
// the call with its error and later batches are not sent.
Status disconnectAuthIDs(const std::vector<std::string>& auth_ids);

// Consecutive slices of at most `size` elements (size > 0); an empty input
// gives no slice.
template <typename T>
std::vector<std::vector<T>> SplitArr(const std::vector<T>& items, size_t size) {
  std::vector<std::vector<T>> batches;
  for (size_t start = 0; start < items.size(); start += size) {
    size_t end = start + size < items.size() ? start + size : items.size();
    batches.emplace_back(items.begin() + start, items.begin() + end);
  }
  return batches;
}

}  // namespace kelto
