// File: service/accounting/cron_schedule.h
//
// Schedules of the background jobs: five-field cron expressions, the
// descriptors and fixed intervals, each with an optional time-zone prefix.
//
//   CronSchedule daily = TRY(ParseCronSchedule("TZ=Europe/Berlin 30 2 * * mon-fri"));
//   std::optional<CronSchedule::TimePoint> next = daily.Next(now);
//
// Syntax:
//   [TZ=<zone> | CRON_TZ=<zone>] <minute> <hour> <day of month> <month> <day of week>
//   [TZ=<zone> | CRON_TZ=<zone>] @yearly | @annually | @monthly | @weekly |
//                                @daily | @midnight | @hourly | @every <duration>
//
// Fields: minute 0-59, hour 0-23, day of month 1-31, month 1-12 or jan-dec,
// day of week 0-6 or sun-sat (0 is Sunday; 7 is refused). Names are matched
// without regard to case. Each field is a comma-separated list of `*`, `n`,
// `a-b`, each optionally followed by `/step`; `a/step` means a to the field's
// maximum. When both the day of month and the day of week are restricted
// (neither starts with `*`), a day matching either runs; otherwise both must
// match. There is no seconds field: six fields are refused.
//
// `@every <duration>`: a positive duration of decimal numbers with units
// ns, us, µs, ms, s, m, h ("30s", "1h30m", "1.5h"). It is truncated to whole
// seconds, and anything shorter than one second runs every second.
//
// Time zone: the prefix's IANA zone, otherwise the local zone the caller
// passes to Next (LocalTimeZone() by default). Zones come from the system's
// time-zone database (/usr/share/zoneinfo).
//
// Clock changes, for expressions (intervals are plain elapsed time):
//   - a wall-clock time that does not exist on a day (skipped by a move to
//     summer time) runs at the first instant after the gap;
//   - a wall-clock time that happens twice (the hour repeated by a move back)
//     runs once, at its first occurrence; the repeated hour runs nothing.
//
// A CronSchedule is an immutable value: safe to copy and to use from many
// threads.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "util/error.h"

namespace date {
class time_zone;
}  // namespace date

namespace kelto {

// The process's local time zone: the zone named by the TZ environment
// variable when it names one of the database, otherwise the system's
// (/etc/localtime), otherwise UTC. Read at each call.
const date::time_zone* LocalTimeZone();

class CronSchedule {
 public:
  using TimePoint = std::chrono::system_clock::time_point;

  // The first run strictly after `after`: for an expression, a whole minute
  // in the schedule's zone (`local` when the text had no prefix; null means
  // LocalTimeZone()); for an interval, `after` plus the interval. nullopt
  // when an expression matches no day within ten years ("0 0 30 2 *").
  std::optional<TimePoint> Next(TimePoint after, const date::time_zone* local = nullptr) const;

  // The interval of an `@every` schedule; nullopt for an expression.
  std::optional<std::chrono::seconds> interval() const;
  // The zone of the prefix; null without one.
  const date::time_zone* zone() const { return zone_; }

 private:
  friend Result<CronSchedule> ParseCronSchedule(std::string_view text);

  // One bit per allowed value of each field.
  uint64_t minutes_ = 0;        // bits 0-59
  uint32_t hours_ = 0;          // bits 0-23
  uint32_t days_of_month_ = 0;  // bits 1-31
  uint16_t months_ = 0;         // bits 1-12
  uint8_t days_of_week_ = 0;    // bits 0-6, Sunday is 0
  // True when the day field did not start with `*`; see the header comment.
  bool is_day_of_month_restricted_ = false;
  bool is_day_of_week_restricted_ = false;
  // Set for `@every`; the fields above are then unused.
  std::optional<std::chrono::seconds> interval_;
  const date::time_zone* zone_ = nullptr;  // owned by the time-zone database
};

// Parses a schedule. Errors (texts for people, not for comparison), e.g.
// "empty spec string", "expected exactly 5 fields, found 6: <text>",
// "end of range (61) above maximum (59): 61", "unknown time zone Foo/Bar",
// "unrecognized descriptor: @often", "failed to parse duration 5x: unknown
// unit \"x\"".
Result<CronSchedule> ParseCronSchedule(std::string_view text);

}  // namespace kelto
