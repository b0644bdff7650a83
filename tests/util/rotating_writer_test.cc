/*
 * Tests RotatingWriter, which appends lines to a log file. When a write would take the file past
 * max_size_bytes, it moves the file to a copy stamped with local time, compresses the copy to .gz
 * and removes copies beyond the count and age limits. Compression finishes after Write returns, so
 * tests call WaitForBackgroundWork before inspecting the directory. The fixture gives each test a
 * fresh temporary directory and a clock held as an atomic millisecond count, which makes copy
 * names predictable. Helpers read plain and gzip files, file modes and the sorted directory
 * listing.
 */
#include "util/rotating_writer.h"

#include <sys/stat.h>
#include <time.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace kelto {
namespace {

namespace fs = std::filesystem;
using TimePoint = std::chrono::system_clock::time_point;
using std::chrono::milliseconds;

// 2025-03-01 14:07:09.123 in the local time zone.
TimePoint BaseTime() {
  struct tm local {};
  local.tm_year = 2025 - 1900;
  // tm_mon counts from 0, so 2 is March, and tm_year counts from 1900.
  local.tm_mon = 2;
  local.tm_mday = 1;
  local.tm_hour = 14;
  local.tm_min = 7;
  local.tm_sec = 9;
  // -1 lets mktime decide whether daylight saving applies, so the result matches these wall-clock
  // fields in any local zone.
  local.tm_isdst = -1;
  // mktime works in whole seconds; the 123 ms added here make every expected copy name end in
  // .123.
  return std::chrono::system_clock::from_time_t(mktime(&local)) + milliseconds(123);
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string Gunzip(const std::string& path) {
  gzFile gz = gzopen(path.c_str(), "rb");
  // Returns a marker instead of contents when the file cannot be opened, so a missing copy shows
  // as a readable mismatch in the expectation.
  if (gz == nullptr) return "<cannot open " + path + ">";
  std::string out;
  char buffer[4096];
  int n;
  while ((n = gzread(gz, buffer, sizeof(buffer))) > 0) out.append(buffer, static_cast<size_t>(n));
  gzclose(gz);
  return out;
}

mode_t Permission(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  // Keeps the permission, setuid, setgid and sticky bits. A failed stat returns 0, which matches
  // none of the expected modes.
  return st.st_mode & 07777;
}

class RotatingWriterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = ::testing::TempDir() + "rotating_writer_XXXXXX";
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    path_ = dir_ + "/kelto-admin.log";
    // The clock starts at BaseTime in milliseconds; Advance moves it forward.
    now_ms_ = std::chrono::duration_cast<milliseconds>(BaseTime().time_since_epoch()).count();
  }
  void TearDown() override { fs::remove_all(dir_); }

  RotatingWriterOptions SmallOptions(int64_t max_size_bytes) {
    RotatingWriterOptions options;
    options.max_size_bytes = max_size_bytes;
    // The lambda captures this, so each call reads the fixture's current now_ms_. The count is
    // atomic because the writer may call the clock from another thread.
    options.clock = [this] { return TimePoint(milliseconds(now_ms_.load())); };
    return options;
  }

  void Advance(milliseconds by) { now_ms_ += by.count(); }

  std::vector<std::string> Files() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir_)) {
      names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  std::string dir_;
  std::string path_;
  std::atomic<int64_t> now_ms_{0};
};

// The stamp goes before the last extension, or at the end when there is none. Time fields are
// joined by dashes and milliseconds follow a dot, so BaseTime plus 5 ms gives .128.
TEST(RotatingWriterCopyName, PutsLocalTimeBetweenBaseNameAndExtension) {
  struct Case {
    std::string path;
    std::string copy;
  };
  const Case kCases[] = {
      {"/var/log/kelto/kelto-admin.log", "/var/log/kelto/kelto-admin-2025-03-01T14-07-09.123.log"},
      {"kelto-admin.log", "kelto-admin-2025-03-01T14-07-09.123.log"},
      {"/tmp/app", "/tmp/app-2025-03-01T14-07-09.123"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(RotatingWriter::CopyName(c.path, BaseTime()), c.copy);
  }
  EXPECT_EQ(RotatingWriter::CopyName("/d/a.log", BaseTime() + milliseconds(5)),
            "/d/a-2025-03-01T14-07-09.128.log");
}

// Missing parent directories are created with mode 0755, and the file with 0600, only when the
// first line is written.
TEST_F(RotatingWriterTest, CreatesFileAndDirectoryAtFirstWrite) {
  const std::string path = dir_ + "/sub/deeper/kelto-admin.log";
  RotatingWriter writer(path);
  EXPECT_FALSE(fs::exists(dir_ + "/sub")) << "nothing may be created before the first line";

  ASSERT_TRUE(writer.Write("{\"msg\":\"one\"}\n").has_value());
  ASSERT_TRUE(writer.Write("{\"msg\":\"two\"}\n").has_value());
  EXPECT_EQ(ReadFile(path), "{\"msg\":\"one\"}\n{\"msg\":\"two\"}\n");
  EXPECT_EQ(Permission(path), 0600u);
  EXPECT_EQ(Permission(dir_ + "/sub"), 0755u);
  EXPECT_EQ(Permission(dir_ + "/sub/deeper"), 0755u);
}

TEST_F(RotatingWriterTest, AppendsToExistingFileAndKeepsItsPermission) {
  { std::ofstream(path_) << "earlier\n"; }
  ASSERT_EQ(::chmod(path_.c_str(), 0644), 0);

  RotatingWriter writer(path_);
  ASSERT_TRUE(writer.Write("later\n").has_value());
  EXPECT_EQ(ReadFile(path_), "earlier\nlater\n");
  EXPECT_EQ(Permission(path_), 0644u);
}

TEST_F(RotatingWriterTest, RotatesIntoTimeStampedCopyThatGetsCompressed) {
  RotatingWriter writer(path_, SmallOptions(100));
  // 59+1 and 39+1 bytes make exactly 100, equal to max_size_bytes, which is still allowed. The
  // 2-byte "c\n" would make 102, so the file is rotated first and "c\n" starts the fresh file.
  const std::string first(59, 'a');
  const std::string second(39, 'b');
  ASSERT_TRUE(writer.Write(first + "\n").has_value());
  ASSERT_TRUE(writer.Write(second + "\n").has_value());  // exactly 100 bytes: no rotation yet
  writer.WaitForBackgroundWork();
  EXPECT_EQ(Files(), std::vector<std::string>{"kelto-admin.log"});
  // Changing the mode between writes shows that rotation carries the file's current mode, not the
  // default 0600, to both the copy and the new file.
  ASSERT_EQ(::chmod(path_.c_str(), 0640), 0);

  ASSERT_TRUE(writer.Write("c\n").has_value());
  writer.WaitForBackgroundWork();

  const std::string copy = "kelto-admin-2025-03-01T14-07-09.123.log.gz";
  EXPECT_EQ(Files(), (std::vector<std::string>{copy, "kelto-admin.log"}));
  EXPECT_EQ(Gunzip(dir_ + "/" + copy), first + "\n" + second + "\n");
  EXPECT_EQ(ReadFile(path_), "c\n");
  // Both the copy and the fresh file keep the permission the log was given.
  EXPECT_EQ(Permission(dir_ + "/" + copy), 0640u);
  EXPECT_EQ(Permission(path_), 0640u);
}

TEST_F(RotatingWriterTest, RotatesAnOversizedExistingFileAtFirstWrite) {
  { std::ofstream(path_) << std::string(95, 'x') << "\n"; }
  RotatingWriter writer(path_, SmallOptions(100));
  ASSERT_TRUE(writer.Write("next\n").has_value());
  writer.WaitForBackgroundWork();
  EXPECT_EQ(ReadFile(path_), "next\n");
  EXPECT_EQ(Gunzip(dir_ + "/kelto-admin-2025-03-01T14-07-09.123.log.gz"),
            std::string(95, 'x') + "\n");
}

TEST_F(RotatingWriterTest, ThirdCopyRemovesTheOldest) {
  RotatingWriter writer(path_, SmallOptions(10));
  // Each 10-byte line fills the 10-byte limit, so every write after the first rotates. With one
  // second between lines, copies are made at :10, :11 and :12, and with default options only the
  // two newest remain, so the copy holding "a" is removed.
  for (char c : std::string("abcd")) {
    ASSERT_TRUE(writer.Write(std::string(9, c) + "\n").has_value());
    Advance(std::chrono::seconds(1));
  }
  writer.WaitForBackgroundWork();

  // "a" went to the copy made at :10, "b" to :11, "c" to :12; only the two newest stay.
  EXPECT_EQ(Files(), (std::vector<std::string>{"kelto-admin-2025-03-01T14-07-11.123.log.gz",
                                               "kelto-admin-2025-03-01T14-07-12.123.log.gz",
                                               "kelto-admin.log"}));
  EXPECT_EQ(Gunzip(dir_ + "/kelto-admin-2025-03-01T14-07-11.123.log.gz"), "bbbbbbbbb\n");
  EXPECT_EQ(Gunzip(dir_ + "/kelto-admin-2025-03-01T14-07-12.123.log.gz"), "ccccccccc\n");
  EXPECT_EQ(ReadFile(path_), "ddddddddd\n");
}

TEST_F(RotatingWriterTest, DeletesCopiesOlderThanTheAgeLimit) {
  RotatingWriterOptions options = SmallOptions(10);
  options.max_copies = 5;  // only the age decides here
  RotatingWriter writer(path_, options);

  ASSERT_TRUE(writer.Write("aaaaaaaaa\n").has_value());
  ASSERT_TRUE(writer.Write("bbbbbbbbb\n").has_value());  // copy at day 0
  // Copies now exist from day 0 and day 10. After 21 more days the day-0 copy is 31 days old and
  // is removed, while the day-10 copy at 21 days stays; the age limit therefore lies between those
  // two ages.
  Advance(std::chrono::days(10));
  ASSERT_TRUE(writer.Write("ccccccccc\n").has_value());  // copy at day 10
  writer.WaitForBackgroundWork();
  // Two copies plus the live file.
  ASSERT_EQ(Files().size(), 3u);

  Advance(std::chrono::days(21));
  ASSERT_TRUE(writer.Write("ddddddddd\n").has_value());  // copy at day 31
  writer.WaitForBackgroundWork();

  std::vector<std::string> files = Files();
  ASSERT_EQ(files.size(), 3u) << ::testing::PrintToString(files);
  EXPECT_FALSE(fs::exists(dir_ + "/kelto-admin-2025-03-01T14-07-09.123.log.gz"));
  std::string contents;
  for (const std::string& name : files) {
    if (name.ends_with(".gz")) contents += Gunzip(dir_ + "/" + name);
  }
  EXPECT_EQ(contents, "bbbbbbbbb\nccccccccc\n");
}

TEST_F(RotatingWriterTest, RotationsWithinOneMillisecondKeepEveryCopy) {
  RotatingWriterOptions options = SmallOptions(10);
  options.max_copies = 5;
  // With the clock frozen, the second rotation would reuse the first copy's name. The expected
  // names show the stamp moved forward to .124, so neither copy is overwritten.
  RotatingWriter writer(path_, options);  // the clock stands still
  for (char c : std::string("abc")) ASSERT_TRUE(writer.Write(std::string(9, c) + "\n").has_value());
  writer.WaitForBackgroundWork();

  EXPECT_EQ(Files(), (std::vector<std::string>{"kelto-admin-2025-03-01T14-07-09.123.log.gz",
                                               "kelto-admin-2025-03-01T14-07-09.124.log.gz",
                                               "kelto-admin.log"}));
  EXPECT_EQ(Gunzip(dir_ + "/kelto-admin-2025-03-01T14-07-09.124.log.gz"), "bbbbbbbbb\n");
}

TEST_F(RotatingWriterTest, CompressesCopiesLeftByAnEarlierRun) {
  // An uncompressed copy whose name matches the stamp pattern gets compressed once the writer
  // runs. A file that only shares the base-name prefix does not match and stays as it was.
  const std::string left = dir_ + "/kelto-admin-2025-03-01T10-00-00.000.log";
  const std::string unrelated = dir_ + "/kelto-admin-notes.log";
  { std::ofstream(left) << "from before\n"; }
  { std::ofstream(unrelated) << "keep me\n"; }

  RotatingWriter writer(path_, SmallOptions(100));
  ASSERT_TRUE(writer.Write("now\n").has_value());
  writer.WaitForBackgroundWork();

  EXPECT_FALSE(fs::exists(left));
  EXPECT_EQ(Gunzip(left + ".gz"), "from before\n");
  EXPECT_EQ(ReadFile(unrelated), "keep me\n");
}

TEST_F(RotatingWriterTest, RefusesLineLongerThanTheLimit) {
  RotatingWriter writer(path_, SmallOptions(10));
  // 11 bytes exceed the 10-byte limit and could never fit even in an empty file, so the line is
  // refused with kLineTooLong before any file is created.
  Status refused = writer.Write(std::string(10, 'x') + "\n");
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().Is(kLineTooLong));
  EXPECT_FALSE(fs::exists(path_));

  ASSERT_TRUE(writer.Write("fits\n").has_value());
  // 11 bytes without a line feed are refused as well, so the limit counts every byte of the write.
  ASSERT_FALSE(writer.Write(std::string(11, 'y')).has_value());
  // "fits\n" (5 bytes) plus these 10 would make 15, so the file rotates first; refused writes
  // leave no trace in either file.
  ASSERT_TRUE(writer.Write(std::string(9, 'z') + "\n").has_value());  // exactly the limit
  writer.WaitForBackgroundWork();
  EXPECT_EQ(ReadFile(path_), std::string(9, 'z') + "\n");
  EXPECT_EQ(Gunzip(dir_ + "/kelto-admin-2025-03-01T14-07-09.123.log.gz"), "fits\n");
}

TEST_F(RotatingWriterTest, ReportsFailureWhenDirectoryCannotBeMade) {
  { std::ofstream(dir_ + "/plain-file") << "x"; }
  // The directory cannot be created because a regular file stands where it should be. Each write
  // returns an error, and the failure is reported on standard error with the path.
  RotatingWriter writer(dir_ + "/plain-file/kelto-admin.log");
  ::testing::internal::CaptureStderr();
  Status first = writer.Write("lost\n");
  Status second = writer.Write("lost too\n");
  std::string reported = ::testing::internal::GetCapturedStderr();
  EXPECT_FALSE(first.has_value());
  EXPECT_FALSE(second.has_value());
  EXPECT_NE(reported.find("plain-file"), std::string::npos) << reported;
}

TEST_F(RotatingWriterTest, ConcurrentWritersKeepEveryLineWhole) {
  RotatingWriterOptions options = SmallOptions(1000);
  options.max_copies = 0;  // keep every copy so that all lines can be counted
  // A 1000-byte limit forces many rotations while the threads write, and real time lets
  // compression of one copy overlap with the next rotation.
  options.clock = {};      // real time, rotations race with compression
  RotatingWriter writer(path_, options);

  constexpr int kThreads = 4;
  constexpr int kLinesPerThread = 300;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&writer, t] {
      for (int i = 0; i < kLinesPerThread; ++i) {
        std::string line = "thread " + std::to_string(t) + " line " + std::to_string(i) + " " +
                           std::string(static_cast<size_t>(i % 40), '.') + "\n";
        ASSERT_TRUE(writer.Write(line).has_value());
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  writer.WaitForBackgroundWork();

  // Lines are collected from every file, compressed or not. Each must match its exact generated
  // text, so a torn or interleaved line fails, and the count shows no line was lost across
  // rotations.
  std::string all;
  for (const std::string& name : Files()) {
    all += name.ends_with(".gz") ? Gunzip(dir_ + "/" + name) : ReadFile(dir_ + "/" + name);
  }
  std::istringstream lines(all);
  std::string line;
  int count = 0;
  while (std::getline(lines, line)) {
    int t = -1, i = -1;
    ASSERT_EQ(std::sscanf(line.c_str(), "thread %d line %d", &t, &i), 2) << line;
    EXPECT_EQ(line, "thread " + std::to_string(t) + " line " + std::to_string(i) + " " +
                        std::string(static_cast<size_t>(i % 40), '.'));
    ++count;
  }
  EXPECT_EQ(count, kThreads * kLinesPerThread);
}

}  // namespace
}  // namespace kelto
