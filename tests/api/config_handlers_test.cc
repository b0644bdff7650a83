// The settings endpoints through the route table on loopback.
#include "api/config_handlers.h"

#include <chrono>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "api/api_fixture.h"
#include "service/accounting/cron.h"
#include "service/accounting/scheduler.h"
#include "store/config_store.h"

namespace kelto {
namespace {

using json = nlohmann::json;

// Helpers for reading a stored setting directly and for sending a batch of setting items.
class ConfigApiTest : public testing::ApiServerTest {
 protected:
  std::string Stored(std::string_view key) {
    // A missing row fails the test and reads as "", and so does a row whose value is null.
    Result<Config> row = GetConfig(key);
    EXPECT_TRUE(row.has_value());
    return row.has_value() ? row->Value.value_or("") : std::string();
  }

  // items is a comma-separated list of JSON objects placed inside the configUpdateDtos array. An
  // empty string sends an empty batch.
  json Update(const std::string& items) {
    return Call("POST", "/api/config/updateConfigs",
                fmt::format(R"({{"configUpdateDtos":[{}]}})", items));
  }
};

TEST_F(ConfigApiTest, ReadsOnlyTheAllowedKeys) {
  json read = Call("POST", "/api/config/listConfig", R"({"keys":["RESET_TRAFFIC_CRON"]})");
  EXPECT_EQ(read["code"], 20000);
  // The default schedule comes back with an empty remark, inside a list of key, value and remark
  // objects.
  EXPECT_EQ(read["data"], json::parse(R"([{"key":"RESET_TRAFFIC_CRON","value":"0 0 * * *","remark":""}])"));

  json none = Call("POST", "/api/config/listConfig", R"({"keys":[]})");
  EXPECT_EQ(none["code"], 20000);
  // An empty key list succeeds, but data is null rather than an empty array.
  EXPECT_TRUE(none["data"].is_null());

  // One key that is not allowed fails the whole read, and data stays null: the allowed key asked
  // for with it is not returned either.
  json secret = Call("POST", "/api/config/listConfig", R"({"keys":["RESET_TRAFFIC_CRON","JWT_SECRET"]})");
  EXPECT_EQ(secret["code"], 50000);
  EXPECT_EQ(secret["message"],
            "config key \"JWT_SECRET\" is not available for read via API (allowed: AUDIT_RETENTION_DAYS, RESET_TRAFFIC_CRON, SUBSCRIPTION_UPDATE_HOURS)");
  EXPECT_TRUE(secret["data"].is_null());

  json missing = Call("POST", "/api/config/listConfig", R"({})");
  // A body with no keys field at all is a validation error (50001), not a refusal (50000).
  EXPECT_EQ(missing["code"], 50001);
}

// Every refusal saves nothing, even when an earlier item was fine.
TEST_F(ConfigApiTest, RefusedChangesSaveNothing) {
  struct Case {
    const char* name;
    std::string items;
    int code;
    std::string message;  // empty: only the code is checked
  };
  // valid is put before other items so that each refusal proves an earlier good item was not
  // saved.
  const std::string valid = R"({"key":"RESET_TRAFFIC_CRON","value":"@weekly"})";
  // The orchestrator-managed key gets its own message, not the generic "not available for write"
  // one. Cron text with six fields is refused, so are February 30 and a missing value, and a
  // 129-character key is a validation error.
  const std::vector<Case> cases = {
      {"orchestrator's secret comes first", R"({"key":"HYSTERIA2_TRAFFIC_STATS_SECRET","value":"x"})",
       50000,
       "HYSTERIA2_TRAFFIC_STATS_SECRET managed by orchestrator: use kelto-orchestrator reconfigure"},
      {"valid then unknown", valid + R"(,{"key":"JWT_SECRET","value":"x"})", 50000,
       "config key \"JWT_SECRET\" is not available for write via API (allowed: AUDIT_RETENTION_DAYS, RESET_TRAFFIC_CRON, SUBSCRIPTION_UPDATE_HOURS)"},
      {"twice", valid + "," + valid, 50000,
       "config key \"RESET_TRAFFIC_CRON\" appears more than once in the batch"},
      {"six fields", R"({"key":"RESET_TRAFFIC_CRON","value":"0 0 0 * * *"})", 50000, ""},
      {"a day that never comes", R"({"key":"RESET_TRAFFIC_CRON","value":"0 0 30 2 *"})", 50000,
       "RESET_TRAFFIC_CRON: невалидное cron-выражение \"0 0 30 2 *\": the schedule never comes to pass"},
      {"no value", R"({"key":"RESET_TRAFFIC_CRON"})", 50001, ""},
      {"key too long", fmt::format(R"({{"key":"{}","value":""}})", std::string(129, 'K')), 50001, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    json answer = Update(c.items);
    EXPECT_EQ(answer["code"], c.code) << answer.dump();
    if (!c.message.empty()) {
      EXPECT_EQ(answer["message"], c.message);
    }
    // After every refused batch, the schedule must still be the default.
    EXPECT_EQ(Stored(kConfigResetTrafficCron), "0 0 * * *");
  }
  // Minute 61 is out of range. Only the message prefix is checked, because the wording after it
  // depends on the cron parser.
  json invalid = Update(R"({"key":"RESET_TRAFFIC_CRON","value":"61 0 * * *"})");
  EXPECT_THAT(invalid["message"].get<std::string>(),
              ::testing::StartsWith("RESET_TRAFFIC_CRON: невалидное cron-выражение \"61 0 * * *\": "));

  // An empty batch succeeds and changes nothing.
  json empty = Update("");
  EXPECT_EQ(empty["code"], 20000);
  EXPECT_EQ(Stored(kConfigResetTrafficCron), "0 0 * * *");
}

// A saved schedule takes effect at once: the reset job follows it without a
// restart, and an empty value turns scheduled resets off.
TEST_F(ConfigApiTest, SavingTheScheduleReschedulesTheRunningResetJob) {
  // Jobs that do nothing let InitCron build its real schedule without running any accounting work.
  TEST_SetCronJobs(CronJobs{.handle_account = [] {},
                            .collect_metrics = [] {},
                            .cleanup_retention = [] {},
                            .reset_traffic = [] {},
                            .stop_timeout = std::chrono::seconds(10)});
  ASSERT_TRUE(InitCron().has_value());
  // The reset job is looked up by its entry name in the running scheduler. An empty optional means
  // no such entry is scheduled.
  auto reset_job = [] {
    for (const Scheduler::EntryInfo& entry : CronEntries()) {
      if (entry.name == "CronResetTraffic") return std::optional<Scheduler::EntryInfo>(entry);
    }
    return std::optional<Scheduler::EntryInfo>();
  };
  ASSERT_TRUE(reset_job().has_value());  // the default, daily at midnight

  EXPECT_EQ(Update(R"({"key":"RESET_TRAFFIC_CRON","value":"@weekly"})")["code"], 20000);
  EXPECT_EQ(Stored(kConfigResetTrafficCron), "@weekly");
  std::optional<Scheduler::EntryInfo> weekly = reset_job();
  ASSERT_TRUE(weekly.has_value() && weekly->next.has_value());
  // The next run is a Sunday at 00:00 local time.
  std::time_t next = std::chrono::system_clock::to_time_t(*weekly->next);
  std::tm local{};
  localtime_r(&next, &local);
  EXPECT_EQ(local.tm_wday, 0);
  EXPECT_EQ(local.tm_hour * 60 + local.tm_min, 0);

  // An empty value removes the reset job from the scheduler, and a valid value saved afterwards
  // adds it back.
  EXPECT_EQ(Update(R"({"key":"RESET_TRAFFIC_CRON","value":""})")["code"], 20000);
  EXPECT_FALSE(reset_job().has_value());
  EXPECT_EQ(Update(R"({"key":"RESET_TRAFFIC_CRON","value":"30 4 * * *"})")["code"], 20000);
  EXPECT_TRUE(reset_job().has_value());

  // The scheduler is stopped and the job override cleared, so later tests run with the normal jobs
  // and no live scheduler.
  StopCron();
  TEST_SetCronJobs(std::nullopt);
}

}  // namespace
}  // namespace kelto
