/*
 * Admits a connecting Hysteria2 client by hashing its secret, loading the peer with that digest,
 * applying the access rule and then checking its device limit. Two registries live for the whole
 * process and share the work. AdmissionGates gives each auth id a mutex, so the online query and
 * the reservation for one id run one admission at a time. DeviceAdmissions keeps per-id
 * reservations for clients that were admitted but are not yet counted online. Hysteria2Auth takes
 * the gate before the online query and releases it when its AdmissionLock is destroyed, after
 * reserveDeviceSlot. The accounting cycle calls sweepDeviceAdmissions to drop expired reservations
 * and idle ids.
 */
#include "service/hysteria2_auth.h"

#include <atomic>
#include <memory>
#include <unordered_map>
#include <utility>

#include "service/hysteria2.h"
#include "service/peer_access.h"
#include "service/peer_secret.h"
#include "store/peer_store.h"
#include "util/log.h"
#include "util/mutex.h"
#include "util/strings.h"

namespace kelto {

// One per auth id with an admission in progress.
struct admissionGate {
  Mutex mu;
  // A gate is erased only when this count returns to zero, so the pointer Enter returns stays
  // valid until the matching Leave.
  int64_t waiting = 0;  // holders and waiters; guarded by the registry's lock
};

namespace {

// Null selects NowUnixMillis. It is atomic so a test can swap it while request threads are reading
// it.
std::atomic<AdmissionClock> g_clock{nullptr};

int64_t Now() {
  AdmissionClock clock = g_clock.load(std::memory_order_acquire);
  return clock != nullptr ? clock() : NowUnixMillis();
}

// Gates exist while an admission of their id holds or waits for them, so the
// map holds only ids with an attempt in progress.
class AdmissionGates {
 public:
  admissionGate* Enter(const std::string& auth_id) {
    MutexLock lock(&mu_);
    // The count is raised under the registry lock before the caller waits on the gate's mutex, so
    // another thread's Leave cannot erase a gate that someone is about to lock.
    std::unique_ptr<admissionGate>& gate = gates_[auth_id];
    if (gate == nullptr) gate = std::make_unique<admissionGate>();
    ++gate->waiting;
    return gate.get();
  }

  void Leave(const std::string& auth_id) {
    MutexLock lock(&mu_);
    auto it = gates_.find(auth_id);
    // An id can be missing here after the test reset's Clear; there is nothing to release then.
    if (it == gates_.end()) return;
    if (--it->second->waiting == 0) gates_.erase(it);
  }

  size_t Size() {
    MutexLock lock(&mu_);
    return gates_.size();
  }

  void Clear() {
    MutexLock lock(&mu_);
    gates_.clear();
  }

 private:
  Mutex mu_;
  std::unordered_map<std::string, std::unique_ptr<admissionGate>> gates_ GUARDED_BY(mu_);
};

class DeviceAdmissions {
 public:
  // Example: limit 3, lastOnline 0, two live reservations, online 1. The rise of 1 removes the
  // oldest reservation, 1 + 1 < 3, so the client is admitted and two reservations remain.
  bool Reserve(const std::string& auth_id, int64_t online, int64_t limit, int64_t now) {
    MutexLock lock(&mu_);
    admissionState& state = states_[auth_id];
    state.dropExpired(now);
    state.dropMaterialized(online);
    if (online + static_cast<int64_t>(state.pending.size()) < limit) {
      state.pending.push_back(now + kDeviceReservationMillis);
      return true;
    }
    // A refused attempt with no reservation and nothing online leaves no empty entry behind.
    if (state.forgetIfIdle(online)) states_.erase(auth_id);
    return false;
  }

  void Sweep(const Hysteria2OnlineMap& online, int64_t now) {
    MutexLock lock(&mu_);
    for (auto it = states_.begin(); it != states_.end();) {
      it->second.dropExpired(now);
      auto seen = online.find(it->first);
      int64_t count = seen == online.end() ? 0 : seen->second;
      // An id is kept while a reservation is live or a client is online, so its lastOnline is
      // still there to measure later rises.
      if (it->second.pending.empty() && count < 1) {
        it = states_.erase(it);
      } else {
        ++it;
      }
    }
  }

  std::deque<int64_t> Pending(const std::string& auth_id) {
    MutexLock lock(&mu_);
    auto it = states_.find(auth_id);
    return it == states_.end() ? std::deque<int64_t>{} : it->second.pending;
  }

  size_t Size() {
    MutexLock lock(&mu_);
    return states_.size();
  }

  void Clear() {
    MutexLock lock(&mu_);
    states_.clear();
  }

 private:
  Mutex mu_;
  std::unordered_map<std::string, admissionState> states_ GUARDED_BY(mu_);
};

// Both live for the whole process and are never destroyed, so no request
// thread still running at exit can touch a destroyed registry.
AdmissionGates& admissionGates() {
  static AdmissionGates* gates = new AdmissionGates;
  return *gates;
}

DeviceAdmissions& deviceAdmissions() {
  static DeviceAdmissions* admissions = new DeviceAdmissions;
  return *admissions;
}

}  // namespace

void admissionState::dropExpired(int64_t now) {
  // Entries are in time order unless the clock stepped back; test them all.
  std::erase_if(pending, [now](int64_t expiry) { return expiry <= now; });
}

void admissionState::dropMaterialized(int64_t online) {
  // Example: lastOnline 1, online 3, three pending: the two oldest are dropped. A fall only lowers
  // lastOnline, so a later rise counts again.
  if (online > lastOnline) {
    int64_t connected = online - lastOnline;
    if (connected >= static_cast<int64_t>(pending.size())) {
      pending.clear();
    } else {
      pending.erase(pending.begin(), pending.begin() + connected);
    }
  }
  lastOnline = online;
}

AdmissionLock::AdmissionLock(AdmissionLock&& other) noexcept
    : auth_id_(std::move(other.auth_id_)), gate_(std::exchange(other.gate_, nullptr)) {}

void AdmissionLock::Unlock() {
  if (gate_ == nullptr) return;
  // The gate stays in the registry while we are counted in its `waiting`.
  std::exchange(gate_, nullptr)->mu.Unlock();
  admissionGates().Leave(auth_id_);
}

AdmissionLock lockPeerAdmission(const std::string& auth_id) {
  admissionGate* gate = admissionGates().Enter(auth_id);
  gate->mu.Lock();
  return AdmissionLock(auth_id, gate);
}

bool reserveDeviceSlot(const std::string& auth_id, int64_t online, int64_t limit, int64_t now) {
  return deviceAdmissions().Reserve(auth_id, online, limit, now);
}

void sweepDeviceAdmissions(const Hysteria2OnlineMap& online, int64_t now) {
  deviceAdmissions().Sweep(online, now);
}

Result<Hysteria2Admission> Hysteria2Auth(std::string_view secret) {
  // This time is used for the access rule; the reservation below reads the clock again, after
  // waiting for the gate and the online query.
  int64_t now = Now();
  std::string digest = TRY(PeerSecretDigest(secret));
  Peer peer = TRY(SharedPeerTx().GetPeer("secret_digest = ?", {digest}));
  if (peerAccessDenied(now, peer)) return kPeerAccessDenied;
  if (!peer.Id || !peer.AuthId || peer.AuthId->empty()) {
    LogError("peer row has no usable identity; rejecting auth");
    return kPeerIdentityUnavailable;
  }
  const std::string& auth_id = *peer.AuthId;

  // The gate is held until any return below, which covers both the online query and the
  // reservation.
  AdmissionLock gate = lockPeerAdmission(auth_id);
  Result<Hysteria2OnlineMap> online = hysteria2Online();
  if (!online) {
    LogWith(LogLevel::kError,
            "hysteria2 traffic stats api unavailable; device limit cannot be enforced, rejecting auth",
            {ErrorField(online.error()), {"peerId", *peer.Id}});
    return kDeviceLimitUnavailable;
  }
  // A missing or non-positive limit refuses the client, just as an unreachable online count does.
  if (!peer.MaxDevices || *peer.MaxDevices <= 0) {
    LogWith(LogLevel::kError, "peer has no usable maxDevices; rejecting auth",
            {{"peerId", *peer.Id}});
    return kDeviceLimitUnavailable;
  }
  auto seen = online->find(auth_id);
  // An auth id absent from the online map counts as zero devices.
  int64_t count = seen == online->end() ? 0 : seen->second;
  if (!reserveDeviceSlot(auth_id, count, *peer.MaxDevices, Now())) return kDeviceLimited;
  return Hysteria2Admission{*peer.Id, auth_id};
}

void TEST_SetAdmissionClock(AdmissionClock clock) {
  g_clock.store(clock, std::memory_order_release);
}

std::deque<int64_t> TEST_PendingReservations(const std::string& auth_id) {
  return deviceAdmissions().Pending(auth_id);
}

size_t TEST_TrackedAdmissions() { return deviceAdmissions().Size(); }
size_t TEST_AdmissionGates() { return admissionGates().Size(); }

void TEST_ResetAdmissions() {
  deviceAdmissions().Clear();
  admissionGates().Clear();
}

}  // namespace kelto
