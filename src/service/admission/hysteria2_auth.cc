#include "service/admission/hysteria2_auth.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <limits>
#include <memory>
#include <unordered_map>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "http/worker_pool.h"
#include "service/admission/admission_metrics.h"
#include "service/admission/connection_stamps.h"
#include "service/hysteria2/hysteria2.h"
#include "service/peers/peer_access.h"
#include "service/peers/peer_secret.h"
#include "store/peer_store.h"
#include "util/log.h"
#include "util/mutex.h"
#include "util/strings.h"

namespace kelto {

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
DeviceAdmissions& deviceAdmissions() {
  static DeviceAdmissions* admissions = new DeviceAdmissions;
  return *admissions;
}

// The callbacks of an online map run on two threads of their own: each
// decides, hands the gate on and sends its answer, which for a map shared by
// thousands of admissions is worth doing beside the next query.
SharedOnlineQuery& admissionOnlineQuery() {
  static http::WorkerPool* deliverers = new http::WorkerPool(2);
  static SharedOnlineQuery* query = new SharedOnlineQuery(
      hysteria2Online, [](std::function<void()> job) { deliverers->Post(std::move(job)); });
  return *query;
}

}  // namespace

// Gates exist while an admission of their id holds or waits for them, so the
// map holds only ids with an attempt in progress. Refusal records exist from
// an id's first refusal until a period after its last line with nothing left
// to report, so they cover only ids refused in the last few seconds.
// A gate is a count and a queue: the first attempt of an id holds it, the
// next ones leave their continuations in line, and the holder that lets go
// runs the first in line with the gate passed on.
class AdmissionGates {
 public:
  enum class Entry { kHeld, kQueued, kRefused };

  // Counts the caller in at the gate of `auth_id`: it holds the gate now
  // (kHeld), or `entered` will be called with it (kQueued), or the queue is
  // full (kRefused). Appends the refusal lines that have fallen due to `lines`.
  Entry Enter(const std::string& auth_id, int64_t peer_id, int64_t now, GateEntered& entered,
              std::vector<RefusalLine>* lines) {
    MutexLock lock(&mu_);
    Entry entry = Entry::kRefused;
    Gate& gate = gates_[auth_id];
    if (gate.waiting > kAdmissionQueueLimit) {  // one holder and a full queue
      Refuse(auth_id, peer_id, now, lines);
    } else if (gate.waiting++ == 0) {
      entry = Entry::kHeld;
    } else {
      gate.queue.push_back(std::move(entered));
      entry = Entry::kQueued;
    }
    if (now >= next_prune_) Prune(now, lines);
    return entry;
  }

  static AdmissionLock Held(std::string auth_id) { return AdmissionLock(std::move(auth_id)); }

  // Counts the holder out and passes the gate to the first in line, whose
  // continuation runs here, with no lock held; the last one out removes the
  // gate.
  void Leave(std::string auth_id) {
    GateEntered next;
    {
      MutexLock lock(&mu_);
      auto it = gates_.find(auth_id);
      if (it == gates_.end()) return;
      if (--it->second.waiting == 0) {
        gates_.erase(it);
        return;
      }
      next = std::move(it->second.queue.front());
      it->second.queue.pop_front();
    }
    next(AdmissionLock(std::move(auth_id)));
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
    int64_t waiting = 0;             // holder and waiters
    std::deque<GateEntered> queue;  // the waiters' continuations, in order
  };

  Mutex mu_;
  std::unordered_map<std::string, Gate> gates_ GUARDED_BY(mu_);
  std::unordered_map<std::string, Refusals> refusals_ GUARDED_BY(mu_);
  // No record is due before this instant.
  int64_t next_prune_ GUARDED_BY(mu_) = kNothingDue;
};

namespace {

AdmissionGates& admissionGates() {
  static AdmissionGates* gates = new AdmissionGates;
  return *gates;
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
    : auth_id_(std::move(other.auth_id_)), held_(std::exchange(other.held_, false)) {}

void AdmissionLock::Unlock() {
  if (!std::exchange(held_, false)) return;
  admissionGates().Leave(std::move(auth_id_));
}

bool enterPeerAdmission(const std::string& auth_id, int64_t peer_id, GateEntered entered) {
  std::vector<RefusalLine> lines;
  AdmissionGates::Entry entry =
      admissionGates().Enter(auth_id, peer_id, SteadyNow(), entered, &lines);
  WriteRefusalLines(lines);
  if (entry == AdmissionGates::Entry::kRefused) return false;
  if (entry == AdmissionGates::Entry::kHeld) entered(AdmissionGates::Held(auth_id));
  return true;
}

std::optional<AdmissionLock> tryLockPeerAdmission(const std::string& auth_id, int64_t peer_id) {
  std::promise<AdmissionLock> held;
  std::future<AdmissionLock> gate = held.get_future();
  // The promise outlives the call: `entered` runs before get() returns.
  if (!enterPeerAdmission(auth_id, peer_id,
                          [&held](AdmissionLock lock) { held.set_value(std::move(lock)); })) {
    return std::nullopt;
  }
  return gate.get();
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

namespace {

std::atomic<int64_t> g_in_flight{0};

// One admission past its database steps. Counted in g_in_flight while it
// exists; `done` runs once.
struct PendingAdmission {
  PendingAdmission(int64_t id, std::string auth, int64_t limit, AdmissionDone callback,
                   std::chrono::steady_clock::time_point begun)
      : peer_id(id),
        auth_id(std::move(auth)),
        max_devices(limit),
        done(std::move(callback)),
        started(begun) {}
  PendingAdmission(const PendingAdmission&) = delete;
  PendingAdmission& operator=(const PendingAdmission&) = delete;
  ~PendingAdmission() { g_in_flight.fetch_sub(1, std::memory_order_relaxed); }

  const int64_t peer_id;
  const std::string auth_id;
  const int64_t max_devices;  // > 0 when the peer has a usable limit; else 0
  AdmissionDone done;
  const std::chrono::steady_clock::time_point started;  // of the attempt, for its metrics

  // Counts the attempt under `outcome` and hands `done` the result.
  void Finish(AdmissionOutcome outcome, Result<Hysteria2Admission> result) {
    RecordAdmission(outcome, started);
    done(std::move(result));
  }
};

// The decision once the gate is held and a fresh online map has come;
// `outcome` says why.
Result<Hysteria2Admission> Decide(const PendingAdmission& admission,
                                  const Result<Hysteria2OnlineMap>& online,
                                  AdmissionOutcome& outcome) {
  if (!online) {
    outcome = AdmissionOutcome::kOnlineUnavailable;
    LogWith(LogLevel::kError,
            "hysteria2 traffic stats api unavailable; device limit cannot be enforced, rejecting auth",
            {ErrorField(online.error()), {"peerId", admission.peer_id}});
    return kDeviceLimitUnavailable;
  }
  if (admission.max_devices <= 0) {
    outcome = AdmissionOutcome::kNoDeviceLimit;
    LogWith(LogLevel::kError, "peer has no usable maxDevices; rejecting auth",
            {{"peerId", admission.peer_id}});
    return kDeviceLimitUnavailable;
  }
  auto seen = online->find(admission.auth_id);
  int64_t count = seen == online->end() ? 0 : seen->second;
  if (!reserveDeviceSlot(admission.auth_id, count, admission.max_devices, Now())) {
    outcome = AdmissionOutcome::kDeviceLimit;
    return kDeviceLimited;
  }
  outcome = AdmissionOutcome::kAdmitted;
  return Hysteria2Admission{admission.peer_id, admission.auth_id};
}

// With the gate held: asks for a map sent from now on and decides on it.
void AwaitOnlineMap(std::shared_ptr<PendingAdmission> admission, AdmissionLock gate) {
  // Shared with the admissions of other peers waiting at the same moment,
  // but always sent after this gate was taken: the reservation never rests
  // on an older count than a query of our own would have seen.
  auto held = std::make_shared<AdmissionLock>(std::move(gate));
  admissionOnlineQuery().GetAsync(
      [admission = std::move(admission), held](const SharedOnlineQuery::Answer& answer) {
        AdmissionOutcome outcome = AdmissionOutcome::kError;
        Result<Hysteria2Admission> result = Decide(*admission, *answer, outcome);
        held->Unlock();
        admission->Finish(outcome, std::move(result));
      });
}

}  // namespace

void Hysteria2AuthAsync(std::string_view secret, AdmissionDone done) {
  const std::chrono::steady_clock::time_point started = AdmissionStarted();
  const auto refuse = [&](AdmissionOutcome outcome, Error error) {
    RecordAdmission(outcome, started);
    done(std::move(error));
  };
  int64_t now = Now();
  Result<std::string> digest = PeerSecretDigest(secret);
  if (!digest) return refuse(AdmissionOutcome::kError, digest.error());
  Result<Peer> found = SharedPeerTx().GetPeerBySecretDigest(*digest);
  if (!found) {
    return refuse(found.error().Is(kPeerNotFound) ? AdmissionOutcome::kUnknownSecret
                                                  : AdmissionOutcome::kError,
                  found.error());
  }
  const Peer& peer = *found;
  if (peerAccessDenied(now, peer)) {
    AdmissionOutcome reason = AccessDeniedOutcome(now, peer);
    return refuse(reason == AdmissionOutcome::kAdmitted ? AdmissionOutcome::kError : reason,
                  kPeerAccessDenied);
  }
  if (!peer.Id || !peer.AuthId || peer.AuthId->empty()) {
    LogError("peer row has no usable identity; rejecting auth");
    return refuse(AdmissionOutcome::kBadPeerRow, kPeerIdentityUnavailable);
  }
  if (g_in_flight.fetch_add(1, std::memory_order_relaxed) >= kAdmissionsInFlightLimit) {
    g_in_flight.fetch_sub(1, std::memory_order_relaxed);
    return refuse(AdmissionOutcome::kOverloaded, kAdmissionsOverloaded);
  }
  auto admission = std::make_shared<PendingAdmission>(
      *peer.Id, *peer.AuthId, peer.MaxDevices.value_or(0), std::move(done), started);
  const std::string& auth_id = admission->auth_id;
  bool entered = enterPeerAdmission(auth_id, admission->peer_id, [admission](AdmissionLock gate) {
    AwaitOnlineMap(admission, std::move(gate));
  });
  if (!entered) admission->Finish(AdmissionOutcome::kQueueFull, kAdmissionQueueFull);
}

Result<Hysteria2Admission> Hysteria2Auth(std::string_view secret) {
  std::promise<Result<Hysteria2Admission>> decided;
  std::future<Result<Hysteria2Admission>> result = decided.get_future();
  Hysteria2AuthAsync(secret, [&decided](Result<Hysteria2Admission> admitted) {
    decided.set_value(std::move(admitted));
  });
  return result.get();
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
