#include "service/admission/hysteria2_auth.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <limits>
#include <memory>
#include <unordered_map>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "service/admission/connection_stamps.h"
#include "service/hysteria2/hysteria2.h"
#include "service/peers/peer_access.h"
#include "service/peers/peer_secret.h"
#include "store/peer_store.h"
#include "util/log.h"
#include "util/mutex.h"
#include "util/strings.h"

namespace kelto {

// One per auth id with an admission in progress: held by the admission
// under way, from tryLockPeerAdmission until its AdmissionLock lets go.
struct admissionGate {
  Mutex mu;
};

namespace {

std::atomic<AdmissionClock> g_clock{nullptr};

int64_t Now() {
  AdmissionClock clock = g_clock.load(std::memory_order_acquire);
  return clock != nullptr ? clock() : NowUnixMillis();
}

// The clock of the refusal log: steady, so that a step of the wall clock
// neither silences the log nor floods it.
int64_t SteadyNow() {
  AdmissionClock clock = g_clock.load(std::memory_order_acquire);
  if (clock != nullptr) return clock();
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// A warning line owed for refused attempts, written once the registry lock
// is released.
struct RefusalLine {
  int64_t peer_id;
  int64_t refused;
};

void WriteRefusalLines(const std::vector<RefusalLine>& lines) {
  for (const RefusalLine& line : lines) {
    LogWith(LogLevel::kWarning, "admission queue of peer full; refusing attempts",
            {{"peerId", line.peer_id}, {"refused", line.refused}});
  }
}

// Gates exist while an admission of their id holds or waits for them, so the
// map holds only ids with an attempt in progress. Refusal records exist from
// an id's first refusal until a period after its last line with nothing left
// to report, so they cover only ids refused in the last few seconds.
class AdmissionGates {
 public:
  // The gate of `auth_id` with the caller counted in, or null when it is
  // full. Appends the refusal lines that have fallen due to `lines`.
  admissionGate* Enter(const std::string& auth_id, int64_t peer_id, int64_t now,
                       std::vector<RefusalLine>* lines) {
    MutexLock lock(&mu_);
    admissionGate* entered = nullptr;
    Gate& gate = gates_[auth_id];
    if (gate.gate == nullptr) gate.gate = std::make_unique<admissionGate>();
    if (gate.waiting > kAdmissionQueueLimit) {  // one holder and a full queue
      Refuse(auth_id, peer_id, now, lines);
    } else {
      ++gate.waiting;
      entered = gate.gate.get();
    }
    if (now >= next_prune_) Prune(now, lines);
    return entered;
  }

  // Counts the caller out of `gate`, which it holds, and releases it. The
  // count drops before the mutex is released, so it never counts an attempt
  // that is done; the last one out removes the gate.
  // The gate's lock was taken by tryLockPeerAdmission and travelled here in
  // an AdmissionLock, a hand-over the thread-safety pass cannot follow.
  void Leave(const std::string& auth_id, admissionGate* gate) NO_THREAD_SAFETY_ANALYSIS {
    std::unique_ptr<admissionGate> last;
    {
      MutexLock lock(&mu_);
      auto it = gates_.find(auth_id);
      if (it != gates_.end() && it->second.gate.get() == gate && --it->second.waiting == 0) {
        last = std::move(it->second.gate);
        gates_.erase(it);
      }
    }
    // Nobody else can reach a removed gate: every other user is counted in
    // `waiting`, which has just dropped to 0.
    gate->mu.Unlock();
  }

  size_t Size() {
    MutexLock lock(&mu_);
    return gates_.size();
  }

  int64_t Users(const std::string& auth_id) {
    MutexLock lock(&mu_);
    auto it = gates_.find(auth_id);
    return it == gates_.end() ? 0 : it->second.waiting;
  }

  size_t RefusalRecords() {
    MutexLock lock(&mu_);
    return refusals_.size();
  }

  void ClearRefusals() {
    MutexLock lock(&mu_);
    refusals_.clear();
    next_prune_ = kNothingDue;
  }

 private:
  static constexpr int64_t kNothingDue = std::numeric_limits<int64_t>::max();

  struct Refusals {
    int64_t peer_id = 0;
    int64_t last_line = 0;   // when the previous line was written
    int64_t unreported = 0;  // refused since that line
  };

  static int64_t DueAt(const Refusals& record) {
    return record.last_line + kAdmissionRefusalLogMillis;
  }

  void Refuse(const std::string& auth_id, int64_t peer_id, int64_t now,
              std::vector<RefusalLine>* lines) EXCLUSIVE_LOCKS_REQUIRED(mu_) {
    auto [it, created] = refusals_.try_emplace(auth_id);
    Refusals& record = it->second;
    record.peer_id = peer_id;
    ++record.unreported;
    if (created || now >= DueAt(record)) Report(record, now, lines);
  }

  void Report(Refusals& record, int64_t now, std::vector<RefusalLine>* lines)
      EXCLUSIVE_LOCKS_REQUIRED(mu_) {
    lines->push_back({record.peer_id, record.unreported});
    record.last_line = now;
    record.unreported = 0;
    next_prune_ = std::min(next_prune_, DueAt(record));
  }

  // For every record whose period is over: writes what is left to report,
  // or forgets the record when nothing is. Runs only once a record is due.
  void Prune(int64_t now, std::vector<RefusalLine>* lines) EXCLUSIVE_LOCKS_REQUIRED(mu_) {
    next_prune_ = kNothingDue;
    for (auto it = refusals_.begin(); it != refusals_.end();) {
      if (now >= DueAt(it->second)) {
        if (it->second.unreported == 0) {
          it = refusals_.erase(it);
          continue;
        }
        Report(it->second, now, lines);
      }
      next_prune_ = std::min(next_prune_, DueAt(it->second));
      ++it;
    }
  }

  struct Gate {
    std::unique_ptr<admissionGate> gate;
    int64_t waiting = 0;  // holder and waiters
  };

  Mutex mu_;
  std::unordered_map<std::string, Gate> gates_ GUARDED_BY(mu_);
  std::unordered_map<std::string, Refusals> refusals_ GUARDED_BY(mu_);
  // No record is due before this instant.
  int64_t next_prune_ GUARDED_BY(mu_) = kNothingDue;
};

class DeviceAdmissions {
 public:
  bool Reserve(const std::string& auth_id, int64_t online, int64_t limit, int64_t now) {
    MutexLock lock(&mu_);
    admissionState& state = states_[auth_id];
    state.dropExpired(now);
    state.dropMaterialized(online);
    if (online + static_cast<int64_t>(state.pending.size()) < limit) {
      state.pending.push_back(now + kDeviceReservationMillis);
      return true;
    }
    if (state.forgetIfIdle(online)) states_.erase(auth_id);
    return false;
  }

  void Sweep(const Hysteria2OnlineMap& online, int64_t now) {
    MutexLock lock(&mu_);
    for (auto it = states_.begin(); it != states_.end();) {
      it->second.dropExpired(now);
      auto seen = online.find(it->first);
      int64_t count = seen == online.end() ? 0 : seen->second;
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

SharedOnlineQuery& admissionOnlineQuery() {
  static SharedOnlineQuery* query = new SharedOnlineQuery(hysteria2Online);
  return *query;
}

}  // namespace

void admissionState::dropExpired(int64_t now) {
  // Entries are in time order unless the clock stepped back; test them all.
  std::erase_if(pending, [now](int64_t expiry) { return expiry <= now; });
}

void admissionState::dropMaterialized(int64_t online) {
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
  admissionGates().Leave(auth_id_, std::exchange(gate_, nullptr));
}

// Returns with the gate's lock held by the AdmissionLock, which lets go of it
// through AdmissionGates::Leave: a hand-over the thread-safety pass cannot
// follow.
std::optional<AdmissionLock> tryLockPeerAdmission(const std::string& auth_id, int64_t peer_id)
    NO_THREAD_SAFETY_ANALYSIS {
  std::vector<RefusalLine> lines;
  admissionGate* gate = admissionGates().Enter(auth_id, peer_id, SteadyNow(), &lines);
  WriteRefusalLines(lines);
  if (gate == nullptr) return std::nullopt;
  // The gate stays in the registry while we are counted in its `waiting`.
  gate->mu.Lock();
  return AdmissionLock(auth_id, gate);
}

bool reserveDeviceSlot(const std::string& auth_id, int64_t online, int64_t limit, int64_t now) {
  return deviceAdmissions().Reserve(auth_id, online, limit, now);
}

void sweepDeviceAdmissions(const Hysteria2OnlineMap& online, int64_t now) {
  deviceAdmissions().Sweep(online, now);
}

void RecordPeerConnection(int64_t peer_id) {
  // Queued: written with the stamps of other admissions, off the answer's path.
  EnqueueConnectionStamp(peer_id, NowUnixMillis());
}

Result<Hysteria2Admission> Hysteria2Auth(std::string_view secret) {
  int64_t now = Now();
  std::string digest = TRY(PeerSecretDigest(secret));
  Peer peer = TRY(SharedPeerTx().GetPeerBySecretDigest(digest));
  if (peerAccessDenied(now, peer)) return kPeerAccessDenied;
  if (!peer.Id || !peer.AuthId || peer.AuthId->empty()) {
    LogError("peer row has no usable identity; rejecting auth");
    return kPeerIdentityUnavailable;
  }
  const std::string& auth_id = *peer.AuthId;

  std::optional<AdmissionLock> gate = tryLockPeerAdmission(auth_id, *peer.Id);
  if (!gate) return kAdmissionQueueFull;
  // Shared with the admissions of other peers waiting at the same moment,
  // but always sent after this gate was taken: the reservation below never
  // rests on an older count than a query of our own would have seen.
  SharedOnlineQuery::Answer answer = admissionOnlineQuery().Get();
  const Result<Hysteria2OnlineMap>& online = *answer;
  if (!online) {
    LogWith(LogLevel::kError,
            "hysteria2 traffic stats api unavailable; device limit cannot be enforced, rejecting auth",
            {ErrorField(online.error()), {"peerId", *peer.Id}});
    return kDeviceLimitUnavailable;
  }
  if (!peer.MaxDevices || *peer.MaxDevices <= 0) {
    LogWith(LogLevel::kError, "peer has no usable maxDevices; rejecting auth",
            {{"peerId", *peer.Id}});
    return kDeviceLimitUnavailable;
  }
  auto seen = online->find(auth_id);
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
int64_t TEST_AdmissionGateUsers(const std::string& auth_id) {
  return admissionGates().Users(auth_id);
}
size_t TEST_AdmissionRefusalRecords() { return admissionGates().RefusalRecords(); }

void TEST_SetAdmissionOnlineQuery(SharedOnlineQuery::Query query) {
  admissionOnlineQuery().SetQuery(query ? std::move(query) : SharedOnlineQuery::Query(hysteria2Online));
}

int64_t TEST_AdmissionQueryWaiting() { return admissionOnlineQuery().waiting(); }

void TEST_ResetAdmissions() {
  deviceAdmissions().Clear();
  admissionGates().ClearRefusals();
}

}  // namespace kelto
