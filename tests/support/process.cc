/*
 * Starts a program as a forked child with exactly the given environment, sends its output to
 * files, and reaps it with a cached exit status. The destructor escalates from SIGTERM to SIGKILL.
 * Alongside it sit loopback TCP helpers for picking ports, connecting, sending, reading to close
 * and counting closed sockets, plus TempDir and plain file helpers. A ChildProcess must be reaped
 * through Wait (or IsRunning, which calls it); Signal and the destructor rely on the status that
 * Wait caches.
 */
#include "support/process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace kelto::testing {

ChildProcess::ChildProcess(const std::string& program, const std::vector<std::string>& args,
                           const std::map<std::string, std::string>& env,
                           const std::string& output_dir) {
  // This process's pid plus a per-process counter give every ChildProcess its own pair of output
  // files, for example child-<pid>-0.out and child-<pid>-0.err.
  static int counter = 0;
  std::string stem = output_dir + "/child-" + std::to_string(::getpid()) + "-" +
                     std::to_string(counter++);
  stdout_path_ = stem + ".out";
  stderr_path_ = stem + ".err";

  // The program path itself is argv[0].
  std::vector<std::string> argv_storage = {program};
  argv_storage.insert(argv_storage.end(), args.begin(), args.end());
  std::vector<std::string> env_storage;
  // A PATH is added only when `env` lacks one. It is this process's PATH, or "/usr/bin:/bin" when
  // that is unset.
  if (env.count("PATH") == 0) {
    const char* path = std::getenv("PATH");
    env_storage.push_back(std::string("PATH=") + (path ? path : "/usr/bin:/bin"));
  }
  for (const auto& [key, value] : env) env_storage.push_back(key + "=" + value);
  // Sanitizer options and TZ pass through to the child unless `env` sets them itself. An
  // instrumented child then follows the runner's settings, and its local time matches the
  // runner's.
  for (const char* key : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TZ"}) {
    if (const char* value = std::getenv(key); value != nullptr && env.count(key) == 0) {
      env_storage.push_back(std::string(key) + "=" + value);
    }
  }

  // The argv and envp arrays point into the storage vectors and are built before the fork. The
  // vectors stay alive in the child up to execve, so the child calls only open, dup2, sigprocmask,
  // execve and _exit after forking.
  std::vector<char*> argv;
  for (std::string& arg : argv_storage) argv.push_back(arg.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (std::string& entry : env_storage) envp.push_back(entry.data());
  envp.push_back(nullptr);

  // A failed fork throws, so no ChildProcess is ever left with a pid of -1.
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    // Both output files are truncated, so Stdout() and Stderr() show only this child's output.
    int out = ::open(stdout_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int err = ::open(stderr_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int in = ::open("/dev/null", O_RDONLY);
    ::dup2(out, 1);
    ::dup2(err, 2);
    ::dup2(in, 0);
    // The test runner may have signals blocked; the child starts clean.
    sigset_t none;
    // If execve fails, the child leaves with _exit(127) below. Wait then reports 127, and _exit
    // skips the copied atexit handlers and stdio buffers inherited from the parent.
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execve(program.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
}

// A child that has already been reaped gets no signal at all.
ChildProcess::~ChildProcess() {
  if (!IsRunning()) return;
  // A clean stop first, so that a sanitizer build's leak check runs at the
  // exit; SIGKILL only for a process that does not stop.
  ::kill(pid_, SIGTERM);
  // A value from Wait means the child exited within 30 s of SIGTERM. Otherwise SIGKILL follows,
  // with up to 5 s more to reap it.
  if (Wait(std::chrono::seconds(30)).has_value()) return;
  ::kill(pid_, SIGKILL);
  Wait(std::chrono::seconds(5));
}

// The status is returned from the cache once the child has been reaped, because waitpid cannot
// report it a second time. A normal exit gives its code; death by a signal gives the negated
// signal number, so SIGTERM (15) gives -15. With a zero timeout there is exactly one WNOHANG
// check.
std::optional<int> ChildProcess::Wait(std::chrono::milliseconds timeout) {
  if (status_) return status_;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    int raw = 0;
    pid_t done = ::waitpid(pid_, &raw, WNOHANG);
    if (done == pid_) {
      status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : -WTERMSIG(raw);
      return status_;
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// Nothing is sent after the child has been reaped, since its pid may by then belong to another
// process.
void ChildProcess::Signal(int signal) {
  if (!status_) ::kill(pid_, signal);
}

// This is a non-blocking check. It reaps a finished child and caches its status as a side effect.
bool ChildProcess::IsRunning() { return !Wait(std::chrono::milliseconds(0)).has_value(); }

std::string ChildProcess::Stdout() const { return ReadFile(stdout_path_); }
std::string ChildProcess::Stderr() const { return ReadFile(stderr_path_); }

// Binding to port 0 lets the kernel choose the port, and getsockname reads it back. The socket is
// then closed so the caller can bind the port.
int FreeLoopbackPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
  socklen_t length = sizeof(addr);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length);
  int port = ntohs(addr.sin_port);
  ::close(fd);
  return port;
}

// One connect is tried every 20 ms until the deadline, and each successful connection is closed
// again at once.
bool WaitForPort(int port, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    int fd = ConnectLoopback(port);
    if (fd >= 0) {
      ::close(fd);
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// Binding to `source` before connecting fixes the local address; the destination is always
// 127.0.0.1. The socket is closed on every failure, so -1 never leaves an open descriptor behind.
int ConnectLoopback(int port, const char* source) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (source != nullptr) {
    sockaddr_in local{};
    local.sin_family = AF_INET;
    if (::inet_pton(AF_INET, source, &local.sin_addr) != 1 ||
        ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof(local)) != 0) {
      ::close(fd);
      return -1;
    }
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Partial sends are resumed from where they stopped. MSG_NOSIGNAL turns a write to a closed peer
// into a failed send (EPIPE) instead of SIGPIPE. Empty input returns true without calling send.
bool SendAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// The milliseconds are split into seconds and microseconds, so 2500 becomes 2 s and 500000 µs.
// SO_RCVTIMEO limits each recv rather than the whole read, and it stays set on the socket
// afterwards. A zero timeout sets no limit at all.
std::string ReadUntilClosed(int fd, std::chrono::milliseconds timeout) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  std::string text;
  char buffer[16384];
  for (ssize_t n; (n = ::recv(fd, buffer, sizeof(buffer), 0)) > 0;) text.append(buffer, n);
  return text;
}

// Each round polls every socket not yet seen. A socket with any event gets one non-blocking 1-byte
// recv: 0 or an error counts as closed, while a received byte counts as open. Either way that
// socket is not polled again. The count is returned once a whole `settle` passes with no event.
size_t ClosedOf(const std::vector<int>& fds, std::chrono::milliseconds settle) {
  std::vector<pollfd> polled;
  for (int fd : fds) polled.push_back({.fd = fd, .events = POLLIN | POLLRDHUP, .revents = 0});
  size_t closed = 0;
  for (;;) {
    const int ready = ::poll(polled.data(), polled.size(), static_cast<int>(settle.count()));
    if (ready <= 0) return closed;
    for (pollfd& p : polled) {
      if (p.revents == 0) continue;
      char byte;
      if (::recv(p.fd, &byte, 1, MSG_DONTWAIT) <= 0) ++closed;
      // poll skips negative descriptors. `-fd - 1` maps fd 0 to -1, which plain negation would
      // leave at 0; fd 5 becomes -6.
      p.fd = -p.fd - 1;  // not polled again
      p.revents = 0;
    }
  }
}

TempDir::TempDir() {
  std::string pattern = std::filesystem::temp_directory_path().string() + "/kelto-test-XXXXXX";
  // mkdtemp replaces the XXXXXX in `pattern` in place and creates the directory with mode 0700.
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::filesystem::remove_all(path_, ec);
}

// A file that cannot be opened yields an empty string.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

void WriteFile(const std::string& path, const std::string& content, int mode) {
  // Missing parent directories are created first.
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  {
    // The inner scope closes the stream, so the content is on disk before chmod. chmod also sets
    // the mode on a file that already existed, which opening it would not change.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
  }
  ::chmod(path.c_str(), static_cast<mode_t>(mode));
}

}  // namespace kelto::testing

namespace kelto::testing {
bool Exists(const std::string& path) { return std::filesystem::exists(path); }
}  // namespace kelto::testing
