// Reading the newest lines of a file: line ends, the line-length limit at
// 65,536 bytes, counts beyond the file, and files that cannot be read.
#include "util/read_lines.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/process.h"

namespace kelto {
namespace {

// Lines come back newest first. A carriage return is dropped only directly before a line feed or
// at the end of the file, and total counts every line in the file whatever count asks for.
TEST(ReadLinesFromBottom, NewestFirstWithTheTotal) {
  // A line of exactly kMaxLineBytes bytes is accepted; the last two cases show the limit counts
  // the bytes before the line feed, and before a trailing carriage return too.
  const std::string kLong(kMaxLineBytes, 'x');
  struct Case {
    const char* name;
    std::string content;
    int64_t count;
    std::vector<std::string> lines;
    size_t total;
  };
  // Zero and negative counts return no lines but still report the total, and an empty file has a
  // total of 0, not one empty line.
  const Case kCases[] = {
      {"line feeds", "a\nb\nc\n", 10, {"c", "b", "a"}, 3},
      {"carriage returns dropped", "a\r\nb\r\n", 10, {"b", "a"}, 2},
      {"last line without feed", "a\nb", 10, {"b", "a"}, 2},
      {"last line without feed keeps no carriage return", "a\nb\r", 10, {"b", "a"}, 2},
      {"carriage return inside a line stays", "a\rb\n", 10, {"a\rb"}, 1},
      {"fewer asked than there are", "a\nb\nc\n", 2, {"c", "b"}, 3},
      {"empty lines count", "\n\na\n", 10, {"a", "", ""}, 3},
      {"nothing asked", "a\nb\n", 0, {}, 2},
      {"negative count", "a\nb\n", -5, {}, 2},
      {"empty file", "", 10, {}, 0},
      {"line of exactly the limit", kLong + "\nz", 10, {"z", kLong}, 2},
      {"limit plus carriage return", kLong + "\r\n", 10, {kLong}, 1},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    const std::string path = dir.Join("app.log");
    testing::WriteFile(path, c.content);
    Result<LinesFromBottom> read = ReadLinesFromBottom(path, c.count);
    ASSERT_TRUE(read.has_value()) << read.error().message();
    EXPECT_EQ(read->lines, c.lines);
    EXPECT_EQ(read->total, c.total);
  }
}

TEST(ReadLinesFromBottom, Failures) {
  testing::TempDir dir;
  // One byte over the limit fails the whole read wherever the line sits, even when only the newest
  // line is asked for and the long line is the first. The message names the limit 65536.
  const std::string kTooLong(kMaxLineBytes + 1, 'x');
  struct Case {
    const char* name;
    std::string content;
  };
  const Case kCases[] = {
      {"line one byte over the limit, last", "a\n" + kTooLong},
      {"line one byte over the limit, first", kTooLong + "\na\n"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.Join("long.log");
    testing::WriteFile(path, c.content);
    Result<LinesFromBottom> read = ReadLinesFromBottom(path, 1);
    ASSERT_FALSE(read.has_value());
    EXPECT_NE(read.error().message().find("65536"), std::string::npos) << read.error().message();
  }

  // A missing file fails, and its name appears in the message.
  Result<LinesFromBottom> missing = ReadLinesFromBottom(dir.Join("missing.log"), 1);
  ASSERT_FALSE(missing.has_value());
  EXPECT_NE(missing.error().message().find("missing.log"), std::string::npos);

  // A directory path also fails; its message is not checked.
  Result<LinesFromBottom> folder = ReadLinesFromBottom(dir.path(), 1);
  EXPECT_FALSE(folder.has_value());
}

}  // namespace
}  // namespace kelto
