// Formatting a given instant as local time in the log's layout.
#include <string>

#include <gtest/gtest.h>

#include "support/time_zone.h"
#include "util/strings.h"

namespace kelto {
namespace {

TEST(LocalTimestampAtMillis, FormatsInTheLocalZone) {
  struct Case {
    const char* zone;
    int64_t unix_millis;
    const char* want;
  };
  const Case kCases[] = {
      {"UTC0", 0, "1970-01-01 00:00:00"},
      {"UTC0", 1700000000000, "2023-11-14 22:13:20"},
      {"UTC0", 1700000000999, "2023-11-14 22:13:20"},  // milliseconds dropped
      {"UTC0", -1, "1969-12-31 23:59:59"},              // towards the past
      {"UTC0", -1000, "1969-12-31 23:59:59"},
      {"UTC-3", 1700000000000, "2023-11-15 01:13:20"},
      {"UTC+5", 0, "1969-12-31 19:00:00"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.zone) + " " + std::to_string(c.unix_millis));
    testing::ScopedTimeZone zone(c.zone);
    EXPECT_EQ(LocalTimestampAtMillis(c.unix_millis), c.want);
  }
}

}  // namespace
}  // namespace kelto
