// File: service/accounting/scheduler.h
//
// A job scheduler on cron schedules (service/accounting/cron_schedule.h).
//
//   Scheduler scheduler;
//   int id = TRY(scheduler.AddJob("@every 30s", "CronHandleAccount", CronHandleAccount));
//   scheduler.Start();
//   ...
//   scheduler.Remove(id);
//   bool finished = scheduler.Stop().WaitFor(std::chrono::seconds(10));
//
// One scheduler thread sleeps until the next due time and is woken by
// AddJob, Remove and Stop. Every run of a job executes on a thread of its
// own, so a slow run never delays another job or the next run of the same
// job: a job whose previous run is still going starts again, and jobs that
// must not overlap guard themselves. Runs missed while the process was busy
// or the clock jumped are not made up: a due job runs once and its next run
// is computed from the time it was started.
//
// `@every` jobs first run one interval after Start (or after AddJob, when
// added while running); expressions run at their next matching minute in
// the schedule's zone, or in the local zone taken when the scheduler was
// created.
//
// A job that throws has the exception logged at error level; it does not
// end the process.
//
// Thread-safe. Runs still going after Stop keep what they need alive on
// their own, so the scheduler may be destroyed while they finish.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "service/accounting/cron_schedule.h"
#include "util/error.h"
#include "util/mutex.h"

namespace kelto {

// The time source of a scheduler; tests substitute one they can move.
class SchedulerClock {
 public:
  using TimePoint = std::chrono::system_clock::time_point;

  virtual ~SchedulerClock() = default;
  virtual TimePoint Now() = 0;

  // Waits on `cv` (with `mu` held on entry and on return) until this clock
  // reaches `deadline` (nullopt: no deadline) or `cv` is signalled. May
  // return early; callers check their condition again.
  virtual void WaitUntil(CondVar& cv, Mutex& mu, std::optional<TimePoint> deadline)
      EXCLUSIVE_LOCKS_REQUIRED(mu) = 0;
};

// The system clock; the process-wide instance lives for the whole process.
SchedulerClock& SystemSchedulerClock();

// What Stop returns: the wait for the runs that were in progress.
class SchedulerStopHandle {
 public:
  // True when no run is in progress any more, waiting at most `timeout` of
  // real time.
  bool WaitFor(std::chrono::nanoseconds timeout) const;
  // The same with a deadline of the steady clock.
  bool WaitUntil(std::chrono::steady_clock::time_point deadline) const;

 private:
  friend class Scheduler;
  struct Runs;
  explicit SchedulerStopHandle(std::shared_ptr<Runs> runs) : runs_(std::move(runs)) {}
  std::shared_ptr<Runs> runs_;
};

class Scheduler {
 public:
  using TimePoint = SchedulerClock::TimePoint;

  // `clock` must outlive the scheduler. `local_zone` null: LocalTimeZone(),
  // taken now.
  explicit Scheduler(SchedulerClock& clock = SystemSchedulerClock(),
                     const date::time_zone* local_zone = nullptr);
  // Stops the scheduler without waiting for runs in progress.
  ~Scheduler();

  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;

  // Adds a job and returns its entry id (> 0, never reused by this
  // scheduler). Errors: the schedule's parse error.
  Result<int> AddJob(std::string_view schedule, std::string name, std::function<void()> job);
  int AddJob(const CronSchedule& schedule, std::string name, std::function<void()> job);

  // Removes the entry; no new run starts, a run in progress goes on. An
  // unknown id does nothing.
  void Remove(int entry_id);

  // Starts the scheduler thread. Does nothing when already started or
  // stopped.
  void Start();

  // One run of `job` now, outside any schedule, on a thread of its own; it
  // counts among the runs that Stop's handle waits for.
  void RunNow(const std::string& name, const std::function<void()>& job);

  // Stops the scheduler thread (no new run starts after this returns) and
  // returns the wait for the runs in progress. Stopping again, or a
  // scheduler never started, returns a wait that sees the runs as well.
  SchedulerStopHandle Stop();

  struct EntryInfo {
    int id = 0;
    std::string name;
    std::optional<TimePoint> next;  // nullopt before Start or never again
  };
  // The entries by ascending id.
  std::vector<EntryInfo> Entries() const;

 private:
  struct Entry {
    int id = 0;
    std::string name;
    CronSchedule schedule;
    std::function<void()> job;
    std::optional<TimePoint> next;
  };
  enum class State { kCreated, kRunning, kStopped };

  void Loop();

  SchedulerClock& clock_;
  const date::time_zone* const local_zone_;
  const std::shared_ptr<SchedulerStopHandle::Runs> runs_;

  // Serialises starting and joining thread_; taken before mu_ when both are
  // held.
  Mutex join_mu_;
  std::thread thread_ GUARDED_BY(join_mu_);

  mutable Mutex mu_;
  CondVar wake_;  // entries changed or stopping
  State state_ GUARDED_BY(mu_) = State::kCreated;
  int last_id_ GUARDED_BY(mu_) = 0;
  std::vector<Entry> entries_ GUARDED_BY(mu_);  // ascending id
};

}  // namespace kelto
