/*
 * Builds the admission metrics once per process: a counter per outcome under one metric, a
 * duration histogram and an in-flight gauge. AdmissionStarted adds to the gauge and returns the
 * start time; each started attempt then needs exactly one RecordAdmission, which counts the
 * outcome, observes the duration and takes it off the gauge. AccessDeniedOutcome names the first
 * rule a peer row fails.
 */
#include "service/admission/admission_metrics.h"

#include <array>
#include <string>

#include "util/metrics.h"

namespace kelto {
namespace {

// Indexed by the enum's value, so the order must follow AdmissionOutcome exactly.
constexpr std::array<std::string_view, kAdmissionOutcomes> kOutcomeNames = {
    "admitted",     "bad_request",  "unknown_secret",     "disabled",        "expired",
    "over_quota",   "banned",       "device_limit",       "queue_full",      "overloaded",
    "online_unavailable", "no_device_limit", "bad_peer_row", "error",
};

struct AdmissionMetrics {
  AdmissionMetrics() {
    for (int i = 0; i < kAdmissionOutcomes; ++i) {
      outcomes[static_cast<size_t>(i)] = &registry.GetCounter(
          "kelto_admissions_total", "Hysteria2 admission attempts, by outcome.",
          {{"outcome", std::string(kOutcomeNames[static_cast<size_t>(i)])}});
    }
  }

  metrics::Registry& registry = metrics::DefaultRegistry();
  std::array<metrics::Counter*, kAdmissionOutcomes> outcomes{};
  metrics::Histogram& duration = registry.GetHistogram(
      "kelto_admission_duration_seconds",
      "Time from an admission request read to its decision, waits for the peer's turn and "
      "the online map included.",
      metrics::kLatencyBuckets);
  metrics::Gauge& in_flight = registry.GetGauge("kelto_admissions_in_flight",
                                                "Admission attempts read and not yet decided.");
};

AdmissionMetrics& admissionMetrics() {
  // Never destroyed, so an attempt recorded while the process exits still finds it.
  static AdmissionMetrics* admission_metrics = new AdmissionMetrics;
  return *admission_metrics;
}
// Builds the struct during static initialisation, so every counter is registered before the first
// attempt.
[[maybe_unused]] const bool g_admission_metrics_registered = (admissionMetrics(), true);

}  // namespace

std::string_view AdmissionOutcomeName(AdmissionOutcome outcome) {
  return kOutcomeNames[static_cast<size_t>(outcome)];
}

std::chrono::steady_clock::time_point AdmissionStarted() {
  admissionMetrics().in_flight.Add(1);
  return std::chrono::steady_clock::now();
}

void RecordAdmission(AdmissionOutcome outcome, std::chrono::steady_clock::time_point started) {
  AdmissionMetrics& counted = admissionMetrics();
  counted.outcomes[static_cast<size_t>(outcome)]->Inc();
  counted.duration.ObserveSince(started);
  counted.in_flight.Sub(1);
}

AdmissionOutcome AccessDeniedOutcome(int64_t now, const Peer& peer) {
  // Any missing rule field makes the row unusable, before any rule is tested.
  if (!peer.Disabled || !peer.QuotaBytes || !peer.DownloadBytes || !peer.UploadBytes ||
      !peer.ExpiresAt || !peer.BannedUntil) {
    return AdmissionOutcome::kBadPeerRow;
  }
  if (*peer.Disabled == 1) return AdmissionOutcome::kDisabled;
  // A negative quota means no quota.
  if (*peer.QuotaBytes >= 0) {
    // Summed in 128 bits: 6e18 downloaded plus 6e18 uploaded would overflow int64, but here gives
    // 1.2e19, which still compares against the quota.
    __extension__ using Wide = __int128;
    if (Wide{*peer.DownloadBytes} + Wide{*peer.UploadBytes} >= Wide{*peer.QuotaBytes}) {
      return AdmissionOutcome::kOverQuota;
    }
  }
  // An expiry of zero or less never expires.
  if (*peer.ExpiresAt > 0 && now >= *peer.ExpiresAt) return AdmissionOutcome::kExpired;
  if (*peer.BannedUntil > now) return AdmissionOutcome::kBanned;
  return AdmissionOutcome::kAdmitted;
}

}  // namespace kelto
