// File: tests/support/process.h
//
// Starts a program as a child process with its own environment, collects
// what it prints, and waits for it or signals it. Used by the process-level
// tests of the built executable.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelto::testing {

class ChildProcess {
 public:
  // Starts `program` with `args` and exactly the environment `env` (plus
  // this process's PATH, unless `env` has one). Standard output and error go
  // to files in `output_dir`.
  ChildProcess(const std::string& program, const std::vector<std::string>& args,
               const std::map<std::string, std::string>& env, const std::string& output_dir);
  // Stops a process still running with SIGTERM, and with SIGKILL when it has
  // not ended 30 s later. A test whose contract includes the exit status
  // signals and waits itself.
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Waits up to `timeout` for the exit; the exit status, or nullopt when it
  // is still running (or died of a signal: then -signal).
  std::optional<int> Wait(std::chrono::milliseconds timeout);
  void Signal(int signal);
  bool IsRunning();
  pid_t pid() const { return pid_; }

  std::string Stdout() const;
  std::string Stderr() const;

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
  std::string stdout_path_;
  std::string stderr_path_;
};

// A port on 127.0.0.1 that was free a moment ago.
int FreeLoopbackPort();

// Waits until something accepts TCP connections on 127.0.0.1:port.
bool WaitForPort(int port, std::chrono::milliseconds timeout);

// A TCP connection to 127.0.0.1:port, or -1; from the loopback address
// `source` (127.0.0.2 and up are all this host's) when one is named.
int ConnectLoopback(int port, const char* source = nullptr);
// Sends every byte (never raising SIGPIPE); false once a send fails.
bool SendAll(int fd, std::string_view bytes);
// Everything received until the peer closes (or resets) the connection, or
// until `timeout` passes without it.
std::string ReadUntilClosed(int fd, std::chrono::milliseconds timeout);

// How many of `fds` the server has closed, once `settle` has passed with no
// further one closing.
size_t ClosedOf(const std::vector<int>& fds, std::chrono::milliseconds settle);

// A fresh directory under the system's temporary directory, removed with its
// contents when the object goes away.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string Join(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& content, int mode = 0644);

}  // namespace kelto::testing

namespace kelto::testing {
bool Exists(const std::string& path);
}  // namespace kelto::testing
