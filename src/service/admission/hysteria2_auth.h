// File: service/admission/hysteria2_auth.h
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
// A burst of attempts for one auth id (a secret shared by many devices, a
// client in a reconnect loop) must not tie up every request thread: at most
// kAdmissionQueueLimit attempts wait behind the one holding the gate, and
// any further attempt is refused at once. Admissions of all ids share the
// online query (see service/admission/online_query.h): each uses the answer of a query
// sent after it took its gate, so it never sees older state than a query of
// its own would have given.
//
//   Result<Hysteria2Admission> admitted = Hysteria2Auth(dto.Auth.value());
//   if (!admitted) return Refuse();  // the reason is never told to the client
//
// Lock order: a gate's mutex, then the reservation registry's lock. The gate
// registry's lock is held only for map and count updates, never while
// waiting for a gate. The shared online query is waited for while holding
// the gate, with no registry lock held.
//
// Thread-safe.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "hysteria/traffic_stats.h"
#include "service/admission/online_query.h"
#include "util/error.h"

namespace kelto {

inline constexpr FixedError kPeerAccessDenied{"peer access denied"};
inline constexpr FixedError kPeerIdentityUnavailable{"peer identity unavailable"};
inline constexpr FixedError kDeviceLimitUnavailable{"device limit unavailable"};
inline constexpr FixedError kDeviceLimited{"device limited"};
inline constexpr FixedError kAdmissionQueueFull{"admission queue full"};

// How long a reservation stands in for an admitted client, in milliseconds.
inline constexpr int64_t kDeviceReservationMillis = 30 * 1000;

// How many attempts of one auth id may wait for its gate, the one holding
// it not counted.
inline constexpr int64_t kAdmissionQueueLimit = 8;

// Attempts refused because the queue was full are logged at most once per
// this many milliseconds per auth id, with the number refused since the
// previous line.
inline constexpr int64_t kAdmissionRefusalLogMillis = 1000;

struct Hysteria2Admission {
  int64_t peer_id = 0;
  std::string auth_id;
};

// Admits or refuses the client presenting `secret`. Errors: the digest's and
// the peer lookup's errors (kPeerNotFound when no peer has the secret),
// kPeerAccessDenied, kPeerIdentityUnavailable, kAdmissionQueueFull (too
// many attempts of the same id already waiting), kDeviceLimitUnavailable
// (the online count or the limit is unavailable: fails closed),
// kDeviceLimited.
Result<Hysteria2Admission> Hysteria2Auth(std::string_view secret);

// Stamps the admitted peer's last connection with the current time. A
// failure is logged as a warning and does not undo the admission.
void RecordPeerConnection(int64_t peer_id);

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
  friend std::optional<AdmissionLock> tryLockPeerAdmission(const std::string& auth_id,
                                                           int64_t peer_id);
  AdmissionLock(std::string auth_id, admissionGate* gate)
      : auth_id_(std::move(auth_id)), gate_(gate) {}

  std::string auth_id_;
  admissionGate* gate_;  // null once released
};

// Waits until no other admission of `auth_id` holds its gate and returns
// the held gate; or, when kAdmissionQueueLimit attempts already wait for it,
// returns nothing at once. Such refusals are logged at warning level,
// "admission queue of peer full; refusing attempts" with the fields `peerId`
// (`peer_id`) and `refused` (attempts refused since the previous line of this
// id), at most once per kAdmissionRefusalLogMillis per auth id. A count left
// over when the attempts stop is written by the first admission attempt of
// any id once that period is over.
std::optional<AdmissionLock> tryLockPeerAdmission(const std::string& auth_id, int64_t peer_id);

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

// Test hooks: the clock of Hysteria2Auth and of the refusal log (null
// restores the real ones), the reservations of one id, the number of tracked
// ids and gates, the attempts holding or waiting for the gate of one id, the
// ids with refusals on record, the online query of admissions (null restores
// the real one) and its callers waiting, and a reset of the reservations and
// refusal records (gates go away by themselves once released).
using AdmissionClock = int64_t (*)();
void TEST_SetAdmissionClock(AdmissionClock clock);
std::deque<int64_t> TEST_PendingReservations(const std::string& auth_id);
size_t TEST_TrackedAdmissions();
size_t TEST_AdmissionGates();
int64_t TEST_AdmissionGateUsers(const std::string& auth_id);
size_t TEST_AdmissionRefusalRecords();
void TEST_SetAdmissionOnlineQuery(SharedOnlineQuery::Query query);
int64_t TEST_AdmissionQueryWaiting();
void TEST_ResetAdmissions();

}  // namespace kelto
