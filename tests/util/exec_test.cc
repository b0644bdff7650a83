// The shell-command runners: combined output, exit statuses, signals, a
// shell that cannot be started, what the child inherits, the time and output
// limits, and quoting.
#include "util/exec.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "store/store_fixture.h"
#include "support/log_file.h"
#include "support/process.h"

namespace kelto {
namespace {

using ::testing::HasSubstr;
using namespace std::chrono_literals;

// Commands that end on their own finish far within this.
constexpr std::chrono::milliseconds kLimit = 20s;

// True once `pid` no longer runs: gone, or a zombie waiting for its parent.
// Waits up to two seconds for a killed process to finish dying.
bool EndsSoon(pid_t pid) {
  for (int i = 0; i < 200; ++i) {
    std::string stat = testing::Exists("/proc/" + std::to_string(pid) + "/stat")
                           ? testing::ReadFile("/proc/" + std::to_string(pid) + "/stat")
                           : "";
    size_t paren = stat.rfind(')');
    if (stat.empty() || paren == std::string::npos || stat.substr(paren + 2, 1) == "Z") return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

class MetricsExecTest : public testing::LogFileTest {
 protected:
  // The process id a command wrote to `name` in the test folder.
  pid_t PidIn(const std::string& name) {
    std::string text = testing::ReadFile(dir_.Join(name));
    return text.empty() ? -1 : static_cast<pid_t>(std::stol(text));
  }
};

TEST_F(MetricsExecTest, CollectsBothStreamsInOrder) {
  Result<std::string> out = Exec("echo one; echo two 1>&2; printf three", kLimit);
  ASSERT_TRUE(out.has_value()) << out.error().message();
  EXPECT_EQ(*out, "one\ntwo\nthree");

  Result<ProbeOutput> probe = ExecProbe("echo state; echo more 1>&2", kLimit);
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
    Result<std::string> out = Exec(c.command, kLimit);
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error().message(), std::string("execute command failed cmd: ") + c.command);

    Result<ProbeOutput> probe = ExecProbe(c.command, kLimit);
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
  Result<ProbeOutput> probe = ExecProbe("true", kLimit);
  ASSERT_FALSE(probe.has_value());
  EXPECT_EQ(probe.error().message(), "probe command failed cmd: true");
  Result<std::string> out = Exec("true", kLimit);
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
      Exec("if [ -e /proc/self/fd/77 ]; then echo leaked; else echo closed; fi; cat; echo end",
           kLimit);
  ::close(77);
  ASSERT_TRUE(out.has_value()) << out.error().message();
  EXPECT_EQ(*out, "closed\nend\n");
}

// The server blocks SIGTERM and SIGINT (its signal thread waits for them)
// and ignores SIGPIPE; the command starts with none of that, so `kill` ends
// it and a closed pipe stops it. What counts is the program the shell starts
// (bash ignores SIGQUIT for itself and restores it for its children). The C
// library's spawn leaves its two reserved signals, 32 and 33, ignored, which
// no program can use and which the C library sets up again where it needs
// them; they are the only exception.
TEST_F(MetricsExecTest, ChildStartsWithDefaultSignalsAndAnEmptyMask) {
  sigset_t blocked;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGTERM);
  sigaddset(&blocked, SIGINT);
  sigset_t previous_mask;
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &blocked, &previous_mask), 0);
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction previous_pipe {};
  ASSERT_EQ(sigaction(SIGPIPE, &ignore, &previous_pipe), 0);

  Result<std::string> out = Exec("grep -E '^Sig(Blk|Ign):' /proc/self/status", kLimit);

  sigaction(SIGPIPE, &previous_pipe, nullptr);
  pthread_sigmask(SIG_SETMASK, &previous_mask, nullptr);
  ASSERT_TRUE(out.has_value()) << out.error().message();
  uint64_t blocked_bits = ~uint64_t{0};
  uint64_t ignored_bits = ~uint64_t{0};
  ASSERT_EQ(std::sscanf(out->c_str(), "SigBlk: %" SCNx64 " SigIgn: %" SCNx64, &blocked_bits,
                        &ignored_bits),
            2)
      << *out;
  constexpr uint64_t kReservedSignals = (uint64_t{1} << 31) | (uint64_t{1} << 32);
  EXPECT_EQ(blocked_bits, 0u) << *out;
  EXPECT_EQ(ignored_bits & ~kReservedSignals, 0u) << *out;
}

// A command still going at the time limit is killed with everything it
// started, reaped, and fails like a failed command; the log says why.
TEST_F(MetricsExecTest, CommandPastTheTimeLimitIsKilledWithItsGroup) {
  struct Case {
    const char* name;
    std::string command;
    const char* pid_file;  // where a process that must be gone wrote its id
  };
  const std::string folder = ShellQuote(dir_.path());
  const Case kCases[] = {
      {"sleeps past the limit", "sleep 30 & echo $! > " + folder + "/sleeper; wait", "sleeper"},
      // The shell ends at once; its child keeps the output pipe open.
      {"grandchild holds the pipe", "sleep 30 & echo $! > " + folder + "/grandchild; echo started",
       "grandchild"},
      // The pipe closes at once; the shell goes on.
      {"closes its output and stays",
       "exec >&- 2>&-; sleep 30 & echo $! > " + folder + "/closed; wait", "closed"},
      // Deaf to SIGTERM, SIGINT and SIGHUP on its own account.
      {"ignores the polite signals",
       "trap '' TERM INT HUP; sleep 30 & echo $! > " + folder + "/deaf; wait", "deaf"},
  };

  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const size_t logged = Lines().size();
    Result<std::string> out = Exec(c.command, 300ms);
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error().message(), "execute command failed cmd: " + c.command);
    std::vector<std::string> lines = Lines();
    ASSERT_EQ(lines.size(), logged + 1);
    EXPECT_THAT(lines.back(), HasSubstr("err: timed out after 300 ms"));
    pid_t pid = PidIn(c.pid_file);
    ASSERT_GT(pid, 0);
    EXPECT_TRUE(EndsSoon(pid)) << "process " << pid << " still runs";
  }

  // The probing runner fails the same way instead of reporting a status.
  Result<ProbeOutput> probe = ExecProbe("echo waiting; sleep 30", 300ms);
  ASSERT_FALSE(probe.has_value());
  EXPECT_EQ(probe.error().message(), "probe command failed cmd: echo waiting; sleep 30");
  EXPECT_THAT(Lines().back(), HasSubstr("probe command failed cmd: echo waiting; sleep 30 err: "
                                        "timed out after 300 ms"));
}

// A command that ends in time leaves nothing behind either: a background
// process it started (and detached from the pipe) goes with it.
TEST_F(MetricsExecTest, BackgroundLeftoversOfAFinishedCommandAreKilled) {
  Result<std::string> out = Exec(
      "sleep 30 > /dev/null 2>&1 & echo $! > " + ShellQuote(dir_.Join("leftover")) + "; echo done",
      kLimit);
  ASSERT_TRUE(out.has_value()) << out.error().message();
  EXPECT_EQ(*out, "done\n");
  pid_t pid = PidIn("leftover");
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(EndsSoon(pid)) << "process " << pid << " still runs";
}

// Output past the cap stops the command instead of growing without bound;
// output up to it is kept whole.
TEST_F(MetricsExecTest, OutputPastTheCapFails) {
  Result<std::string> full = Exec(fmt::format("head -c {} /dev/zero", kMaxExecOutputBytes), kLimit);
  ASSERT_TRUE(full.has_value()) << full.error().message();
  EXPECT_EQ(full->size(), kMaxExecOutputBytes);

  const std::string endless = "while :; do cat /dev/zero; done";
  Result<std::string> out = Exec(endless, kLimit);
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().message(), "execute command failed cmd: " + endless);
  EXPECT_THAT(Lines().back(),
              HasSubstr(fmt::format("err: output larger than {} bytes", kMaxExecOutputBytes)));
}

TEST_F(MetricsExecTest, ShellQuoteSurvivesTheShell) {
  const std::string kWords[] = {
      "/usr/local/bin/hysteria", "", "it's", "a b\tc", "$(touch pwned)", "`id`; rm -rf x", "\\'\"",
  };
  for (const std::string& word : kWords) {
    SCOPED_TRACE(word);
    Result<std::string> out =
        Exec("cd " + ShellQuote(dir_.path()) + " && printf %s " + ShellQuote(word), kLimit);
    ASSERT_TRUE(out.has_value()) << out.error().message();
    EXPECT_EQ(*out, word);
  }
  EXPECT_FALSE(testing::Exists(dir_.Join("pwned")));
}

}  // namespace
}  // namespace kelto
