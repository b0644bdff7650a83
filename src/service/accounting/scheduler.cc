/*
 * Runs jobs on cron schedules from one loop thread, each run on a detached thread of its own. The
 * entry list lives under mu_: AddJob and Remove edit it and signal wake_, and Start computes every
 * next time and starts Loop. Loop runs due entries through RunNow, then sleeps through the clock
 * until the earliest next time. Runs are counted in the shared Runs block, and the handle Stop
 * returns waits on that block.
 */
#include "service/accounting/scheduler.h"

#include <exception>
#include <system_error>
#include <utility>

#include "util/log.h"

namespace kelto {

namespace {

class SystemClock final : public SchedulerClock {
 public:
  TimePoint Now() override { return std::chrono::system_clock::now(); }

  void WaitUntil(CondVar& cv, Mutex& mu, std::optional<TimePoint> deadline)
      EXCLUSIVE_LOCKS_REQUIRED(mu) override {
    // A wait on the system clock ends on time even when the clock is set
    // forward meanwhile.
    if (deadline.has_value()) {
      cv.WaitUntil(&mu, *deadline);
    } else {
      cv.Wait(&mu);
    }
  }
};

}  // namespace

SchedulerClock& SystemSchedulerClock() {
  static SystemClock* clock = new SystemClock;
  return *clock;
}

// The runs in progress, shared with their threads so that it outlives the
// scheduler when a run does.
struct SchedulerStopHandle::Runs {
  Mutex mu;
  CondVar idle;  // count fell to 0
  int count GUARDED_BY(mu) = 0;
};

bool SchedulerStopHandle::WaitFor(std::chrono::nanoseconds timeout) const {
  return WaitUntil(std::chrono::steady_clock::now() + timeout);
}

bool SchedulerStopHandle::WaitUntil(std::chrono::steady_clock::time_point deadline) const {
  MutexLock lock(&runs_->mu);
  while (runs_->count != 0) {
    // A false return ends the wait at the deadline; the count is read once more, so a last run
    // that finished right then still yields true.
    if (!runs_->idle.WaitUntil(&runs_->mu, deadline)) return runs_->count == 0;
  }
  return true;
}

Scheduler::Scheduler(SchedulerClock& clock, const date::time_zone* local_zone)
    : clock_(clock),
      local_zone_(local_zone != nullptr ? local_zone : LocalTimeZone()),
      runs_(std::make_shared<SchedulerStopHandle::Runs>()) {}

// The handle is dropped: runs in progress hold their own reference to runs_ and finish on their
// own.
Scheduler::~Scheduler() { (void)Stop(); }

Result<int> Scheduler::AddJob(std::string_view schedule, std::string name,
                              std::function<void()> job) {
  CronSchedule parsed = TRY(ParseCronSchedule(schedule));
  return AddJob(parsed, std::move(name), std::move(job));
}

int Scheduler::AddJob(const CronSchedule& schedule, std::string name, std::function<void()> job) {
  MutexLock lock(&mu_);
  Entry entry{.id = ++last_id_,
              .name = std::move(name),
              .schedule = schedule,
              .job = std::move(job),
              .next = std::nullopt};
  // Before Start, next stays nullopt, because Start computes it for every entry. The signal makes
  // Loop recompute its wake-up, which this entry may bring forward.
  if (state_ == State::kRunning) {
    entry.next = entry.schedule.Next(clock_.Now(), local_zone_);
    wake_.SignalAll();
  }
  entries_.push_back(std::move(entry));
  return entries_.back().id;
}

void Scheduler::Remove(int entry_id) {
  MutexLock lock(&mu_);
  std::erase_if(entries_, [&](const Entry& entry) { return entry.id == entry_id; });
  wake_.SignalAll();
}

void Scheduler::Start() {
  MutexLock join_lock(&join_mu_);
  MutexLock lock(&mu_);
  if (state_ != State::kCreated) return;
  state_ = State::kRunning;
  const TimePoint now = clock_.Now();
  for (Entry& entry : entries_) entry.next = entry.schedule.Next(now, local_zone_);
  thread_ = std::thread(&Scheduler::Loop, this);
}

// mu_ is released before the join: Loop needs it to see kStopped and return, so joining with it
// held would never end.
SchedulerStopHandle Scheduler::Stop() {
  {
    MutexLock lock(&mu_);
    state_ = State::kStopped;
    wake_.SignalAll();
  }
  MutexLock join_lock(&join_mu_);
  if (thread_.joinable()) thread_.join();
  return SchedulerStopHandle(runs_);
}

std::vector<Scheduler::EntryInfo> Scheduler::Entries() const {
  MutexLock lock(&mu_);
  std::vector<EntryInfo> infos;
  for (const Entry& entry : entries_) {
    infos.push_back({.id = entry.id, .name = entry.name, .next = entry.next});
  }
  return infos;
}

void Scheduler::Loop() {
  MutexLock lock(&mu_);
  while (state_ == State::kRunning) {
    const TimePoint now = clock_.Now();
    std::optional<TimePoint> earliest;
    for (Entry& entry : entries_) {
      if (entry.next.has_value() && *entry.next <= now) {
        RunNow(entry.name, entry.job);
        // From the due time, so intervals do not drift by the wake-up
        // latency; from now when runs were missed, so they are not made up.
        std::optional<TimePoint> next = entry.schedule.Next(*entry.next, local_zone_);
        // With a 30s interval, a run due at 10:00:00 and woken at 10:00:00.2 gets 10:00:30 next.
        // If woken at 10:01:05 instead, 10:00:30 is already past, so the next run is computed from
        // 10:01:05.
        if (next.has_value() && *next <= now) next = entry.schedule.Next(now, local_zone_);
        entry.next = next;
      }
      if (entry.next.has_value() && (!earliest.has_value() || *entry.next < *earliest)) {
        earliest = entry.next;
      }
    }
    clock_.WaitUntil(wake_, mu_, earliest);
  }
}

void Scheduler::RunNow(const std::string& name, const std::function<void()>& job) {
  {
    MutexLock runs_lock(&runs_->mu);
    // Counted before the thread exists, so a Stop handle cannot see 0 while this run is being
    // started.
    ++runs_->count;
  }
  auto finish = [](SchedulerStopHandle::Runs& runs) {
    MutexLock runs_lock(&runs.mu);
    if (--runs.count == 0) runs.idle.SignalAll();
  };
  try {
    // The thread copies name and job and shares the Runs block, touching nothing of the scheduler,
    // so it may outlive it.
    std::thread([runs = runs_, name, job, finish] {
      try {
        job();
      } catch (const std::exception& e) {
        LogError("cron: job {} threw: {}", name, e.what());
      } catch (...) {
        LogError("cron: job {} threw an unknown exception", name);
      }
      finish(*runs);
    }).detach();
  } catch (const std::system_error& e) {
    LogError("cron: job {} not started: {}", name, e.what());
    // The thread could not be created, so the count is lowered here; otherwise waiters would wait
    // for a run that never began.
    finish(*runs_);
  }
}

}  // namespace kelto
