// The shell-command runners: combined output, exit statuses, signals, a
// shell that cannot be started, what the child inherits, and quoting.
#include "util/exec.h"

#include <fcntl.h>
#include <unistd.h>

#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "store/store_fixture.h"
#include "support/log_file.h"
#include "support/process.h"

namespace kelto {
namespace {

using ::testing::HasSubstr;

class MetricsExecTest : public testing::LogFileTest {};

TEST_F(MetricsExecTest, CollectsBothStreamsInOrder) {
  Result<std::string> out = Exec("echo one; echo two 1>&2; printf three");
  ASSERT_TRUE(out.has_value()) << out.error().message();
  EXPECT_EQ(*out, "one\ntwo\nthree");

  Result<ProbeOutput> probe = ExecProbe("echo state; echo more 1>&2");
  ASSERT_TRUE(probe.has_value()) << probe.error().message();
  EXPECT_EQ(probe->output, "state\nmore\n");
  EXPECT_EQ(probe->exit_status, 0);
}

// A command that ran and failed is an error for Exec (output dropped) and a
// result for ExecProbe (output and status kept, -1 for a signal).
TEST_F(MetricsExecTest, NonZeroStatusAndSignals) {
  struct Case {
    const char* command;
    int probe_status;
    const char* probe_output;
  };
  const Case kCases[] = {
      {"echo inactive; exit 3", 3, "inactive\n"},
      {"echo partial; kill -KILL $$", -1, "partial\n"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.command);
    Result<std::string> out = Exec(c.command);
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error().message(), std::string("execute command failed cmd: ") + c.command);

    Result<ProbeOutput> probe = ExecProbe(c.command);
    ASSERT_TRUE(probe.has_value()) << probe.error().message();
    EXPECT_EQ(probe->exit_status, c.probe_status);
    EXPECT_EQ(probe->output, c.probe_output);
  }
  std::vector<std::string> lines = Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_THAT(lines[0], HasSubstr("execute command failed cmd: echo inactive; exit 3 err: exit status 3"));
  EXPECT_THAT(lines[0], HasSubstr(R"("level":"error")"));
}

TEST_F(MetricsExecTest, ShellThatCannotStartIsAnError) {
  ScopedEnv no_bash("PATH", dir_.path());
  Result<ProbeOutput> probe = ExecProbe("true");
  ASSERT_FALSE(probe.has_value());
  EXPECT_EQ(probe.error().message(), "probe command failed cmd: true");
  Result<std::string> out = Exec("true");
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().message(), "execute command failed cmd: true");
  std::vector<std::string> lines = Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_THAT(lines[0], HasSubstr("probe command failed cmd: true err: posix_spawnp bash"));
}

// The child sees no descriptor of ours, even one opened without O_CLOEXEC,
// and reads an empty standard input instead of ours.
TEST_F(MetricsExecTest, ChildInheritsNoDescriptorAndNoInput) {
  int fd = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::dup2(fd, 77), 77);
  ::close(fd);
  Result<std::string> out =
      Exec("if [ -e /proc/self/fd/77 ]; then echo leaked; else echo closed; fi; cat; echo end");
  ::close(77);
  ASSERT_TRUE(out.has_value()) << out.error().message();
  EXPECT_EQ(*out, "closed\nend\n");
}

TEST_F(MetricsExecTest, ShellQuoteSurvivesTheShell) {
  const std::string kWords[] = {
      "/usr/local/bin/hysteria", "", "it's", "a b\tc", "$(touch pwned)", "`id`; rm -rf x", "\\'\"",
  };
  for (const std::string& word : kWords) {
    SCOPED_TRACE(word);
    Result<std::string> out = Exec("cd " + ShellQuote(dir_.path()) + " && printf %s " + ShellQuote(word));
    ASSERT_TRUE(out.has_value()) << out.error().message();
    EXPECT_EQ(*out, word);
  }
  EXPECT_FALSE(testing::Exists(dir_.Join("pwned")));
}

}  // namespace
}  // namespace kelto
