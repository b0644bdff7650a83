// The Hysteria2 journal: decoding of journal entries and of the server's own
// JSON lines inside them, levels, times, the context suffix, number text,
// and the journalctl runs (arguments, garbage, long lines, failures) through
// a stand-in journalctl on PATH.
#include "service/logs/hysteria_journal.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/journal_stand_in.h"
#include "support/time_zone.h"
#include "util/read_lines.h"

namespace kelto::service {
namespace {

using Json = nlohmann::json;

// Joins level, message and time with " | " so one string compares all three fields; empty fields
// keep their separators, as in "info |  | ".
std::string Show(const LogHysteria2Vo& record) {
  return record.level + " | " + record.msg + " | " + record.time;
}

// Journal priority sets the level: 0 through 3 (blanks trimmed) give error, 4 gives warn, and
// anything else, including "33" or empty, gives info. A server JSON line overrides this with a
// non-empty string level. It overrides the time with a numeric millisecond time or a non-empty
// string; a time of any other type falls back to the journal time.
TEST(ParseHysteriaJournalRecord, LevelsMessagesAndTimes) {
  // Pins the local zone, so formatted times are the same on any machine.
  testing::ScopedTimeZone zone("UTC0");
  const char* kJournalTime = "1700000000000000";  // 2023-11-14 22:13:20 UTC, in microseconds
  struct Case {
    const char* name;
    std::string message;
    std::string priority;
    std::string want;
  };
  const Case kCases[] = {
      {"plain text, priority 3", "listen failed", "3", "error | listen failed | 2023-11-14 22:13:20"},
      {"plain text, priority 4", "slow", "4", "warn | slow | 2023-11-14 22:13:20"},
      {"plain text, priority 6", "started", "6", "info | started | 2023-11-14 22:13:20"},
      {"priority 0 with blanks", "x", " 0 ", "error | x | 2023-11-14 22:13:20"},
      {"priority 7", "x", "7", "info | x | 2023-11-14 22:13:20"},
      {"priority of two digits", "x", "33", "info | x | 2023-11-14 22:13:20"},
      {"no priority", "x", "", "info | x | 2023-11-14 22:13:20"},
      {"blank message", " \t\n", "3", "error |  | 2023-11-14 22:13:20"},
      {"plain text is masked", "auth token=abc", "6",
       "info | auth token=<redacted> | 2023-11-14 22:13:20"},
      {"JSON that is no object stays text", "[1,2]", "6", "info | [1,2] | 2023-11-14 22:13:20"},
      {"server line with context",
       R"({"level":"warn","msg":"conn closed","time":1700000000000,"addr":"10.0.0.1:443","logger":"x"})",
       "6", "warn | conn closed [addr=10.0.0.1:443] | 2023-11-14 22:13:20"},
      {"server line: time as text, trimmed", R"({"msg":"m","time":" 2024-01-02 03:04:05 "})", "6",
       "info | m | 2024-01-02 03:04:05"},
      {"server line: time of another type", R"({"msg":"m","time":true})", "4",
       "warn | m | 2023-11-14 22:13:20"},
      {"server line: number time, fraction dropped", R"({"msg":"m","time":1700000001999.9})", "6",
       "info | m | 2023-11-14 22:13:21"},
      {"server line: empty level and msg", R"({"level":"","msg":"","n":1})", "3",
       R"(error | {"level":"","msg":"","n":1} [n=1] | 2023-11-14 22:13:20)"},
      {"server line: level of another type", R"({"level":5,"msg":"m"})", "4",
       "warn | m | 2023-11-14 22:13:20"},
      {"server line: context sorted, values by type",
       R"({"msg":"m","z":{"b":1,"a":[true,null,"<x>"]},"n":1.5,"e":null,"b":false,"s":"t u"})", "6",
       R"(info | m [b=false e= n=1.5 s=t u z={"a":[true,null,"\u003cx\u003e"],"b":1}] | 2023-11-14 22:13:20)"},
      {"server line: message and context masked", R"({"msg":"login token=abc","password":"hunter2"})",
       "6", "info | login token=<redacted> [password=<redacted>] | 2023-11-14 22:13:20"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Show(parseHysteriaJournalRecord(c.message, c.priority, kJournalTime)), c.want);
  }
}

// A missing or non-numeric journal time still yields a record, with an empty time.
TEST(ParseHysteriaJournalRecord, JournalTimeMissingOrMalformed) {
  testing::ScopedTimeZone zone("UTC0");
  EXPECT_EQ(Show(parseHysteriaJournalRecord("x", "6", "")), "info | x | ");
  EXPECT_EQ(Show(parseHysteriaJournalRecord(R"({"msg":"m"})", "6", "soon")), "info | m | ");
}

// Microseconds are floored to whole seconds, so 999999 µs stays in the same second and -1 µs
// becomes the previous second. The POSIX zone "UTC-3" lies three hours east, which adds 3 h.
// Anything but plain digits with an optional sign is rejected, including a leading blank, an
// exponent or a value beyond 64 bits.
TEST(ConvertJournalTimestamp, MicrosecondsToLocalTime) {
  struct Case {
    const char* zone;
    const char* in;
    const char* want;
  };
  const Case kCases[] = {
      {"UTC0", "1700000000000000", "2023-11-14 22:13:20"},
      {"UTC0", "1700000000999999", "2023-11-14 22:13:20"},
      {"UTC-3", "1700000000000000", "2023-11-15 01:13:20"},
      {"UTC0", "0", "1970-01-01 00:00:00"},
      {"UTC0", "-1", "1969-12-31 23:59:59"},
      {"UTC0", "", ""},
      {"UTC0", "abc", ""},
      {"UTC0", "17e14", ""},
      {"UTC0", " 1700000000000000", ""},
      {"UTC0", "99999999999999999999", ""},  // beyond 64 bits
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.zone) + " [" + c.in + "]");
    testing::ScopedTimeZone zone(c.zone);
    EXPECT_EQ(convertJournalTimestamp(c.in), c.want);
  }
}

// Numbers are milliseconds and floor, so -1.5 ms shows 23:59:59 of the previous day. Strings are
// trimmed, including a trailing newline. A number too large to convert, such as 1e300, and any
// other type give an empty string.
TEST(HysteriaLogTime, NumbersStringsAndOthers) {
  testing::ScopedTimeZone zone("UTC0");
  struct Case {
    const char* json;
    const char* want;
  };
  const Case kCases[] = {
      {"1700000000000", "2023-11-14 22:13:20"},
      {"-1.5", "1969-12-31 23:59:59"},
      {"\" 2024-01-02 03:04:05\\n\"", "2024-01-02 03:04:05"},
      {"\"\"", ""},
      {"true", ""},
      {"null", ""},
      {"{}", ""},
      {"1e300", ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(hysteriaLogTime(Json::parse(c.json)), c.want);
  }
}

TEST(FormatJSONNumber, IntegersAndShortestDecimals) {
  struct Case {
    double in;
    const char* want;
  };
  const Case kCases[] = {
      {1700000000000, "1700000000000"},
      {0, "0"},
      {-0.0, "0"},
      {-42, "-42"},
      {999999999999999, "999999999999999"},
      {1e15, "1000000000000000"},
      {1e20, "100000000000000000000"},
      {123456789012345678.0, "123456789012345680"},
      {1.5, "1.5"},
      {-2.25, "-2.25"},
      {0.1, "0.1"},
      {1e-7, "0.0000001"},
      {1e15 + 0.5, "1000000000000000.5"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(formatJSONNumber(c.in), c.want);
  }
}

TEST(JournalFieldValue, EveryJsonType) {
  struct Case {
    const char* json;
    const char* want;
  };
  const Case kCases[] = {
      {"null", ""},
      {"\"a b\"", "a b"},
      {"true", "true"},
      {"false", "false"},
      {"3", "3"},
      {"2.5", "2.5"},
      {"1e20", "100000000000000000000"},
      {R"({"b":1,"a":"<&>"})", R"({"a":"\u003c\u0026\u003e","b":1})"},
      {"[1e21, 1e-7, 0.5, 100, 1.0]", "[1e+21,1e-7,0.5,100,1]"},
      {"[[],{}]", "[[],{}]"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(journalFieldValue(Json::parse(c.json)), c.want);
  }
}

TEST(JournalFieldValue, DeepNestingNeedsNoDeepStack) {
  const int kDepth = 100000;
  // 100000 nested arrays must come back as the exact input text.
  const std::string text = std::string(kDepth, '[') + std::string(kDepth, ']');
  EXPECT_EQ(journalFieldValue(Json::parse(text)), text);
}

// Only the exact lowercase keys level, msg, time and logger are left out, so "Level" stays. The
// remaining keys are sorted, and the suffix starts with a space. It is empty when no key remains.
TEST(HysteriaLogContext, KeysLeftOutAndEmptyContext) {
  EXPECT_EQ(hysteriaLogContext(Json::parse(R"({"level":"x","msg":"y","time":1,"logger":"l"})")), "");
  EXPECT_EQ(hysteriaLogContext(Json::object()), "");
  EXPECT_EQ(hysteriaLogContext(Json::parse(R"({"b":2,"a":1,"Level":"kept"})")),
            " [Level=kept a=1 b=2]");
}

// An array of byte numbers becomes raw bytes, and values outside 0 through 255, such as 300 or -1,
// are skipped. A fractional, text or 18446744073709551615 element empties the whole result. Types
// other than strings and arrays give an empty string.
TEST(DecodeJournalMessage, StringsByteArraysAndOthers) {
  struct Case {
    const char* json;
    std::string want;
  };
  const Case kCases[] = {
      {"\"hello\"", "hello"},
      {"[104, 105]", "hi"},
      {"[104, 300, -1, 105]", "hi"},
      {"[0, 255]", std::string("\0\xff", 2)},
      {"[]", ""},
      {"[104, 1.5]", ""},
      {"[104, \"i\"]", ""},
      {"[104, 18446744073709551615]", ""},
      {"null", ""},
      {"{\"a\":1}", ""},
      {"7", ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(decodeJournalMessage(Json::parse(c.json)), c.want);
  }
}

class JournalTest : public ::testing::Test {
 protected:
  testing::ScopedTimeZone zone_{"UTC0"};
  // Declared after the zone, so construction sets the zone first; JournalStandIn is what answers
  // the journalctl runs that the tests make.
  testing::JournalStandIn journal_;
};

// Records keep the printed order. Non-JSON, blank, CR-only and non-object lines are skipped, and
// surrounding blanks and CRs are tolerated. The entry with a numeric PRIORITY yields no record,
// yet null MESSAGE and PRIORITY give an info record with an empty message and time.
TEST_F(JournalTest, ReadsEntriesOldestFirstAndSkipsWhatDoesNotDecode) {
  journal_.Print(
      R"({"MESSAGE":[104,105],"PRIORITY":"6","__REALTIME_TIMESTAMP":"1700000000000000"})"
      "\n"
      "garbage that is no JSON\n"
      "\n"
      "   \r\n"
      R"({"MESSAGE":"numeric priority","PRIORITY":3})"
      "\n"
      R"(["an","array"])"
      "\n"
      R"(  {"MESSAGE":"{\"level\":\"warn\",\"msg\":\"conn closed\",\"addr\":\"10.0.0.1:443\"}","PRIORITY":"6","__REALTIME_TIMESTAMP":"1700000001000000","_PID":"1"}  )"
      "\r\n"
      R"({"MESSAGE":null,"PRIORITY":null})"
      "\n"
      R"({"MESSAGE":"last","PRIORITY":"3"})");
  Result<std::vector<LogHysteria2Vo>> records = ReadHysteriaJournalLogs(50);
  ASSERT_TRUE(records.has_value()) << records.error().message();
  std::vector<std::string> shown;
  for (const LogHysteria2Vo& record : *records) shown.push_back(Show(record));
  EXPECT_EQ(shown, (std::vector<std::string>{
                       "info | hi | 2023-11-14 22:13:20",
                       "warn | conn closed [addr=10.0.0.1:443] | 2023-11-14 22:13:21",
                       "info |  | ",
                       "error | last | ",
                   }));
  EXPECT_EQ(journal_.LastArguments(), "--no-pager -u hysteria-server.service -n 50 -o json");
}

// A count of zero or less falls back to 100, and anything above 300 is capped at 300.
TEST_F(JournalTest, EntryCountIsClamped) {
  struct Case {
    int64_t wanted;
    const char* count;
  };
  const Case kCases[] = {{0, "100"}, {-3, "100"}, {1, "1"}, {300, "300"}, {301, "300"}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.wanted);
    ASSERT_TRUE(ReadHysteriaJournalLogs(c.wanted).has_value());
    EXPECT_EQ(journal_.LastArguments(),
              std::string("--no-pager -u hysteria-server.service -n ") + c.count + " -o json");
  }
}

TEST_F(JournalTest, LineLengthLimit) {
  // One entry padded with blanks to exactly the limit is read; one byte more
  // fails the whole read.
  const std::string entry = R"({"MESSAGE":"edge","PRIORITY":"6"})";
  // Padding brings the line to exactly kMaxLineBytes before the newline.
  const std::string at_limit = entry + std::string(kMaxLineBytes - entry.size(), ' ');
  journal_.Print(at_limit + "\n");
  Result<std::vector<LogHysteria2Vo>> fits = ReadHysteriaJournalLogs(10);
  ASSERT_TRUE(fits.has_value()) << fits.error().message();
  ASSERT_EQ(fits->size(), 1u);
  EXPECT_EQ((*fits)[0].msg, "edge");

  // The extra blank makes the second line kMaxLineBytes + 1 bytes, which fails the whole read even
  // though the first line is fine.
  journal_.Print(R"({"MESSAGE":"a"})" "\n" + at_limit + " \n");
  EXPECT_FALSE(ReadHysteriaJournalLogs(10).has_value());
}

TEST_F(JournalTest, CommandFailureIsAnError) {
  // The second argument is the exit status: 1 makes both the read and the export fail despite
  // valid output.
  journal_.Print(R"({"MESSAGE":"a","PRIORITY":"6"})" "\n", 1);
  EXPECT_FALSE(ReadHysteriaJournalLogs(10).has_value());
  EXPECT_FALSE(ExportHysteriaJournalLogs(10).has_value());
}

// Export returns masked short-iso text. A count of 0 falls back to 5000, and larger counts are
// capped at 10000.
TEST_F(JournalTest, ExportIsMaskedTextWithClampedCount) {
  journal_.Print("2023-11-14T22:13:20+0000 host hysteria[1]: auth password=hunter2\n");
  Result<std::string> text = ExportHysteriaJournalLogs(0);
  ASSERT_TRUE(text.has_value()) << text.error().message();
  EXPECT_EQ(*text, "2023-11-14T22:13:20+0000 host hysteria[1]: auth password=<redacted>\n");
  EXPECT_EQ(journal_.LastArguments(), "--no-pager -u hysteria-server.service -n 5000 -o short-iso");

  ASSERT_TRUE(ExportHysteriaJournalLogs(20000).has_value());
  EXPECT_EQ(journal_.LastArguments(),
            "--no-pager -u hysteria-server.service -n 10000 -o short-iso");
  ASSERT_TRUE(ExportHysteriaJournalLogs(10000).has_value());
  EXPECT_EQ(journal_.LastArguments(),
            "--no-pager -u hysteria-server.service -n 10000 -o short-iso");
}

}  // namespace
}  // namespace kelto::service
