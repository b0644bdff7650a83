/*
 * Tests the structured logger, which writes each entry as one JSON object per line. The fixed keys
 * level, msg and time are merged with caller fields, all keys are sorted by byte order, and HTML
 * characters and invalid UTF-8 are escaped by EncodeJsonHtmlSafe. Most tests use the LogFileTest
 * fixture, whose log goes to the file at path_ and whose Lines() returns what was written; each
 * test then parses or pattern-matches those lines. The standalone tests check output on standard
 * error before InitLogAt and after ShutdownLog, and check the encoder on its own.
 */
#include "util/log.h"

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/log_file.h"
#include <nlohmann/json.hpp>
#include <re2/re2.h>

namespace kelto {
namespace {

namespace fs = std::filesystem;

// The angle brackets in this error text let the error field show that error text goes through the
// same HTML escaping as messages.
inline constexpr FixedError kDiskFull{"disk <full>"};

class LogTest : public testing::LogFileTest {
 protected:
  // Expects exactly one line and prints all lines when the count differs; an empty result returns
  // an empty string so callers never index an empty vector.
  std::string OnlyLine() const {
    std::vector<std::string> lines = Lines();
    EXPECT_EQ(lines.size(), 1u) << ::testing::PrintToString(lines);
    return lines.empty() ? std::string() : lines.back();
  }

};

TEST_F(LogTest, LineHasKeysInByteOrder) {
  // Keys are given out of order and in mixed case. Byte order puts 'U' (0x55) before 'a' (0x61),
  // so Upper comes first and the fixed keys level, msg and time fall among the fields
  // alphabetically.
  LogWith(LogLevel::kWarning, "hi", {{"zeta", 1}, {"alpha", "x"}, {"Upper", true}});

  std::string line = OnlyLine();
  EXPECT_TRUE(RE2::FullMatch(line,
                             R"re(\{"Upper":true,"alpha":"x","level":"warning","msg":"hi",)re"
                             R"re("time":"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d","zeta":1\})re"))
      << line;
  // Reading the raw file checks that the entry is exactly the line plus one line feed, with
  // nothing before or after it.
  std::ifstream in(path_, std::ios::binary);
  std::string raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(raw, line + "\n");
}

TEST_F(LogTest, LevelWordsAndMinimumLevel) {
  // The first and last calls are at debug level and leave no line, so only three of the five calls
  // are written, in call order.
  Logf(LogLevel::kDebug, "dropped {}", 1);
  LogInfo("plain {}", 2);
  LogWarning("careful {}", 3);
  LogError("broken {}", 4);
  LogWith(LogLevel::kDebug, "dropped too");

  std::vector<std::string> lines = Lines();
  ASSERT_EQ(lines.size(), 3u);
  const char* kExpected[][2] = {{"info", "plain 2"}, {"warning", "careful 3"}, {"error", "broken 4"}};
  for (size_t i = 0; i < lines.size(); ++i) {
    SCOPED_TRACE(lines[i]);
    nlohmann::json entry = nlohmann::json::parse(lines[i]);
    EXPECT_EQ(entry["level"], kExpected[i][0]);
    EXPECT_EQ(entry["msg"], kExpected[i][1]);
  }
}

TEST_F(LogTest, FieldsKeepTheirTypesAndErrorsAreText) {
  // With adds context in front, and the expected text shows it rendered as "context: cause", with
  // the brackets of kDiskFull escaped.
  Error err = Error(kDiskFull).With("sqlite open err");
  // ErrorField stores the error as a string under the key error, while the integer and the array
  // keep their JSON types.
  LogWith(LogLevel::kError, "store failed",
          {ErrorField(err), {"peerId", 42}, {"authIds", nlohmann::json::array({"a", "b"})}});

  std::string line = OnlyLine();
  EXPECT_NE(line.find(R"("authIds":["a","b"])"), std::string::npos) << line;
  EXPECT_NE(line.find(R"("error":"sqlite open err: disk \u003cfull\u003e")"), std::string::npos)
      << line;
  EXPECT_NE(line.find(R"("peerId":42)"), std::string::npos) << line;
}

TEST_F(LogTest, FieldNamedLikeAFixedKeyDoesNotReplaceIt) {
  // Caller fields named msg and level would collide with the fixed keys; the expectations show
  // they are kept under a "fields." prefix and never overwrite them.
  LogWith(LogLevel::kInfo, "real message", {{"msg", "from a field"}, {"level", "fatal"}});

  nlohmann::json entry = nlohmann::json::parse(OnlyLine());
  EXPECT_EQ(entry["msg"], "real message");
  EXPECT_EQ(entry["level"], "info");
  EXPECT_EQ(entry["fields.msg"], "from a field");
  EXPECT_EQ(entry["fields.level"], "fatal");
}

TEST_F(LogTest, MessageWithHtmlAndBrokenUtf8IsWrittenSafely) {
  LogError("upstream said <html>&nbsp;\xff\xfe end");

  std::string line = OnlyLine();
  EXPECT_NE(line.find(R"("msg":"upstream said \u003chtml\u003e\u0026nbsp;)"), std::string::npos)
      << line;
  nlohmann::json entry = nlohmann::json::parse(line);
  EXPECT_EQ(entry["msg"], "upstream said <html>&nbsp;\uFFFD\uFFFD end");
}

TEST_F(LogTest, AfterInitOnlyTheFileIsWritten) {
  ::testing::internal::CaptureStderr();
  LogInfo("to the file");
  std::string console = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(console, "");
  EXPECT_NE(OnlyLine().find(R"("msg":"to the file")"), std::string::npos);
}

// Each of eight threads writes 200 lines of growing length. Every line read back must parse as
// JSON on its own, so an interleaved partial write fails accept, and the count catches lost lines.
TEST_F(LogTest, ConcurrentLinesStayWhole) {
  constexpr int kThreads = 8;
  constexpr int kLinesPerThread = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < kLinesPerThread; ++i) {
        LogWith(LogLevel::kInfo, std::string(static_cast<size_t>(i), 'x'), {{"thread", t}});
      }
    });
  }
  for (std::thread& thread : threads) thread.join();

  std::vector<std::string> lines = Lines();
  ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kLinesPerThread));
  for (const std::string& line : lines) {
    ASSERT_TRUE(nlohmann::json::accept(line)) << line;
  }
}

TEST(LogBeforeInit, WritesToStandardError) {
  // Shutting down first puts the logger in its uninitialised state whatever earlier tests did; the
  // expected line then carries only the three fixed keys.
  ShutdownLog();
  ::testing::internal::CaptureStderr();
  LogWarning("early {}", "bird");
  std::string console = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(RE2::FullMatch(console, R"re(\{"level":"warning","msg":"early bird","time":"[^"]+"\}\n)re"))
      << console;
}

TEST(LogAfterShutdown, WritesToStandardErrorAgain) {
  // mkdtemp replaces the trailing XXXXXX with a unique name and creates the directory, returning
  // null on failure.
  std::string pattern = ::testing::TempDir() + "log_XXXXXX";
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
  InitLogAt(pattern + "/kelto-admin.log");
  ShutdownLog();
  ::testing::internal::CaptureStderr();
  LogInfo("late");
  std::string console = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(console.find(R"("msg":"late")"), std::string::npos) << console;
  // Nothing was logged between InitLogAt and ShutdownLog, and no file exists afterwards, so
  // initialising alone creates no file and the late line goes to standard error.
  EXPECT_FALSE(fs::exists(pattern + "/kelto-admin.log"));
  fs::remove_all(pattern);
}

TEST(EncodeJsonHtmlSafe, EscapesTable) {
  struct Case {
    std::string input;
    std::string encoded;
  };
  const Case kCases[] = {
      {"a<b>c&d", R"("a\u003cb\u003ec\u0026d")"},
      {"line\xe2\x80\xa8sep\xe2\x80\xa9para", R"("line\u2028sep\u2029para")"},
      {"GET /api/peers \xe2\x86\x92 200", "\"GET /api/peers \xe2\x86\x92 200\""},
      {"\xd0\x9f\xd1\x80\xd0\xb8\xd0\xb2\xd0\xb5\xd1\x82 \xe2\x80\xa6", "\"\xd0\x9f\xd1\x80\xd0\xb8\xd0\xb2\xd0\xb5\xd1\x82 \xe2\x80\xa6\""},
      {"tab\tnl\ncr\r", R"("tab\tnl\ncr\r")"},
      {std::string("nul\0one\x01us\x1f", 11), R"("nul\u0000one\u0001us\u001f")"},
      {"quote\" back\\", R"("quote\" back\\")"},
      {"bad \xff byte", "\"bad \xef\xbf\xbd byte\""},
      {"cut \xe2\x80", "\"cut \xef\xbf\xbd\""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(EncodeJsonHtmlSafe(nlohmann::json(c.input)), c.encoded);
  }
}

TEST(EncodeJsonHtmlSafe, SortsKeysAndEscapesThemToo) {
  nlohmann::json value = {{"b<", 1}, {"a", {{"z", "&"}, {"y", nullptr}}}, {"B", 2.5}};
  // Sorting applies at every nesting level and compares raw keys, so "B" comes before "a", which
  // comes before "b<". The < in a key is escaped like one in a value, and null and 2.5 are written
  // as JSON literals.
  EXPECT_EQ(EncodeJsonHtmlSafe(value), R"({"B":2.5,"a":{"y":null,"z":"\u0026"},"b\u003c":1})");
}

}  // namespace
}  // namespace kelto
