/*
 * Drives the process-wide cron scheduler through InitCron, StopCron, RescheduleResetTraffic and
 * CronEntries, with job bodies swapped in through TEST_SetCronJobs. Most jobs do nothing, and the
 * retention cleanup only counts its runs. The fixture installs these jobs before each test, and
 * TearDown stops cron before removing them, so a scheduler left running cannot reach the next
 * test. The stored RESET_TRAFFIC_CRON row decides whether a fourth, reset job is scheduled. Logs
 * are read back as JSON lines and truncated after each read, so every step asserts exactly the
 * warnings and errors it caused. The traffic-reset tests call CronResetTraffic directly on seeded
 * peer rows.
 */
#include "service/accounting/cron.h"

#include <date/date.h>
#include <date/tz.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "store/store_errors.h"
#include "store/store_fixture.h"
#include "support/time_zone.h"

namespace kelto {
namespace {

using namespace std::chrono_literals;
using testing::ScopedTimeZone;

// A gate a job waits at until the test opens it; shared with the job so it
// outlives a stop that gave up waiting.
class Gate {
 public:
  // Setting the flag under the mutex before notifying means a Pass that starts later sees it at
  // once.
  void Open() {
    std::lock_guard lock(mu_);
    is_open_ = true;
    changed_.notify_all();
  }
  // The predicate covers spurious wakeups and an Open that happened before Pass started waiting.
  void Pass() {
    std::unique_lock lock(mu_);
    changed_.wait(lock, [&] { return is_open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  bool is_open_ = false;
};

class CronTest : public StoreTest {
 protected:
  // Jobs must be installed before any test calls InitCron, which picks them up.
  void SetUp() override {
    StoreTest::SetUp();
    CaptureLog();
    // jobs_ is empty, so every job gets the defaults that SetJobs fills in.
    SetJobs(jobs_);
  }

  // Stopping comes first, so no scheduler is left when the job override is cleared.
  void TearDown() override {
    StopCron();
    TEST_SetCronJobs(std::nullopt);
    StoreTest::TearDown();
  }

  // Jobs that only count their runs; the start-up cleanup runs `cleanup`.
  void SetJobs(CronJobs jobs) {
    // Tests set only the jobs they care about, using designated initializers, and each missing one
    // becomes a no-op here.
    if (!jobs.handle_account) jobs.handle_account = [] {};
    if (!jobs.collect_metrics) jobs.collect_metrics = [] {};
    if (!jobs.cleanup_retention) {
      // The counter is captured as a shared_ptr by value, so a job that outlives a stop that gave
      // up can still increment it.
      jobs.cleanup_retention = [runs = cleanup_runs_] { ++*runs; };
    }
    if (!jobs.reset_traffic) jobs.reset_traffic = [] {};
    TEST_SetCronJobs(std::move(jobs));
  }

  // The value is pasted into the SQL text, so test values must not contain a single quote.
  void StoreResetCron(const std::string& value) {
    Exec("UPDATE config SET value = '" + value + "' WHERE key = 'RESET_TRAFFIC_CRON'");
  }

  static std::vector<std::string> JobNames() {
    std::vector<std::string> names;
    // Names come in the order CronEntries lists them.
    for (const Scheduler::EntryInfo& entry : CronEntries()) names.push_back(entry.name);
    return names;
  }

  static std::optional<Scheduler::EntryInfo> ResetJob() {
    for (const Scheduler::EntryInfo& entry : CronEntries()) {
      // There is no reset job when the stored or rescheduled spec is blank or invalid.
      if (entry.name == "CronResetTraffic") return entry;
    }
    return std::nullopt;
  }

  // The log entries written since the last call, as "level: msg".
  std::vector<std::string> TakeLog() {
    std::vector<std::string> entries;
    // Every line must be valid JSON, since parse throws otherwise and the test aborts.
    std::istringstream in(LogText());
    for (std::string line; std::getline(in, line);) {
      nlohmann::json entry = nlohmann::json::parse(line);
      entries.push_back(entry["level"].get<std::string>() + ": " + entry["msg"].get<std::string>());
    }
    // Removing the file and capturing again makes the next call see only entries written after
    // this one.
    std::filesystem::remove(dir_ + "/app.log");
    CaptureLog();
    return entries;
  }

  CronJobs jobs_;
  // Shared with the cleanup lambda so the count survives the job's own lifetime.
  std::shared_ptr<std::atomic<int>> cleanup_runs_ = std::make_shared<std::atomic<int>>(0);
};

TEST_F(CronTest, StartStopAndRestart) {
  // Stopping when nothing is running must be harmless, because TearDown always stops.
  StopCron();  // nothing running: returns at once
  Status early = RescheduleResetTraffic("0 0 * * *");
  ASSERT_FALSE(early.has_value());
  EXPECT_EQ(early.error().message(), "cron scheduler is not running");

  // Four jobs are registered in a fixed order, and the reset job is present because the seeded row
  // holds a valid spec.
  ASSERT_TRUE(InitCron().has_value());
  EXPECT_EQ(JobNames(), (std::vector<std::string>{"CronHandleAccount", "CollectMetricsSnapshot",
                                                  "CleanupStatsRetention", "CronResetTraffic"}));
  Status again = InitCron();
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().message(), "cron scheduler is already running");

  StopCron();
  // The cleanup runs once at start-up and StopCron waits for it, so the count is exactly 1.
  EXPECT_EQ(cleanup_runs_->load(), 1);  // the start-up run, waited for by the stop
  EXPECT_TRUE(CronEntries().empty());
  Status late = RescheduleResetTraffic("0 0 * * *");
  ASSERT_FALSE(late.has_value());
  EXPECT_EQ(late.error().message(), "cron scheduler is not running");

  // A restart after a stop is allowed and runs the start-up cleanup again, which brings the count
  // to 2.
  ASSERT_TRUE(InitCron().has_value());
  EXPECT_EQ(JobNames().size(), 4u);
  StopCron();
  EXPECT_EQ(cleanup_runs_->load(), 2);
  EXPECT_EQ(TakeLog(), std::vector<std::string>{});
}

// Each row stores a spec, starts cron, checks the reset job's next run and stops again. This keeps
// each InitCron from failing as already running.
TEST_F(CronTest, StoredResetSchedule) {
  ScopedTimeZone berlin("Europe/Berlin");
  struct Case {
    std::string stored;
    // The next reset as `format` prints it in `zone`, at most `days` days
    // (and an hour of clock change) ahead; no format: no reset job.
    std::string format;
    std::string want;
    int days = 0;
    std::vector<std::string> log = {};
    std::string zone = "Europe/Berlin";
  };
  const Case kCases[] = {
      {"@monthly", "%d %T", "01 00:00:00", 31},
      {" @weekly ", "%a %T", "Sun 00:00:00", 7},
      {"0 0 * * *", "%T", "00:00:00", 1},
      {"TZ=Asia/Tokyo 0 9 * * *", "%T", "09:00:00", 1, {}, "Asia/Tokyo"},
      {"61 * * * *",
       "",
       "",
       0,
       {"error: cron: сохранённое RESET_TRAFFIC_CRON=\"61 * * * *\" невалидно (end of range "
        "(61) above maximum (59): 61); плановый сброс трафика выключен до исправления "
        "настройки"}},
      {"0 0 * * * *",
       "",
       "",
       0,
       {"error: cron: сохранённое RESET_TRAFFIC_CRON=\"0 0 * * * *\" невалидно (expected "
        "exactly 5 fields, found 6: 0 0 * * * *); плановый сброс трафика выключен до "
        "исправления настройки"}},
      {"", "", "", 0},
      {"  ", "", "", 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE("stored \"" + c.stored + "\"");
    StoreResetCron(c.stored);
    // Taken before InitCron, so the next run must lie strictly after it.
    const auto now = std::chrono::system_clock::now();
    ASSERT_TRUE(InitCron().has_value());
    EXPECT_EQ(JobNames().size(), c.format.empty() ? 3u : 4u);
    std::optional<Scheduler::EntryInfo> reset = ResetJob();
    if (c.format.empty()) {
      EXPECT_FALSE(reset.has_value());
    } else if (reset.has_value() && reset->next.has_value()) {
      auto local = date::make_zoned(c.zone, std::chrono::floor<std::chrono::seconds>(*reset->next));
      EXPECT_EQ(date::format(c.format, local), c.want);
      EXPECT_GT(*reset->next, now);
      EXPECT_LE(*reset->next, now + 24h * c.days + 1h);
    } else {
      ADD_FAILURE() << "no reset job or no next run";
    }
    StopCron();
    // An invalid stored spec gives exactly one error and still starts the three other jobs. A
    // blank spec turns the reset off and logs nothing.
    EXPECT_EQ(TakeLog(), c.log);
  }
}

// A missing row differs from a blank one: it aborts start-up instead of only turning the reset
// off.
TEST_F(CronTest, MissingScheduleRowStopsStartUp) {
  Exec("DELETE FROM config WHERE key = 'RESET_TRAFFIC_CRON'");
  Status started = InitCron();
  ASSERT_FALSE(started.has_value());
  EXPECT_TRUE(started.error().Is(kConfigNotExist));
  // The failed start leaves no entries and never ran the cleanup.
  EXPECT_TRUE(CronEntries().empty());
  EXPECT_EQ(cleanup_runs_->load(), 0);
  // Nothing was left running, so a later start can succeed.
  Exec("INSERT INTO config (key, value) VALUES ('RESET_TRAFFIC_CRON', '')");
  ASSERT_TRUE(InitCron().has_value());
}

TEST_F(CronTest, RescheduleReplacesTheResetJob) {
  ScopedTimeZone berlin("Europe/Berlin");
  ASSERT_TRUE(InitCron().has_value());
  ASSERT_TRUE(ResetJob().has_value());  // the seeded "0 0 * * *"

  // A blank spec removes the reset job instead of failing.
  ASSERT_TRUE(RescheduleResetTraffic("   ").has_value());
  EXPECT_FALSE(ResetJob().has_value());

  ASSERT_TRUE(RescheduleResetTraffic("@weekly").has_value());
  std::optional<Scheduler::EntryInfo> weekly = ResetJob();
  ASSERT_TRUE(weekly.has_value());

  // A refused schedule changes nothing.
  const std::pair<std::string, std::string> kRefused[] = {
      {"61 * * * *",
       "RESET_TRAFFIC_CRON: невалидное cron-выражение \"61 * * * *\": end of range (61) above "
       "maximum (59): 61"},
      {"0 0 * * * *",
       "RESET_TRAFFIC_CRON: невалидное cron-выражение \"0 0 * * * *\": expected exactly 5 "
       "fields, found 6: 0 0 * * * *"},
  };
  for (const auto& [schedule, want] : kRefused) {
    SCOPED_TRACE(schedule);
    // Refused specs keep the existing weekly job under the same entry id.
    Status refused = RescheduleResetTraffic(schedule);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message(), want);
    ASSERT_TRUE(ResetJob().has_value());
    EXPECT_EQ(ResetJob()->id, weekly->id);
  }

  // Surrounding spaces are trimmed, and the result is a new entry that replaces the weekly one
  // instead of being added next to it.
  ASSERT_TRUE(RescheduleResetTraffic(" 5 4 * * * ").has_value());
  EXPECT_EQ(JobNames().size(), 4u);  // the weekly job is gone
  std::optional<Scheduler::EntryInfo> daily = ResetJob();
  ASSERT_TRUE(daily.has_value() && daily->next.has_value());
  EXPECT_NE(daily->id, weekly->id);
  auto local =
      date::make_zoned("Europe/Berlin", std::chrono::floor<std::chrono::seconds>(*daily->next));
  // "5 4" is minute 5 of hour 4, which prints as 04:05:00.
  EXPECT_EQ(date::format("%T", local), "04:05:00");
}

// Validation needs no running scheduler. A blank spec is valid, and the message quotes the input
// with its spaces.
TEST(CronValidate, ResetSchedule) {
  struct Case {
    std::string schedule;
    std::string want;  // empty: valid
  };
  const Case kCases[] = {
      {"", ""},
      {" \t ", ""},
      {"0 0 * * *", ""},
      {" @monthly ", ""},
      {"CRON_TZ=Europe/Berlin 0 3 * * sun", ""},
      {"@every 12h", ""},
      {"0 0 * * * *",
       "RESET_TRAFFIC_CRON: невалидное cron-выражение \"0 0 * * * *\": expected exactly 5 "
       "fields, found 6: 0 0 * * * *"},
      {" 61 * * * * ",
       "RESET_TRAFFIC_CRON: невалидное cron-выражение \" 61 * * * * \": end of range (61) "
       "above maximum (59): 61"},
      {"TZ=Mars/Olympus @daily",
       "RESET_TRAFFIC_CRON: невалидное cron-выражение \"TZ=Mars/Olympus @daily\": unknown time "
       "zone Mars/Olympus"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.schedule);
    Status valid = ValidateResetTrafficCron(c.schedule);
    EXPECT_EQ(valid.has_value() ? std::string() : valid.error().message(), c.want);
  }
}

TEST_F(CronTest, StopWaitsForTheStartUpCleanup) {
  auto gate = std::make_shared<Gate>();
  auto finished = std::make_shared<std::atomic<bool>>(false);
  // The gate and flag are shared with the job, so they stay alive however long the job blocks.
  SetJobs({.cleanup_retention = [gate, finished] {
    gate->Pass();
    *finished = true;
  }});
  ASSERT_TRUE(InitCron().has_value());
  // Opens the gate only after StopCron has begun waiting, so the stop must block until the cleanup
  // ends.
  std::thread opener([gate] {
    std::this_thread::sleep_for(100ms);
    gate->Open();
  });
  StopCron();
  EXPECT_TRUE(finished->load());
  opener.join();
  EXPECT_EQ(TakeLog(), std::vector<std::string>{});
}

TEST_F(CronTest, StopGivesUpAfterItsTimeOut) {
  auto gate = std::make_shared<Gate>();
  auto finished = std::make_shared<std::atomic<bool>>(false);
  SetJobs({.cleanup_retention =
               [gate, finished] {
                 gate->Pass();
                 *finished = true;
               },
           .stop_timeout = 200ms});
  ASSERT_TRUE(InitCron().has_value());
  // Returns after the 200ms timeout even though the cleanup is still blocked at the gate.
  StopCron();
  EXPECT_FALSE(finished->load());
  EXPECT_EQ(TakeLog(), std::vector<std::string>{"warning: cron: запущенные джобы не завершились "
                                                "за 200ms, продолжаем остановку"});
  // The scheduler is gone even though the task goes on.
  EXPECT_TRUE(CronEntries().empty());
  // A new start is allowed while the abandoned cleanup still runs, and it starts its own cleanup
  // at the same gate. Opening the gate releases both, so TearDown's stop does not time out.
  ASSERT_TRUE(InitCron().has_value());
  gate->Open();
}

class CronResetTrafficTest : public CronTest {
 protected:
  // Peers 1..250 with traffic, all created in the same second so that the
  // listing (newest first, then by descending id) is 250, 249, ..., 1.
  void SetUp() override {
    CronTest::SetUp();
    // Every peer starts with nonzero download (1000+i) and upload (2000+i) and a quota of 5000, so
    // a reset is visible per row.
    Exec(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 250) "
        "INSERT INTO peer (id, name, auth_id, secret_digest, quota_bytes, download_bytes, "
        "upload_bytes, create_time) "
        "SELECT i, 'peer' || i, 'auth' || i, 'digest' || i, 5000, 1000 + i, 2000 + i, "
        "'2025-01-15 10:00:00' FROM n");
  }

  // The ids whose counters are not both 0, as "first-last" runs.
  std::string IdsWithTraffic() {
    std::vector<std::string> ids =
        Column("SELECT id FROM peer WHERE download_bytes != 0 OR upload_bytes != 0 ORDER BY id");
    // The "first-last (count)" form only describes a contiguous range, which is what the batch
    // tests expect, such as "51-150 (100)".
    if (ids.empty()) return "none";
    return ids.front() + "-" + ids.back() + " (" + std::to_string(ids.size()) + ")";
  }
};

// The listing 250..1 falls into the batches 250-151, 150-51 and 50-1. The trigger on id 100 fails
// only the middle batch as a whole, and the other two still reset.
TEST_F(CronResetTrafficTest, ResetsInBatchesAndGoesOnAfterAFailingOne) {
  // One row of the middle batch (ids 150 down to 51) refuses the update.
  Exec(
      "CREATE TRIGGER refuse_reset BEFORE UPDATE OF download_bytes ON peer "
      "WHEN NEW.id = 100 BEGIN SELECT RAISE(ABORT, 'refused'); END");
  CronResetTraffic();
  EXPECT_EQ(IdsWithTraffic(), "51-150 (100)");
  // The reset clears only the traffic counters, and every quota stays at 5000.
  EXPECT_EQ(Value("SELECT COUNT(*) FROM peer WHERE quota_bytes = 5000"), "250");
  std::vector<std::string> log = TakeLog();
  EXPECT_EQ(
      std::count(log.begin(), log.end(), "error: cron: сброс трафика части пиров не выполнен"), 1);

  Exec("DROP TRIGGER refuse_reset");
  // With the trigger gone, a second run resets the batch left over and logs nothing.
  CronResetTraffic();
  EXPECT_EQ(IdsWithTraffic(), "none");
  EXPECT_EQ(Value("SELECT COUNT(*) FROM peer WHERE quota_bytes = 5000"), "250");
  EXPECT_EQ(TakeLog(), std::vector<std::string>{});
}

TEST_F(CronResetTrafficTest, UnreadablePeersAreLogged) {
  // Without the table the peer listing fails, so exactly one read error is expected and no batch
  // error.
  Exec("DROP TABLE peer");
  CronResetTraffic();
  std::vector<std::string> log = TakeLog();
  EXPECT_EQ(std::count(log.begin(), log.end(),
                       "error: cron: не удалось прочитать пиров для сброса трафика"),
            1);
  EXPECT_EQ(
      std::count(log.begin(), log.end(), "error: cron: сброс трафика части пиров не выполнен"), 0);
}

}  // namespace
}  // namespace kelto
