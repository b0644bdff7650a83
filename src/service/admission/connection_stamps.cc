#include "service/admission/connection_stamps.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "store/peer_store.h"
#include "util/log.h"

namespace kelto {
namespace {

using Clock = std::chrono::steady_clock;

// Writes one batch in one transaction; a failure is logged and the batch
// dropped. True when written.
bool WriteStamps(const std::unordered_map<int64_t, int64_t>& queued) {
  std::vector<PeerConnectionStamp> stamps;
  stamps.reserve(queued.size());
  for (const auto& [peer_id, at_ms] : queued) stamps.push_back({peer_id, at_ms});
  // In the order of the table's key, so that neighbouring rows are written
  // one after the other.
  std::sort(stamps.begin(), stamps.end(),
            [](const PeerConnectionStamp& a, const PeerConnectionStamp& b) {
              return a.peer_id < b.peer_id;
            });
  Status written = StampPeerConnections(stamps);
  if (!written.has_value()) {
    LogWith(LogLevel::kWarning, "failed to update peer last_connection_at",
            {{"count", static_cast<int64_t>(stamps.size())}, ErrorField(written.error())});
    return false;
  }
  return true;
}

}  // namespace

ConnectionStampWriter::ConnectionStampWriter(std::chrono::milliseconds interval)
    : interval_(interval) {}

ConnectionStampWriter::~ConnectionStampWriter() { Stop(); }

void ConnectionStampWriter::Start() {
  MutexLock thread_lock(&thread_mu_);
  {
    MutexLock lock(&mu_);
    if (running_) return;
    running_ = true;
    stopping_ = false;
  }
  thread_ = std::thread([this] { Run(); });
}

void ConnectionStampWriter::Stop() {
  MutexLock thread_lock(&thread_mu_);
  {
    MutexLock lock(&mu_);
    if (!running_) return;
    stopping_ = true;
  }
  changed_.SignalAll();
  thread_.join();
}

void ConnectionStampWriter::Enqueue(int64_t peer_id, int64_t at_ms) {
  {
    MutexLock lock(&mu_);
    if (running_) {
      auto [it, inserted] = queued_.try_emplace(peer_id, at_ms);
      if (!inserted) it->second = std::max(it->second, at_ms);
      // The thread sleeps on an empty queue; later stamps find it awake.
      if (queued_.size() == 1) changed_.Signal();
      return;
    }
  }
  bool written = WriteStamps({{peer_id, at_ms}});
  MutexLock lock(&mu_);
  ++batches_;
  if (!written) ++failed_batches_;
}

int64_t ConnectionStampWriter::batches() const {
  MutexLock lock(&mu_);
  return batches_;
}

int64_t ConnectionStampWriter::failed_batches() const {
  MutexLock lock(&mu_);
  return failed_batches_;
}

void ConnectionStampWriter::Run() {
  MutexLock lock(&mu_);
  // The first stamp after a quiet spell is written at once; the interval
  // only spaces the writes of a busy one.
  Clock::time_point next_write = Clock::time_point::min();
  while (true) {
    while (queued_.empty() && !stopping_) changed_.Wait(&mu_);
    if (queued_.empty()) break;  // stopping, and everything is written
    while (!stopping_ && Clock::now() < next_write) changed_.WaitUntil(&mu_, next_write);
    std::unordered_map<int64_t, int64_t> batch;
    batch.swap(queued_);
    // About as many stamps come in the next interval: grown here, not by
    // an admission holding the lock.
    queued_.reserve(batch.size());
    next_write = Clock::now() + interval_;
    bool written = false;
    {
      MutexUnlock unlocked(&mu_);
      written = WriteStamps(batch);
    }
    ++batches_;
    if (!written) ++failed_batches_;
  }
  // Still under the lock that saw the queue empty: an Enqueue from here on
  // writes at once, so nothing is left behind.
  running_ = false;
}

namespace {

ConnectionStampWriter& ProcessStamps() {
  // Never destroyed: a request thread may still stamp while the process
  // exits.
  static ConnectionStampWriter* const writer = new ConnectionStampWriter();
  return *writer;
}

}  // namespace

void StartConnectionStamps() { ProcessStamps().Start(); }

void StopConnectionStamps() { ProcessStamps().Stop(); }

void EnqueueConnectionStamp(int64_t peer_id, int64_t at_ms) {
  ProcessStamps().Enqueue(peer_id, at_ms);
}

}  // namespace kelto
