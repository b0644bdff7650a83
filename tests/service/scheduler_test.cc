#include "service/accounting/scheduler.h"

#include <date/tz.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <vector>

namespace kelto {
namespace {

using namespace std::chrono_literals;
using TimePoint = SchedulerClock::TimePoint;

// A clock that moves only when the test says so. Waiters are woken on every
// move and look at the time again.
class FakeClock final : public SchedulerClock {
 public:
  explicit FakeClock(TimePoint start) : now_(start) {}

  TimePoint Now() override {
    std::lock_guard lock(mu_);
    return now_;
  }

  void WaitUntil(CondVar& cv, Mutex& mu, std::optional<TimePoint> deadline)
      EXCLUSIVE_LOCKS_REQUIRED(mu) override {
    Waiter self{&cv, &mu};
    {
      std::lock_guard clock_lock(mu_);
      if (deadline.has_value() && now_ >= *deadline) return;
      waiters_.push_back(self);
    }
    cv.Wait(&mu);
    std::lock_guard clock_lock(mu_);
    std::erase_if(waiters_, [&](const Waiter& w) { return w.cv == &cv; });
  }

  void Advance(std::chrono::nanoseconds step) {
    std::vector<Waiter> waiters;
    {
      std::lock_guard lock(mu_);
      now_ += step;
      waiters = waiters_;
    }
    // Taking the waiter's lock first means it is inside cv.wait (or has not
    // yet looked at the time), so the notification is not lost.
    for (const Waiter& w : waiters) {
      MutexLock lock(w.mu);
      w.cv->SignalAll();
    }
  }

 private:
  struct Waiter {
    CondVar* cv;
    Mutex* mu;
  };
  std::mutex mu_;
  TimePoint now_;
  std::vector<Waiter> waiters_;
};

// Counts the runs of a job and lets the test wait for a number of them.
// With a gate, each run waits for Open() before it ends.
class Runs {
 public:
  explicit Runs(bool is_gated = false) : is_open_(!is_gated) {}

  std::function<void()> Job() {
    return [this] {
      std::unique_lock lock(mu_);
      ++started_;
      ++in_progress_;
      max_in_progress_ = std::max(max_in_progress_, in_progress_);
      changed_.notify_all();
      changed_.wait(lock, [&] { return is_open_; });
      --in_progress_;
      ++finished_;
      changed_.notify_all();
    };
  }

  // True once `count` runs have started (within a generous bound that only
  // keeps a broken scheduler from hanging the suite).
  bool WaitStarted(int count) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, 10s, [&] { return started_ >= count; });
  }

  void Open() {
    std::lock_guard lock(mu_);
    is_open_ = true;
    changed_.notify_all();
  }

  int started() {
    std::lock_guard lock(mu_);
    return started_;
  }
  int finished() {
    std::lock_guard lock(mu_);
    return finished_;
  }
  int max_in_progress() {
    std::lock_guard lock(mu_);
    return max_in_progress_;
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  bool is_open_;
  int started_ = 0;
  int in_progress_ = 0;
  int max_in_progress_ = 0;
  int finished_ = 0;
};

class SchedulerTest : public ::testing::Test {
 protected:
  // Wednesday 2025-01-15 10:20:30 UTC.
  const TimePoint start_ = date::sys_days(date::year(2025) / 1 / 15) + 10h + 20min + 30s;
  FakeClock clock_{start_};
  const date::time_zone* utc_ = date::locate_zone("UTC");

  static std::optional<TimePoint> NextOf(const Scheduler& scheduler, int id) {
    for (const Scheduler::EntryInfo& entry : scheduler.Entries()) {
      if (entry.id == id) return entry.next;
    }
    return std::nullopt;
  }
};

TEST_F(SchedulerTest, RunsIntervalsAndExpressionsWhenDue) {
  Runs every, hourly;
  Scheduler scheduler(clock_, utc_);
  Result<int> every_id = scheduler.AddJob("@every 30s", "every", every.Job());
  Result<int> hourly_id = scheduler.AddJob("0 * * * *", "hourly", hourly.Job());
  ASSERT_TRUE(every_id.has_value() && hourly_id.has_value());
  EXPECT_GT(*every_id, 0);
  EXPECT_NE(*every_id, *hourly_id);
  EXPECT_EQ(NextOf(scheduler, *every_id), std::nullopt);  // not started yet

  scheduler.Start();
  EXPECT_EQ(NextOf(scheduler, *every_id), start_ + 30s);
  EXPECT_EQ(NextOf(scheduler, *hourly_id), start_ + 39min + 30s);  // 11:00

  clock_.Advance(29s);
  clock_.Advance(1s);
  ASSERT_TRUE(every.WaitStarted(1));
  EXPECT_EQ(NextOf(scheduler, *every_id), start_ + 60s);

  // A long pause runs the job once and does not make up the missed runs.
  clock_.Advance(100s);  // start + 130 s
  ASSERT_TRUE(every.WaitStarted(2));
  EXPECT_EQ(NextOf(scheduler, *every_id), start_ + 160s);

  clock_.Advance(39min + 30s - 130s);  // 11:00, the interval job is due again too
  ASSERT_TRUE(hourly.WaitStarted(1));
  EXPECT_EQ(NextOf(scheduler, *hourly_id), start_ + 39min + 30s + 1h);

  ASSERT_TRUE(scheduler.Stop().WaitFor(10s));
  EXPECT_EQ(every.started(), 3);
  EXPECT_EQ(hourly.started(), 1);
}

TEST_F(SchedulerTest, JobAddedWhileRunningStartsFromThen) {
  Runs runs;
  Scheduler scheduler(clock_, utc_);
  scheduler.Start();
  clock_.Advance(10s);
  int id = scheduler.AddJob(*ParseCronSchedule("@every 1m"), "late", runs.Job());
  EXPECT_EQ(NextOf(scheduler, id), start_ + 70s);
  clock_.Advance(60s);
  ASSERT_TRUE(runs.WaitStarted(1));
  ASSERT_TRUE(scheduler.Stop().WaitFor(10s));
}

TEST_F(SchedulerTest, RefusesBadSchedule) {
  Scheduler scheduler(clock_, utc_);
  Result<int> added = scheduler.AddJob("0 0 * * * *", "six", [] {});
  ASSERT_FALSE(added.has_value());
  EXPECT_EQ(added.error().message(), "expected exactly 5 fields, found 6: 0 0 * * * *");
  EXPECT_TRUE(scheduler.Entries().empty());
}

TEST_F(SchedulerTest, RemovedEntryNeverRunsAgain) {
  Runs kept, removed;
  Scheduler scheduler(clock_, utc_);
  int kept_id = *scheduler.AddJob("@every 1m", "kept", kept.Job());
  int removed_id = *scheduler.AddJob("@every 1m", "removed", removed.Job());
  scheduler.Start();

  scheduler.Remove(removed_id);
  scheduler.Remove(12345);  // unknown: nothing happens
  clock_.Advance(1min);
  ASSERT_TRUE(kept.WaitStarted(1));
  ASSERT_TRUE(scheduler.Stop().WaitFor(10s));

  EXPECT_EQ(removed.started(), 0);
  ASSERT_EQ(scheduler.Entries().size(), 1u);
  EXPECT_EQ(scheduler.Entries()[0].id, kept_id);
}

TEST_F(SchedulerTest, RunsOverlapWhenThePreviousRunIsStillGoing) {
  Runs slow(/*is_gated=*/true);
  Scheduler scheduler(clock_, utc_);
  ASSERT_TRUE(scheduler.AddJob("@every 1s", "slow", slow.Job()).has_value());
  scheduler.Start();
  clock_.Advance(1s);
  ASSERT_TRUE(slow.WaitStarted(1));
  clock_.Advance(1s);
  ASSERT_TRUE(slow.WaitStarted(2));
  EXPECT_EQ(slow.max_in_progress(), 2);
  slow.Open();
  ASSERT_TRUE(scheduler.Stop().WaitFor(10s));
  EXPECT_EQ(slow.finished(), 2);
}

TEST_F(SchedulerTest, StopWaitsForRunsInProgressAndStartsNoMore) {
  Runs slow(/*is_gated=*/true);
  Scheduler scheduler(clock_, utc_);
  ASSERT_TRUE(scheduler.AddJob("@every 1s", "slow", slow.Job()).has_value());
  scheduler.Start();
  clock_.Advance(1s);
  ASSERT_TRUE(slow.WaitStarted(1));

  SchedulerStopHandle stopped = scheduler.Stop();
  EXPECT_FALSE(stopped.WaitFor(50ms));  // the run is held at its gate
  clock_.Advance(10s);
  slow.Open();
  EXPECT_TRUE(stopped.WaitFor(10s));
  EXPECT_EQ(slow.finished(), 1);
  EXPECT_EQ(slow.started(), 1);
  // Starting again after a stop does nothing.
  scheduler.Start();
  EXPECT_EQ(NextOf(scheduler, 1), start_ + 2s);
}

TEST_F(SchedulerTest, JobThatThrowsDoesNotStopTheOthers) {
  Runs after;
  Scheduler scheduler(clock_, utc_);
  std::atomic<int> thrown = 0;
  ASSERT_TRUE(scheduler
                  .AddJob("@every 1s", "throws",
                          [&] {
                            ++thrown;
                            throw std::runtime_error("boom");
                          })
                  .has_value());
  ASSERT_TRUE(scheduler.AddJob("@every 1s", "after", after.Job()).has_value());
  scheduler.Start();
  clock_.Advance(1s);
  ASSERT_TRUE(after.WaitStarted(1));
  clock_.Advance(1s);
  ASSERT_TRUE(after.WaitStarted(2));
  ASSERT_TRUE(scheduler.Stop().WaitFor(10s));
  EXPECT_EQ(thrown.load(), 2);
}

// The scheduler may go away while a run still holds on; the run finishes
// without touching it.
TEST_F(SchedulerTest, RunOutlivesItsScheduler) {
  auto slow = std::make_shared<Runs>(/*is_gated=*/true);
  std::optional<SchedulerStopHandle> stopped;
  {
    Scheduler scheduler(clock_, utc_);
    ASSERT_TRUE(scheduler.AddJob("@every 1s", "slow", [slow] { slow->Job()(); }).has_value());
    scheduler.Start();
    clock_.Advance(1s);
    ASSERT_TRUE(slow->WaitStarted(1));
    stopped = scheduler.Stop();
  }
  slow->Open();
  EXPECT_TRUE(stopped->WaitFor(10s));
  EXPECT_EQ(slow->finished(), 1);
}

}  // namespace
}  // namespace kelto
