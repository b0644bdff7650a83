// File: service/hysteria2_auth.h
//
// Admission of connecting Hysteria2 clients: the peer is found by the digest
// of the presented secret, refused by the access rule, and held to its device
// limit at the moment of connection.
//
// Hysteria2 counts a client as online only once it has finished connecting,
// so its online count lags behind admissions. Admissions of one auth id run
// one at a time behind a per-id gate (from before the online query until
// after the reservation), and each admission leaves a 30-second reservation
// that stands in for its client until the online count rises to cover it.
//
//   Result<Hysteria2Admission> admitted = Hysteria2Auth(dto.Auth.value());
//   if (!admitted) return Refuse();  // the reason is never told to the client
//
// Lock order: a gate's mutex, then the reservation registry's lock. The gate
// registry's lock is held only for map and count updates, never while
// waiting for a gate.
//
// Thread-safe.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <string_view>

#include "hysteria/traffic_stats.h"
#include "util/error.h"

namespace kelto {

inline constexpr FixedError kPeerAccessDenied{"peer access denied"};
inline constexpr FixedError kPeerIdentityUnavailable{"peer identity unavailable"};
inline constexpr FixedError kDeviceLimitUnavailable{"device limit unavailable"};
inline constexpr FixedError kDeviceLimited{"device limited"};

// How long a reservation stands in for an admitted client, in milliseconds.
inline constexpr int64_t kDeviceReservationMillis = 30 * 1000;

struct Hysteria2Admission {
  int64_t peer_id = 0;
  std::string auth_id;
};

// Admits or refuses the client presenting `secret`. Errors: the digest's and
// the peer lookup's errors (kPeerNotFound when no peer has the secret),
// kPeerAccessDenied, kPeerIdentityUnavailable, kDeviceLimitUnavailable (the
// online count or the limit is unavailable: fails closed), kDeviceLimited.
Result<Hysteria2Admission> Hysteria2Auth(std::string_view secret);

struct admissionGate;

// Holds the admission gate of one auth id until destroyed or Unlock()ed.
class [[nodiscard]] AdmissionLock {
 public:
  AdmissionLock(AdmissionLock&& other) noexcept;
  AdmissionLock& operator=(AdmissionLock&&) = delete;
  AdmissionLock(const AdmissionLock&) = delete;
  ~AdmissionLock() { Unlock(); }

  // Releases the gate; later calls do nothing.
  void Unlock();

 private:
  friend AdmissionLock lockPeerAdmission(const std::string& auth_id);
  AdmissionLock(std::string auth_id, admissionGate* gate)
      : auth_id_(std::move(auth_id)), gate_(gate) {}

  std::string auth_id_;
  admissionGate* gate_;  // null once released
};

// Waits, without limit, until no other admission of `auth_id` holds its gate.
AdmissionLock lockPeerAdmission(const std::string& auth_id);

// The reservation bookkeeping of one auth id.
struct admissionState {
  int64_t lastOnline = 0;       // online count seen at the previous attempt
  std::deque<int64_t> pending;  // expiry instants of reservations, oldest first

  // Keeps only the reservations that expire strictly after `now`.
  void dropExpired(int64_t now);
  // Takes a rise of the online count over lastOnline as that many of the
  // oldest reservations connecting; then remembers `online`.
  void dropMaterialized(int64_t online);
  // True when the state carries nothing worth keeping.
  bool forgetIfIdle(int64_t online) const { return pending.empty() && online == 0; }
};

// Admits one more device of `auth_id` when the online count plus the live
// reservations stays below `limit`, reserving a slot until now + 30 s.
bool reserveDeviceSlot(const std::string& auth_id, int64_t online, int64_t limit, int64_t now);

// Drops expired reservations everywhere and forgets auth ids with no
// reservation left and nothing online in `online`. Run by the accounting
// cycle right after it has read the online map.
void sweepDeviceAdmissions(const Hysteria2OnlineMap& online, int64_t now);

// Test hooks: the clock of Hysteria2Auth (null restores the real one), the
// reservations of one id, the number of tracked ids and gates, and a reset
// of both registries.
using AdmissionClock = int64_t (*)();
void TEST_SetAdmissionClock(AdmissionClock clock);
std::deque<int64_t> TEST_PendingReservations(const std::string& auth_id);
size_t TEST_TrackedAdmissions();
size_t TEST_AdmissionGates();
void TEST_ResetAdmissions();

}  // namespace kelto
