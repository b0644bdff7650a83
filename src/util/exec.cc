#include "util/exec.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include <fmt/format.h>

#include "util/log.h"

extern char** environ;

namespace kelto {
namespace {

struct Finished {
  std::string output;
  int wait_status = 0;
};

std::string ErrnoText(std::string_view call, int err) {
  return fmt::format("{}: {}", call, std::strerror(err));
}

// Starts `bash -c command` with both output streams on one pipe, reads the
// pipe to its end and reaps the child. An error means the command did not
// run to an end we could observe; its text is the cause.
std::expected<Finished, std::string> RunShell(std::string_view command) {
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return std::unexpected(ErrnoText("pipe2", errno));
  const int read_fd = pipe_fds[0];
  const int write_fd = pipe_fds[1];

  posix_spawn_file_actions_t actions;
  if (int rc = posix_spawn_file_actions_init(&actions); rc != 0) {
    ::close(read_fd);
    ::close(write_fd);
    return std::unexpected(ErrnoText("posix_spawn_file_actions_init", rc));
  }
  int rc = posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (rc == 0) rc = posix_spawn_file_actions_adddup2(&actions, write_fd, 1);
  if (rc == 0) rc = posix_spawn_file_actions_adddup2(&actions, write_fd, 2);
  // Descriptors other threads opened without O_CLOEXEC (sockets, database
  // files) must not reach the command.
  if (rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(&actions, 3);

  std::string command_text(command);
  char arg0[] = "bash";
  char arg1[] = "-c";
  char* argv[] = {arg0, arg1, command_text.data(), nullptr};
  pid_t pid = -1;
  if (rc == 0) rc = posix_spawnp(&pid, "bash", &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(write_fd);
  if (rc != 0) {
    ::close(read_fd);
    return std::unexpected(ErrnoText("posix_spawnp bash", rc));
  }

  Finished finished;
  std::string read_error;
  char buffer[4096];
  for (;;) {
    ssize_t n = ::read(read_fd, buffer, sizeof(buffer));
    if (n > 0) {
      finished.output.append(buffer, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) read_error = ErrnoText("read", errno);
    break;
  }
  // Closing first lets a child still writing end on SIGPIPE instead of
  // blocking the wait below.
  ::close(read_fd);

  pid_t waited;
  do {
    waited = ::waitpid(pid, &finished.wait_status, 0);
  } while (waited < 0 && errno == EINTR);
  if (waited < 0) return std::unexpected(ErrnoText("waitpid", errno));
  if (!read_error.empty()) return std::unexpected(read_error);
  return finished;
}

std::string DescribeStatus(int wait_status) {
  if (WIFEXITED(wait_status)) return fmt::format("exit status {}", WEXITSTATUS(wait_status));
  if (WIFSIGNALED(wait_status)) return fmt::format("signal: {}", strsignal(WTERMSIG(wait_status)));
  return fmt::format("wait status {}", wait_status);
}

}  // namespace

Result<std::string> Exec(std::string_view command) {
  std::expected<Finished, std::string> run = RunShell(command);
  std::string cause;
  if (!run.has_value()) {
    cause = run.error();
  } else if (!WIFEXITED(run->wait_status) || WEXITSTATUS(run->wait_status) != 0) {
    cause = DescribeStatus(run->wait_status);
  } else {
    return std::move(run->output);
  }
  LogError("execute command failed cmd: {} err: {}", command, cause);
  return Fail(fmt::format("execute command failed cmd: {}", command));
}

Result<ProbeOutput> ExecProbe(std::string_view command) {
  std::expected<Finished, std::string> run = RunShell(command);
  if (!run.has_value()) {
    LogError("probe command failed cmd: {} err: {}", command, run.error());
    return Fail(fmt::format("probe command failed cmd: {}", command));
  }
  ProbeOutput probe{.output = std::move(run->output), .exit_status = -1};
  if (WIFEXITED(run->wait_status)) probe.exit_status = WEXITSTATUS(run->wait_status);
  return probe;
}

std::string ShellQuote(std::string_view text) {
  std::string quoted = "'";
  for (char ch : text) {
    if (ch == '\'') {
      quoted += "'\\''";
    } else {
      quoted += ch;
    }
  }
  quoted += '\'';
  return quoted;
}

}  // namespace kelto
