#include "util/exec.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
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

// Spawn attributes: a process group of the child's own (so that everything
// it starts can be killed together), every signal back at its default
// disposition and an empty signal mask. Without the last two the command
// would inherit the server's blocked SIGTERM and SIGINT and its ignored
// SIGPIPE, and a hung command could not be stopped with `kill`.
int InitSpawnAttributes(posix_spawnattr_t* attr) {
  if (int rc = posix_spawnattr_init(attr); rc != 0) return rc;
  sigset_t all;
  sigset_t none;
  sigfillset(&all);
  sigemptyset(&none);
  int rc = posix_spawnattr_setflags(
      attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  if (rc == 0) rc = posix_spawnattr_setpgroup(attr, 0);
  if (rc == 0) rc = posix_spawnattr_setsigdefault(attr, &all);
  if (rc == 0) rc = posix_spawnattr_setsigmask(attr, &none);
  if (rc != 0) posix_spawnattr_destroy(attr);
  return rc;
}

// True once the child has ended; it is left unreaped, so its process group
// cannot be reused while we still signal it.
bool HasEnded(pid_t pid) {
  siginfo_t info{};
  return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
         info.si_pid == pid;
}

// Starts `bash -c command` with both output streams on one pipe, reads the
// pipe until it closes and the shell has ended, kills what is left of the
// process group and reaps the shell. An error means the command did not run
// to an end we could observe (or ran past `time_limit`); its text is the
// cause.
std::expected<Finished, std::string> RunShell(std::string_view command,
                                              std::chrono::milliseconds time_limit) {
  const auto deadline = std::chrono::steady_clock::now() + time_limit;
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
  posix_spawnattr_t attr;
  bool have_attr = false;
  if (rc == 0) {
    rc = InitSpawnAttributes(&attr);
    have_attr = rc == 0;
  }

  std::string command_text(command);
  char arg0[] = "bash";
  char arg1[] = "-c";
  char* argv[] = {arg0, arg1, command_text.data(), nullptr};
  pid_t pid = -1;
  if (rc == 0) rc = posix_spawnp(&pid, "bash", &actions, &attr, argv, environ);
  if (have_attr) posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  ::close(write_fd);
  if (rc != 0) {
    ::close(read_fd);
    return std::unexpected(ErrnoText("posix_spawnp bash", rc));
  }

  // The shell's end is watched through a pidfd alongside the pipe. Without
  // one (a kernel before 5.3) the wait is cut into short slices instead.
  // (The system call directly: this C library's header lacks C linkage.)
  const int pid_fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  Finished finished;
  std::string failure;
  bool pipe_open = true;
  bool ended = false;
  char buffer[65536];
  while (pipe_open || !ended) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) {
      failure = fmt::format("timed out after {} ms", time_limit.count());
      break;
    }
    auto wait = std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
    if (!ended && pid_fd < 0) wait = std::min(wait, std::chrono::milliseconds(10));
    pollfd fds[2];
    nfds_t count = 0;
    if (pipe_open) fds[count++] = pollfd{.fd = read_fd, .events = POLLIN, .revents = 0};
    if (!ended && pid_fd >= 0) fds[count++] = pollfd{.fd = pid_fd, .events = POLLIN, .revents = 0};
    if (::poll(fds, count, static_cast<int>(wait.count())) < 0) {
      if (errno == EINTR) continue;
      failure = ErrnoText("poll", errno);
      break;
    }
    if (pipe_open && fds[0].revents != 0) {
      ssize_t n = ::read(read_fd, buffer, sizeof(buffer));
      if (n > 0) {
        if (finished.output.size() + static_cast<size_t>(n) > kMaxExecOutputBytes) {
          failure = fmt::format("output larger than {} bytes", kMaxExecOutputBytes);
          break;
        }
        finished.output.append(buffer, static_cast<size_t>(n));
      } else if (n == 0) {
        pipe_open = false;
      } else if (errno != EINTR) {
        failure = ErrnoText("read", errno);
        break;
      }
    }
    if (!ended) ended = HasEnded(pid);
  }

  // Whatever is left of the group goes: all of it after a failure, and after
  // a normal end anything the command left running in the background. The
  // shell is not reaped yet, so the group id still names this group.
  ::kill(-pid, SIGKILL);
  ::close(read_fd);
  if (pid_fd >= 0) ::close(pid_fd);

  pid_t waited;
  do {
    waited = ::waitpid(pid, &finished.wait_status, 0);
  } while (waited < 0 && errno == EINTR);
  if (!failure.empty()) return std::unexpected(failure);
  if (waited < 0) return std::unexpected(ErrnoText("waitpid", errno));
  return finished;
}

std::string DescribeStatus(int wait_status) {
  if (WIFEXITED(wait_status)) return fmt::format("exit status {}", WEXITSTATUS(wait_status));
  if (WIFSIGNALED(wait_status)) return fmt::format("signal: {}", strsignal(WTERMSIG(wait_status)));
  return fmt::format("wait status {}", wait_status);
}

}  // namespace

Result<std::string> Exec(std::string_view command, std::chrono::milliseconds time_limit) {
  std::expected<Finished, std::string> run = RunShell(command, time_limit);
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

Result<ProbeOutput> ExecProbe(std::string_view command, std::chrono::milliseconds time_limit) {
  std::expected<Finished, std::string> run = RunShell(command, time_limit);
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
