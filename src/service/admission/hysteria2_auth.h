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
// client in a reconnect loop) must not tie up the server: at most
// kAdmissionQueueLimit attempts wait behind the one holding the gate, and
// any further attempt is refused at once. Admissions of all ids share the
// online query (see service/admission/online_query.h): each uses the answer of a query
// sent after it took its gate, so it never sees older state than a query of
// its own would have given.
//
// Waiting holds no thread: Hysteria2AuthAsync() runs the database steps on
// the calling thread and leaves the rest (the wait for the gate, for the
// online map, the decision) as continuations, which run on the thread that
// lets go of the gate or delivers the map. Hysteria2Auth() is the same with
// the caller waiting for the result.
//
//   Hysteria2AuthAsync(secret, [answer](Result<Hysteria2Admission> admitted) {
//     answer.Finish(...);  // the reason of a refusal is never told the client
//   });
//
// No lock is held while a continuation runs or while anything is waited for:
// the gate registry's and the reservation registry's locks guard map and
// count updates only.
//
// Thread-safe.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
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
inline constexpr FixedError kAdmissionsOverloaded{"too many admissions in flight"};

// How long a reservation stands in for an admitted client, in milliseconds.
inline constexpr int64_t kDeviceReservationMillis = 30 * 1000;

// How many attempts of one auth id may wait for its gate, the one holding
// it not counted.
inline constexpr int64_t kAdmissionQueueLimit = 8;

// Admissions in flight at once (past their database steps, waiting for a gate
// or an online map), all ids together; any further attempt is refused with
// kAdmissionsOverloaded. Each holds well under a kilobyte while it waits, and
// the server's connection cap keeps the real number far lower.
inline constexpr int64_t kAdmissionsInFlightLimit = 65'536;

// Attempts refused because the queue was full are logged at most once per
// this many milliseconds per auth id, with the number refused since the
// previous line.
inline constexpr int64_t kAdmissionRefusalLogMillis = 1000;

struct Hysteria2Admission {
  int64_t peer_id = 0;
  std::string auth_id;
};

// Admits or refuses the client presenting `secret`, handing the result to
// `done` exactly once: on the calling thread for a refusal decided by the
// database steps, else on the thread that ends the wait. Errors: the
// digest's and the peer lookup's errors (kPeerNotFound when no peer has the
// secret), kPeerAccessDenied, kPeerIdentityUnavailable, kAdmissionsOverloaded,
// kAdmissionQueueFull (too many attempts of the same id already waiting),
// kDeviceLimitUnavailable (the online count or the limit is unavailable:
// fails closed), kDeviceLimited.
using AdmissionDone = std::function<void(Result<Hysteria2Admission>)>;
void Hysteria2AuthAsync(std::string_view secret, AdmissionDone done);

// The same, waiting for the result.
Result<Hysteria2Admission> Hysteria2Auth(std::string_view secret);

// Stamps the admitted peer's last connection with the current time. A
// failure is logged as a warning and does not undo the admission.
void RecordPeerConnection(int64_t peer_id);

class AdmissionGates;

// Holds the admission gate of one auth id until destroyed or Unlock()ed.
class [[nodiscard]] AdmissionLock {
 public:
  AdmissionLock(AdmissionLock&& other) noexcept;
  AdmissionLock& operator=(AdmissionLock&&) = delete;
  AdmissionLock(const AdmissionLock&) = delete;
  ~AdmissionLock() { Unlock(); }

  // Releases the gate, handing it to the next attempt waiting for it (whose
  // continuation runs on this thread); later calls do nothing.
  void Unlock();

 private:
  friend class AdmissionGates;
  explicit AdmissionLock(std::string auth_id) : auth_id_(std::move(auth_id)), held_(true) {}

  std::string auth_id_;
  bool held_;  // false once released or moved from
};

// Calls `entered` with the gate of `auth_id` held: on this thread when no
// other admission of the id holds it, else on the thread of the admission
// that lets go of it before. Returns false without calling `entered` when
// kAdmissionQueueLimit attempts already wait for it. Such refusals are
// logged at warning level, "admission queue of peer full; refusing attempts"
// with the fields `peerId` (`peer_id`) and `refused` (attempts refused since
// the previous line of this id), at most once per kAdmissionRefusalLogMillis
// per auth id. A count left over when the attempts stop is written by the
// first admission attempt of any id once that period is over.
using GateEntered = std::function<void(AdmissionLock)>;
bool enterPeerAdmission(const std::string& auth_id, int64_t peer_id, GateEntered entered);

// The same, waiting on this thread for the gate; nothing when refused.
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
