/*
 * Checks how cron specs are parsed and how the next run is found. Each case parses a spec and asks
 * for the first run after a start instant, written as wall time with a numeric offset. The answer
 * is printed as wall time with its offset in a named zone, so daylight-saving gaps and repeated
 * hours show in the expected text. A parse failure gives an error whose message is compared word
 * for word. Unprefixed schedules use the local zone set by ScopedTimeZone, or a zone passed to
 * Next, and a TZ= or CRON_TZ= prefix wins over both.
 */
#include "service/accounting/cron_schedule.h"

#include <date/date.h>
#include <date/tz.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

#include <optional>
#include <string>

#include "support/time_zone.h"

namespace kelto {
namespace {

using TimePoint = CronSchedule::TimePoint;

using testing::ScopedTimeZone;

// "2025-01-15 10:20:30 +0100" → the instant.
TimePoint At(const std::string& text) {
  // %d also reads a signed offset, so "+0100" gives 100 and "-0500" gives -500.
  int year, month, day, hour, minute, second, offset;
  if (sscanf(text.c_str(), "%d-%d-%d %d:%d:%d %d", &year, &month, &day, &hour, &minute, &second,
             &offset) != 7) {
    // The case is marked failed and the epoch is returned, so the bad row shows up as a mismatch
    // and the run goes on.
    ADD_FAILURE() << "bad time " << text;
    return {};
  }
  // Splits the hhmm offset into minutes: 100 gives 1*60+0 = 60, and -530 gives -5*60 + -30 = -330,
  // because integer division and % both truncate toward zero and keep the sign.
  const std::chrono::minutes offset_minutes(offset / 100 * 60 + offset % 100);
  // Adds the wall-clock fields to the civil date, then subtracts the offset to get UTC: "10:20:30
  // +0100" becomes 09:20:30 UTC.
  return date::sys_days(date::year(year) / month / day) + std::chrono::hours(hour) +
         std::chrono::minutes(minute) + std::chrono::seconds(second) - offset_minutes;
}

// The instant as wall time and offset in `zone`, "2025-01-15 10:20:00 +0100".
std::string InZone(TimePoint at, const std::string& zone) {
  // Flooring to seconds keeps %T from printing a fractional part that finer clock precision would
  // add.
  auto zoned = date::make_zoned(zone, std::chrono::floor<std::chrono::seconds>(at));
  // The %z offset tells apart the two instants of a repeated hour, such as 02:30 +0200 and 02:30
  // +0100 on the October change.
  return date::format("%F %T %z", zoned);
}

// What a case expects: the next run as wall time with its offset in the
// zone it is written for, "never", or "error: <text>".
std::string NextRun(const std::string& spec, const std::string& start,
                    const std::string& result_zone) {
  // Parse errors come back as text, so fault rows and run rows can share one table.
  Result<CronSchedule> schedule = ParseCronSchedule(spec);
  if (!schedule.has_value()) return "error: " + schedule.error().message();
  // An empty optional from Next means no date ever matches, as with 30 February, and is shown as
  // "never".
  std::optional<TimePoint> next = schedule->Next(At(start));
  return next.has_value() ? InZone(*next, result_zone) : "never";
}

// Every row depends on the Berlin local zone set below, because unprefixed specs are read in local
// time.
TEST(CronSchedule, NextRunsAndErrors) {
  // Local time is Berlin: winter +0100, summer +0200; in 2025 the clocks go
  // forward on 30 March at 02:00 and back on 26 October at 03:00.
  ScopedTimeZone berlin("Europe/Berlin");
  // A Wednesday with 30 seconds past the minute, so minute specs must round up (10:21:00) and
  // intervals show second truncation.
  const std::string kWednesday = "2025-01-15 10:20:30 +0100";
  const std::string kBerlin = "Europe/Berlin";
  // Only rows with a zone prefix set `zone`, so their expected wall time is written in the zone
  // that schedules them.
  struct Case {
    std::string spec;
    std::string start;
    std::string want;
    std::string zone = "Europe/Berlin";  // of `want`
  };
  const Case kCases[] = {
      // Fields, lists, ranges, steps and names in local time.
      {"* * * * *", kWednesday, "2025-01-15 10:21:00 +0100"},
      {"*/15 * * * *", kWednesday, "2025-01-15 10:30:00 +0100"},
      {"10/20 * * * *", kWednesday, "2025-01-15 10:30:00 +0100"},
      {"0 * * * *", kWednesday, "2025-01-15 11:00:00 +0100"},
      {"5,35 9-17 * * *", kWednesday, "2025-01-15 10:35:00 +0100"},
      {"0 0 * * *", kWednesday, "2025-01-16 00:00:00 +0100"},
      {"\t0   0 * * *  ", kWednesday, "2025-01-16 00:00:00 +0100"},
      {"20 10 * * *", kWednesday, "2025-01-16 10:20:00 +0100"},
      {"30 2 * * mon-fri", kWednesday, "2025-01-16 02:30:00 +0100"},
      {"0 9 * * SAT,sun", kWednesday, "2025-01-18 09:00:00 +0100"},
      {"0 12 1 Mar *", kWednesday, "2025-03-01 12:00:00 +0100"},
      {"0 0 1-10/3 * *", kWednesday, "2025-02-01 00:00:00 +0100"},
      {"0 0 29 feb *", kWednesday, "2028-02-29 00:00:00 +0100"},
      {"0 0 30 2 *", kWednesday, "never"},
      // Day of month and day of week both restricted: either one.
      {"0 0 13 * fri", kWednesday, "2025-01-17 00:00:00 +0100"},
      {"0 0 15 * fri", "2025-01-15 00:00:30 +0100", "2025-01-17 00:00:00 +0100"},
      // A starred day of month does not widen the day of week.
      {"0 0 */10 * *", kWednesday, "2025-01-21 00:00:00 +0100"},
      {"0 0 */10 * mon", kWednesday, "2025-03-31 00:00:00 +0200"},
      // Descriptors.
      {"@hourly", kWednesday, "2025-01-15 11:00:00 +0100"},
      {"@daily", kWednesday, "2025-01-16 00:00:00 +0100"},
      {"@midnight", kWednesday, "2025-01-16 00:00:00 +0100"},
      {"@weekly", kWednesday, "2025-01-19 00:00:00 +0100"},
      {"@monthly", kWednesday, "2025-02-01 00:00:00 +0100"},
      {"@yearly", kWednesday, "2026-01-01 00:00:00 +0100"},
      {"@annually", kWednesday, "2026-01-01 00:00:00 +0100"},
      // Intervals count from the start, truncated to whole seconds.
      {"@every 30s", kWednesday, "2025-01-15 10:21:00 +0100"},
      {"@every 1h30m", kWednesday, "2025-01-15 11:50:30 +0100"},
      {"@every 1.5m", kWednesday, "2025-01-15 10:22:00 +0100"},
      {"@every 2.9s", kWednesday, "2025-01-15 10:20:32 +0100"},
      {"@every 500ms", kWednesday, "2025-01-15 10:20:31 +0100"},
      {"CRON_TZ=UTC @every 2m", kWednesday, "2025-01-15 10:22:30 +0100"},
      // A zone prefix replaces local time.
      {"TZ=UTC 0 12 * * *", kWednesday, "2025-01-15 12:00:00 +0000", "UTC"},
      {"CRON_TZ=America/New_York 0 9 * * *", kWednesday, "2025-01-15 09:00:00 -0500",
       "America/New_York"},
      {"TZ=Asia/Tokyo @daily", kWednesday, "2025-01-16 00:00:00 +0900", "Asia/Tokyo"},
      // Moving to summer time: 02:30 does not exist and runs when the gap ends.
      {"30 2 * * *", "2025-03-29 12:00:00 +0100", "2025-03-30 03:00:00 +0200"},
      {"30 2 * * *", "2025-03-30 03:00:00 +0200", "2025-03-31 02:30:00 +0200"},
      {"*/20 2 * * *", "2025-03-30 01:59:00 +0100", "2025-03-30 03:00:00 +0200"},
      {"0 3 * * *", "2025-03-29 12:00:00 +0100", "2025-03-30 03:00:00 +0200"},
      // Moving back: 02:30 happens twice and runs once, the first time.
      {"30 2 * * *", "2025-10-25 12:00:00 +0200", "2025-10-26 02:30:00 +0200"},
      {"30 2 * * *", "2025-10-26 02:30:00 +0200", "2025-10-27 02:30:00 +0100"},
      {"*/30 * * * *", "2025-10-26 02:40:00 +0200", "2025-10-26 03:00:00 +0100"},
      {"*/30 * * * *", "2025-10-26 02:10:00 +0100", "2025-10-26 03:00:00 +0100"},
      // Intervals ignore the clock change.
      {"@every 1h", "2025-10-26 02:30:00 +0200", "2025-10-26 02:30:00 +0100"},
      // Faults.
      {"", kWednesday, "error: empty spec string"},
      {"   ", kWednesday, "error: empty spec string"},
      {"0 0 * * * *", kWednesday, "error: expected exactly 5 fields, found 6: 0 0 * * * *"},
      {"0 0 * *", kWednesday, "error: expected exactly 5 fields, found 4: 0 0 * *"},
      {"TZ=UTC", kWednesday, "error: expected exactly 5 fields, found 0: TZ=UTC"},
      {"61 * * * *", kWednesday, "error: end of range (61) above maximum (59): 61"},
      {"0-61 * * * *", kWednesday, "error: end of range (61) above maximum (59): 0-61"},
      {"0 24 * * *", kWednesday, "error: end of range (24) above maximum (23): 24"},
      {"0 0 0 * *", kWednesday, "error: beginning of range (0) below minimum (1): 0"},
      {"0 0 32 * *", kWednesday, "error: end of range (32) above maximum (31): 32"},
      {"0 0 * 13 *", kWednesday, "error: end of range (13) above maximum (12): 13"},
      {"0 0 * 0 *", kWednesday, "error: beginning of range (0) below minimum (1): 0"},
      {"0 0 * * 7", kWednesday, "error: end of range (7) above maximum (6): 7"},
      {"5-1 * * * *", kWednesday, "error: beginning of range (5) beyond end of range (1): 5-1"},
      {"0 0 * dec-jan *", kWednesday,
       "error: beginning of range (12) beyond end of range (1): dec-jan"},
      {"*/0 * * * *", kWednesday, "error: step of range should be a positive number: */0"},
      {"*/-2 * * * *", kWednesday, "error: step of range should be a positive number: */-2"},
      {"1-2-3 * * * *", kWednesday, "error: too many hyphens: 1-2-3"},
      {"*/2/3 * * * *", kWednesday, "error: too many slashes: */2/3"},
      {"-5 * * * *", kWednesday, "error: failed to parse int from : invalid syntax"},
      {"x * * * *", kWednesday, "error: failed to parse int from x: invalid syntax"},
      {"99999999999 * * * *", kWednesday,
       "error: failed to parse int from 99999999999: value out of range"},
      {"0 0 * foo *", kWednesday, "error: failed to parse int from foo: invalid syntax"},
      {"0 0 * * monday", kWednesday, "error: failed to parse int from monday: invalid syntax"},
      {"0 0 jan * *", kWednesday, "error: failed to parse int from jan: invalid syntax"},
      {"1,,2 * * * *", kWednesday, "error: empty item in minute field: 1,,2"},
      {"TZ=Foo/Bar 0 0 * * *", kWednesday, "error: unknown time zone Foo/Bar"},
      {"TZ= 0 0 * * *", kWednesday, "error: unknown time zone "},
      {"CRON_TZ=../../etc/passwd 0 0 * * *", kWednesday,
       "error: unknown time zone ../../etc/passwd"},
      {"@often", kWednesday, "error: unrecognized descriptor: @often"},
      {"@daily 5", kWednesday, "error: unrecognized descriptor: @daily 5"},
      {"@DAILY", kWednesday, "error: unrecognized descriptor: @DAILY"},
      {"@every", kWednesday, "error: failed to parse duration : invalid duration \"\""},
      {"@every 0s", kWednesday, "error: failed to parse duration 0s: duration must be positive"},
      {"@every -5m", kWednesday, "error: failed to parse duration -5m: duration must be positive"},
      {"@every 10", kWednesday,
       "error: failed to parse duration 10: missing unit in duration \"10\""},
      {"@every 5x", kWednesday,
       "error: failed to parse duration 5x: unknown unit \"x\" in duration \"5x\""},
      {"@every 1h 30m", kWednesday,
       "error: failed to parse duration 1h 30m: unknown unit \"h \" in duration \"1h 30m\""},
      {"@every 9999999999h", kWednesday,
       "error: failed to parse duration 9999999999h: invalid duration \"9999999999h\""},
  };
  // Several specs repeat with different starts, so the trace names both.
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.spec + " from " + c.start);
    EXPECT_EQ(NextRun(c.spec, c.start, c.zone), c.want);
  }
}

// A schedule without prefix follows the zone given to Next, so a scheduler
// can fix its zone once; a prefix wins over it.
TEST(CronSchedule, ZoneGivenToNext) {
  // Berlin stays the local zone, so Next without a zone argument can be compared with Next given
  // Tokyo.
  ScopedTimeZone berlin("Europe/Berlin");
  // locate_zone throws for an unknown name, so a missing tz database fails here rather than later.
  const date::time_zone* tokyo = date::locate_zone("Asia/Tokyo");
  const TimePoint start = At("2025-01-15 10:20:30 +0100");

  Result<CronSchedule> daily = ParseCronSchedule("0 0 * * *");
  ASSERT_TRUE(daily.has_value());
  // The start is 09:20:30 UTC on 15 January. Tokyo midnight on the 16th is 15:00 UTC on the 15th,
  // earlier than Berlin midnight, so the given zone really is used.
  EXPECT_EQ(InZone(*daily->Next(start, tokyo), "Asia/Tokyo"), "2025-01-16 00:00:00 +0900");
  // Without a zone argument the same schedule falls back to local Berlin midnight.
  EXPECT_EQ(InZone(*daily->Next(start), "Europe/Berlin"), "2025-01-16 00:00:00 +0100");

  Result<CronSchedule> utc = ParseCronSchedule("TZ=UTC 0 0 * * *");
  ASSERT_TRUE(utc.has_value());
  // Even with Tokyo passed in, the TZ=UTC prefix decides the run: UTC midnight.
  EXPECT_EQ(InZone(*utc->Next(start, tokyo), "UTC"), "2025-01-16 00:00:00 +0000");
}

// A leading colon and a full zoneinfo path both reduce to the bare zone name, and an empty value
// gives UTC.
TEST(CronSchedule, LocalTimeZoneFollowsTz) {
  struct Case {
    const char* tz;
    std::string want;
  };
  const Case kCases[] = {
      {"Europe/Berlin", "Europe/Berlin"},
      {":America/New_York", "America/New_York"},
      {"/usr/share/zoneinfo/Asia/Tokyo", "Asia/Tokyo"},
      {"", "UTC"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.tz);
    ScopedTimeZone zone(c.tz);
    // Checked first because name() is called on the pointer next.
    ASSERT_NE(LocalTimeZone(), nullptr);
    EXPECT_EQ(LocalTimeZone()->name(), c.want);
  }
}

}  // namespace
}  // namespace kelto
