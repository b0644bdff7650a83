// File: service/admission/admission_metrics.h
//
// What admissions count for GET /metrics (util/metrics.h): every attempt by
// its outcome (kelto_admissions_total{outcome}), the time to decide it
// (kelto_admission_duration_seconds) and the attempts under way
// (kelto_admissions_in_flight). Recording is a few relaxed atomic
// operations: no lock, no allocation.
//
//   const auto started = AdmissionStarted();
//   ...
//   RecordAdmission(AdmissionOutcome::kDeviceLimit, started);
//
// Thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <string_view>

#include "model/entities.h"

namespace kelto {

// Why an attempt ended as it did. The label of each is its name in
// AdmissionOutcomeName().
enum class AdmissionOutcome {
  kAdmitted,           // "admitted"
  kBadRequest,         // "bad_request": body unreadable or a field missing
  kUnknownSecret,      // "unknown_secret": no peer has the secret
  kDisabled,           // "disabled"
  kExpired,            // "expired"
  kOverQuota,          // "over_quota"
  kBanned,             // "banned"
  kDeviceLimit,        // "device_limit": as many devices as allowed
  kQueueFull,          // "queue_full": too many attempts of the peer waiting
  kOverloaded,         // "overloaded": too many admissions in flight
  kOnlineUnavailable,  // "online_unavailable": no online map from Hysteria2
  kNoDeviceLimit,      // "no_device_limit": the peer has no usable limit
  kBadPeerRow,         // "bad_peer_row": the row lacks its id, auth id or a rule field
  kError,              // "error": the digest or the storage failed
};
inline constexpr int kAdmissionOutcomes = static_cast<int>(AdmissionOutcome::kError) + 1;

std::string_view AdmissionOutcomeName(AdmissionOutcome outcome);

// The steady clock's now: the start of an attempt. Counts it in flight.
std::chrono::steady_clock::time_point AdmissionStarted();

// Counts the attempt begun at `started` under `outcome`, observes its
// duration and takes it out of the attempts in flight.
void RecordAdmission(AdmissionOutcome outcome, std::chrono::steady_clock::time_point started);

// The reason peerAccessDenied() refuses `peer` at `now`, in the same order
// of checks; kAdmitted when it does not.
AdmissionOutcome AccessDeniedOutcome(int64_t now, const Peer& peer);

}  // namespace kelto
