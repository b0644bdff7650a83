/*
 * Turns cron text into a CronSchedule and finds its next run. ParseCronSchedule strips an optional
 * TZ= or CRON_TZ= prefix, then either parses an @every duration into a whole-second interval or
 * expands a descriptor into five fields, and ParseField turns each field into a bit mask with one
 * bit per allowed value. Next adds the interval for @every. For an expression it walks the zone's
 * wall clock forward, jumping over months, days and hours that no mask allows, and maps the
 * matching wall time back to an instant through the zone's rules.
 */
#include "service/accounting/cron_schedule.h"

#include <date/date.h>
#include <date/tz.h>
#include <fmt/format.h>
#include <stdlib.h>

#include <array>
#include <exception>
#include <span>
#include <vector>

#include "util/strings.h"

namespace kelto {

namespace {

using std::chrono::days;
using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// An expression whose days never come within this many years never runs;
// ten years cover every 29 February, even across 2100.
constexpr int kSearchYears = 10;

// ParseFieldItem refuses any value outside min..max, which keeps every set bit inside the narrower
// type that ParseCronSchedule casts each mask to.
struct FieldRange {
  std::string_view name;
  int min;
  int max;
  // Names for the values min, min+1, ... (empty: numbers only).
  std::span<const std::string_view> names;
};

constexpr std::array<std::string_view, 12> kMonthNames = {"jan", "feb", "mar", "apr", "may", "jun",
                                                          "jul", "aug", "sep", "oct", "nov", "dec"};
constexpr std::array<std::string_view, 7> kWeekdayNames = {"sun", "mon", "tue", "wed",
                                                           "thu", "fri", "sat"};

constexpr FieldRange kMinuteField{"minute", 0, 59, {}};
constexpr FieldRange kHourField{"hour", 0, 23, {}};
constexpr FieldRange kDayOfMonthField{"day of month", 1, 31, {}};
constexpr FieldRange kMonthField{"month", 1, 12, kMonthNames};
constexpr FieldRange kDayOfWeekField{"day of week", 0, 6, kWeekdayNames};

// True only for a non-empty run of ASCII digits, so signs, spaces and empty text are all refused.
bool IsDigits(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// One value of a field: a name of the field or a non-negative number.
Result<int> ParseFieldValue(std::string_view text, const FieldRange& field) {
  // Names are tried before digits, and a name at index i stands for min + i, so "MAR" in the month
  // field gives 1 + 2 = 3.
  for (size_t i = 0; i < field.names.size(); ++i) {
    if (EqualsIgnoreCase(text, field.names[i])) return field.min + static_cast<int>(i);
  }
  if (!IsDigits(text))
    return Fail(fmt::format("failed to parse int from {}: invalid syntax", text));
  // The length check runs before ParseInt64, so the parsed number always fits an int; values of
  // six digits or fewer are range-checked later by ParseFieldItem.
  if (text.size() > 6)
    return Fail(fmt::format("failed to parse int from {}: value out of range", text));
  return static_cast<int>(*ParseInt64(text));
}

// Sets the bits of one comma-separated item: `*`, `n`, `a-b`, each with an
// optional `/step`.
Status ParseFieldItem(std::string_view item, const FieldRange& field, uint64_t& bits) {
  // The step is split off first and the range second, so "1-10/3" yields the range "1-10" and the
  // step "3".
  std::vector<std::string> slash_parts = SplitString(item, '/');
  if (slash_parts.size() > 2) return Fail(fmt::format("too many slashes: {}", item));
  std::vector<std::string> hyphen_parts = SplitString(slash_parts[0], '-');
  if (hyphen_parts.size() > 2) return Fail(fmt::format("too many hyphens: {}", item));

  int start = 0;
  int end = 0;
  // Only a lone "*" before the slash means the whole field; "*-5" goes to ParseFieldValue and
  // fails there as invalid syntax.
  if (slash_parts[0] == "*") {
    start = field.min;
    end = field.max;
  } else {
    start = TRY(ParseFieldValue(hyphen_parts[0], field));
    end = hyphen_parts.size() == 2 ? TRY(ParseFieldValue(hyphen_parts[1], field)) : start;
  }

  int step = 1;
  if (slash_parts.size() == 2) {
    if (!IsDigits(slash_parts[1])) {
      if (slash_parts[1].starts_with('-') && IsDigits(slash_parts[1].substr(1))) {
        return Fail(fmt::format("step of range should be a positive number: {}", item));
      }
      return Fail(fmt::format("failed to parse int from {}: invalid syntax", slash_parts[1]));
    }
    if (slash_parts[1].size() > 6) {
      return Fail(fmt::format("failed to parse int from {}: value out of range", slash_parts[1]));
    }
    step = static_cast<int>(*ParseInt64(slash_parts[1]));
    // A zero step is refused, and without this check the bit loop below would never advance.
    if (step == 0) return Fail(fmt::format("step of range should be a positive number: {}", item));
    // "a/n" runs from a to the end of the field.
    if (slash_parts[0] != "*" && hyphen_parts.size() == 1) end = field.max;
  }

  // These checks run after "a/n" has moved end to the field's maximum, so "5/15" in minutes is
  // checked as 5-59.
  if (start < field.min) {
    return Fail(
        fmt::format("beginning of range ({}) below minimum ({}): {}", start, field.min, item));
  }
  if (end > field.max) {
    return Fail(fmt::format("end of range ({}) above maximum ({}): {}", end, field.max, item));
  }
  if (start > end) {
    return Fail(
        fmt::format("beginning of range ({}) beyond end of range ({}): {}", start, end, item));
  }
  // Sets start, start+step, ... up to end: for minutes, "1-10/3" sets bits 1, 4, 7 and 10, and
  // "5/15" sets bits 5, 20, 35 and 50.
  for (int value = start; value <= end; value += step) bits |= uint64_t{1} << value;
  return Ok();
}

// Every item ORs its bits into one mask, so a duplicate like "5,5" is harmless, while "1,,2" is
// refused for its empty item.
Result<uint64_t> ParseField(std::string_view text, const FieldRange& field) {
  uint64_t bits = 0;
  for (const std::string& item : SplitString(text, ',')) {
    if (item.empty()) return Fail(fmt::format("empty item in {} field: {}", field.name, text));
    TRY(ParseFieldItem(item, field, bits));
  }
  return bits;
}

// A duration of decimal numbers with units, "1h30m", "1.5s", "300ms".
Result<nanoseconds> ParseDuration(std::string_view text) {
  const std::string invalid = fmt::format("invalid duration {}", Quote(text));
  std::string_view rest = text;
  bool is_negative = false;
  if (!rest.empty() && (rest.front() == '-' || rest.front() == '+')) {
    is_negative = rest.front() == '-';
    rest.remove_prefix(1);
  }
  // "0" is the only number allowed without a unit; it and "-0" give zero, which ParseCronSchedule
  // later refuses as not positive.
  if (rest == "0") return nanoseconds(0);
  if (rest.empty()) return Fail(invalid);

  struct Unit {
    std::string_view name;
    long double nanos;
  };
  static constexpr Unit kUnits[] = {
      {"ns", 1.0L}, {"us", 1e3L}, {"\xC2\xB5s", 1e3L}, {"\xCE\xBCs", 1e3L},
      {"ms", 1e6L}, {"s", 1e9L},  {"m", 60e9L},        {"h", 3600e9L},
  };

  long double total = 0;
  while (!rest.empty()) {
    size_t i = 0;
    long double number = 0;
    bool has_digits = false;
    // Each part is an integer, then an optional fraction; either can be empty but not both, so
    // ".5s" is half a second and ".s" is invalid.
    while (i < rest.size() && rest[i] >= '0' && rest[i] <= '9') {
      number = number * 10 + (rest[i] - '0');
      has_digits = true;
      ++i;
    }
    if (i < rest.size() && rest[i] == '.') {
      ++i;
      long double scale = 0.1L;
      while (i < rest.size() && rest[i] >= '0' && rest[i] <= '9') {
        number += (rest[i] - '0') * scale;
        scale /= 10;
        has_digits = true;
        ++i;
      }
    }
    if (!has_digits) return Fail(invalid);
    rest.remove_prefix(i);

    // The unit runs up to the next digit or dot, so in "1h30m" the first unit is "h"; a space
    // becomes part of the unit and makes it unknown.
    size_t unit_length = 0;
    while (unit_length < rest.size() && rest[unit_length] != '.' &&
           (rest[unit_length] < '0' || rest[unit_length] > '9')) {
      ++unit_length;
    }
    std::string_view unit_text = rest.substr(0, unit_length);
    if (unit_text.empty()) return Fail(fmt::format("missing unit in duration {}", Quote(text)));
    const Unit* unit = nullptr;
    for (const Unit& candidate : kUnits) {
      if (candidate.name == unit_text) unit = &candidate;
    }
    if (unit == nullptr) {
      return Fail(fmt::format("unknown unit {} in duration {}", Quote(unit_text), Quote(text)));
    }
    rest.remove_prefix(unit_length);
    // "1h30m" adds 1 * 3600e9 and then 30 * 60e9, for 5.4e12 ns; "1.5s" gives 1.5e9 ns.
    total += number * unit->nanos;
    // The limit sits just under the int64 maximum of about 9.22e18, so the cast below cannot
    // overflow.
    if (total > 9.2e18L) return Fail(invalid);
  }
  auto nanos = nanoseconds(static_cast<int64_t>(total));
  return is_negative ? -nanos : nanos;
}

// Zone names as the database spells them; anything else (a path, say) is
// refused before the database is asked.
bool IsZoneName(std::string_view name) {
  // Dots are refused too, so neither an absolute path nor ".." reaches locate_zone.
  if (name.empty() || name.front() == '/' || name.back() == '/') return false;
  for (char c : name) {
    bool is_allowed = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                      c == '/' || c == '_' || c == '-' || c == '+';
    if (!is_allowed) return false;
  }
  return true;
}

const date::time_zone* FindZone(std::string_view name) {
  if (!IsZoneName(name)) return nullptr;
  try {
    // locate_zone throws for a name it does not know, and that becomes null here.
    return date::locate_zone(name);
  } catch (const std::exception&) {
    return nullptr;
  }
}

// Splits on runs of spaces and tabs, so leading, trailing and doubled blanks add no fields: "
// 0\t0 * * * " has five.
std::vector<std::string_view> SplitFields(std::string_view text) {
  std::vector<std::string_view> fields;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
    size_t start = i;
    while (i < text.size() && text[i] != ' ' && text[i] != '\t') ++i;
    if (i > start) fields.push_back(text.substr(start, i - start));
  }
  return fields;
}

struct Descriptor {
  std::string_view name;
  std::string_view fields;
};
// Each expansion is parsed like user text, so a zone prefix applies to descriptors as well.
constexpr Descriptor kDescriptors[] = {
    {"@yearly", "0 0 1 1 *"}, {"@annually", "0 0 1 1 *"}, {"@monthly", "0 0 1 * *"},
    {"@weekly", "0 0 * * 0"}, {"@daily", "0 0 * * *"},    {"@midnight", "0 0 * * *"},
    {"@hourly", "0 * * * *"},
};

}  // namespace

const date::time_zone* LocalTimeZone() {
  if (const char* tz = getenv("TZ")) {
    std::string_view name = tz;
    if (name.starts_with(':')) name.remove_prefix(1);
    if (name.empty()) name = "UTC";  // what the C library makes of an empty TZ
    // A file of the database named by its path.
    if (size_t at = name.find("zoneinfo/"); name.starts_with('/') && at != std::string_view::npos) {
      // Keeps the part after "zoneinfo/": "/usr/share/zoneinfo/Asia/Tokyo" becomes "Asia/Tokyo".
      name.remove_prefix(at + std::string_view("zoneinfo/").size());
    }
    // A TZ value that names no known zone falls through to the system zone rather than failing.
    if (const date::time_zone* zone = FindZone(name)) return zone;
  }
  try {
    return date::current_zone();
  } catch (const std::exception&) {
    // This can still be null when there is no database at all, and Next then treats the wall time
    // as UTC.
    return FindZone("UTC");
  }
}

Result<CronSchedule> ParseCronSchedule(std::string_view text) {
  std::vector<std::string_view> fields = SplitFields(text);
  if (fields.empty()) return Fail(std::string("empty spec string"));

  CronSchedule schedule;
  // Only the first field can carry a prefix; the break stops "TZ=a CRON_TZ=b" from consuming both.
  for (std::string_view prefix : {std::string_view("TZ="), std::string_view("CRON_TZ=")}) {
    if (!fields.front().starts_with(prefix)) continue;
    std::string_view name = fields.front().substr(prefix.size());
    schedule.zone_ = FindZone(name);
    if (schedule.zone_ == nullptr) return Fail(fmt::format("unknown time zone {}", name));
    fields.erase(fields.begin());
    break;
  }

  std::string expanded;
  if (!fields.empty() && fields.front().starts_with('@')) {
    if (fields.front() == "@every") {
      // Everything after @every is rejoined with spaces and parsed as one duration, so "@every 1h
      // 30m" fails on the unit "h ".
      std::vector<std::string> rest(fields.begin() + 1, fields.end());
      const std::string given = JoinStrings(rest, " ");
      Result<nanoseconds> every = ParseDuration(given);
      if (!every.has_value()) {
        return Fail(every.error().With(fmt::format("failed to parse duration {}", given)));
      }
      if (every->count() <= 0) {
        return Fail(fmt::format("failed to parse duration {}: duration must be positive", given));
      }
      // "1.5s" runs every 1 s, and so does "500ms" after the raise. A prefix zone stays in zone_,
      // but Next ignores it for intervals.
      seconds whole = std::chrono::floor<seconds>(*every);
      schedule.interval_ = whole < seconds(1) ? seconds(1) : whole;
      return schedule;
    }
    const Descriptor* found = nullptr;
    for (const Descriptor& descriptor : kDescriptors) {
      // A descriptor must be the only field, so "@daily 5" fails as an unrecognized descriptor.
      if (fields.size() == 1 && fields.front() == descriptor.name) found = &descriptor;
    }
    if (found == nullptr) {
      std::vector<std::string> given(fields.begin(), fields.end());
      return Fail(fmt::format("unrecognized descriptor: {}", JoinStrings(given, " ")));
    }
    fields = SplitFields(found->fields);
  }

  if (fields.size() != 5) {
    return Fail(
        fmt::format("expected exactly 5 fields, found {}: {}", fields.size(), TrimSpace(text)));
  }
  schedule.minutes_ = TRY(ParseField(fields[0], kMinuteField));
  schedule.hours_ = static_cast<uint32_t>(TRY(ParseField(fields[1], kHourField)));
  schedule.days_of_month_ = static_cast<uint32_t>(TRY(ParseField(fields[2], kDayOfMonthField)));
  schedule.months_ = static_cast<uint16_t>(TRY(ParseField(fields[3], kMonthField)));
  schedule.days_of_week_ = static_cast<uint8_t>(TRY(ParseField(fields[4], kDayOfWeekField)));
  schedule.is_day_of_month_restricted_ = !fields[2].starts_with('*');
  schedule.is_day_of_week_restricted_ = !fields[4].starts_with('*');
  return schedule;
}

std::optional<std::chrono::seconds> CronSchedule::interval() const { return interval_; }

std::optional<CronSchedule::TimePoint> CronSchedule::Next(TimePoint after,
                                                          const date::time_zone* local) const {
  if (interval_.has_value()) return after + *interval_;

  // The prefix zone wins over the caller's zone, which wins over LocalTimeZone(); all three can be
  // null.
  const date::time_zone* tz = zone_ != nullptr ? zone_ : local != nullptr ? local : LocalTimeZone();
  const date::sys_seconds after_seconds = std::chrono::floor<seconds>(after);

  // Walk the wall clock of the zone forward from the minute after `after`,
  // skipping whole months, days and hours that cannot match.
  date::local_seconds wall;
  if (tz != nullptr) {
    wall = tz->to_local(after_seconds);
  } else {  // no time-zone database at all: UTC
    wall = date::local_seconds(after_seconds.time_since_epoch());
  }
  // Seconds are dropped and one minute added, so from 10:15:42 the first candidate is 10:16:00.
  wall = std::chrono::floor<minutes>(wall) + minutes(1);
  // Searching ends past the starting year plus kSearchYears, so "0 0 30 2 *" returns nullopt
  // instead of looping.
  const date::year last_year =
      date::year_month_day(std::chrono::floor<days>(wall)).year() + date::years(kSearchYears);

  while (true) {
    const date::local_days day = std::chrono::floor<days>(wall);
    const date::year_month_day ymd(day);
    if (ymd.year() > last_year) return std::nullopt;

    // A month that is not allowed jumps to 00:00 on the 1st of the next month.
    if ((months_ & (1u << unsigned(ymd.month()))) == 0) {
      date::year_month next_month = ymd.year() / ymd.month() + date::months(1);
      wall = date::local_days(next_month / 1);
      continue;
    }
    const bool is_day_of_month = (days_of_month_ & (1u << unsigned(ymd.day()))) != 0;
    const bool is_day_of_week = (days_of_week_ & (1u << date::weekday(day).c_encoding())) != 0;
    const bool is_day = is_day_of_month_restricted_ && is_day_of_week_restricted_
                            ? is_day_of_month || is_day_of_week
                            : is_day_of_month && is_day_of_week;
    if (!is_day) {
      wall = day + days(1);
      continue;
    }
    // Hour and minute are offsets from local midnight; a disallowed hour jumps to the start of the
    // next hour.
    const auto hour = std::chrono::floor<hours>(wall - day);
    if ((hours_ & (1u << hour.count())) == 0) {
      wall = day + hour + hours(1);
      continue;
    }
    const auto minute = std::chrono::floor<minutes>(wall - day - hour);
    if ((minutes_ & (uint64_t{1} << minute.count())) == 0) {
      wall += minutes(1);
      continue;
    }

    date::sys_seconds run(wall.time_since_epoch());
    if (tz != nullptr) {
      const date::local_info info = tz->get_info(wall);
      switch (info.result) {
        case date::local_info::unique:
          run -= info.first.offset;
          break;
        case date::local_info::nonexistent:
          // Inside the gap of a move to summer time: the gap's end.
          run = info.second.begin;
          break;
        case date::local_info::ambiguous:
          // Twice on the clock: the first occurrence only.
          run -= info.first.offset;
          break;
      }
    }
    // Every minute of a gap maps to the gap's end, and every minute of a repeated hour maps to its
    // first occurrence, so a candidate can land at or before `after` and is then passed over.
    // Because of this, a gap yields one run and the repeated hour yields none.
    if (run > after) return run;
    wall += minutes(1);
  }
}

}  // namespace kelto
