// File: service/admission/connection_stamps.h
//
// The last-connection stamps of admitted peers, written off the admission's
// path. An admission only queues its stamp (no database); a thread of the
// writer takes what is queued and writes it in one transaction, at most once
// per interval (200 ms), so a storm of admissions costs a few transactions
// a second instead of one write each before its answer.
//
//   ConnectionStampWriter stamps;
//   stamps.Start();
//   stamps.Enqueue(peer_id, NowUnixMillis());  // from any thread, cheap
//   stamps.Stop();                             // writes what is queued, then ends
//
// What this changes, on purpose: a stamp lands shortly after the answer
// (within the interval plus one write, well under a second) instead of
// before it, and a crash loses the stamps queued at that moment, at most the
// last second's. Stamps of one peer queued before a write are merged: the
// latest time wins. A peer deleted meanwhile is passed over. A batch that
// cannot be written is logged at warning level, "failed to update peer
// last_connection_at" with the fields `count` (stamps dropped) and `error`,
// and dropped: the next admission of each of those peers stamps it again.
//
// The process-wide writer (StartConnectionStamps, StopConnectionStamps,
// EnqueueConnectionStamp) runs from the server's start to its shutdown.
// While it does not run (before start-up, after shutdown, in programs and
// tests that never start it) a stamp is written at once on the calling
// thread, as a batch of one, so no stamp is lost to the lifecycle.
//
// Thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <thread>
#include <unordered_map>

#include "util/mutex.h"
#include "util/thread_annotations.h"

namespace kelto {

// The shortest time between the starts of two batch writes.
inline constexpr std::chrono::milliseconds kConnectionStampInterval{200};

class ConnectionStampWriter {
 public:
  explicit ConnectionStampWriter(
      std::chrono::milliseconds interval = kConnectionStampInterval);
  ~ConnectionStampWriter();  // Stop()
  ConnectionStampWriter(const ConnectionStampWriter&) = delete;
  ConnectionStampWriter& operator=(const ConnectionStampWriter&) = delete;

  // Starts the writing thread; does nothing while it runs. May be called
  // again after Stop.
  void Start();
  // Writes everything queued, including what is queued while it stops, and
  // ends the thread; returns once that is done. Stamps enqueued afterwards
  // are written at once. Calling it again does nothing.
  void Stop();

  // Queues the stamp for the next batch while the thread runs; otherwise
  // writes it now.
  void Enqueue(int64_t peer_id, int64_t at_ms);

  // Batches written so far (successfully or not), the at-once writes of
  // Enqueue included, and batches that failed. For tests.
  int64_t batches() const;
  int64_t failed_batches() const;

 private:
  void Run();

  // Fixed at construction.
  const std::chrono::milliseconds interval_;

  mutable Mutex mu_;
  CondVar changed_;  // a stamp queued, or Stop called
  bool running_ GUARDED_BY(mu_) = false;
  bool stopping_ GUARDED_BY(mu_) = false;
  // The queued stamps: peer id -> latest time.
  std::unordered_map<int64_t, int64_t> queued_ GUARDED_BY(mu_);
  int64_t batches_ GUARDED_BY(mu_) = 0;
  int64_t failed_batches_ GUARDED_BY(mu_) = 0;

  Mutex thread_mu_;  // one Start or Stop at a time
  std::thread thread_ GUARDED_BY(thread_mu_);
};

// The process-wide writer, with the default interval. Start and Stop are
// called by the server's start-up and shutdown.
void StartConnectionStamps();
void StopConnectionStamps();
// Queues the stamp on the process-wide writer, or writes it at once when the
// writer does not run.
void EnqueueConnectionStamp(int64_t peer_id, int64_t at_ms);

}  // namespace kelto
