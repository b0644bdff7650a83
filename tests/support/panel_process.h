// File: tests/support/panel_process.h
//
// The built kelto-admin run as its own process the way the process-level
// tests run it, for the tests and benchmarks that talk to it over plain
// sockets: temporary data and log folders, a stand-in hysteria executable
// and configuration, the machine secret and the first administrator from
// the environment, a free loopback port. Beside it, the small pieces of a
// raw HTTP/1.1 client those programs share.
//
//   PanelProcess panel(KELTO_ADMIN_BIN);
//   std::string why;
//   if (!panel.Start(&why)) ...;
//   std::optional<HttpAnswer> health =
//       HttpExchange(panel.port(), "GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n", 5s);
//
// Not thread-safe, except the free functions, which keep no state.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "support/process.h"

namespace kelto::testing {

class PanelProcess {
 public:
  static constexpr std::string_view kMachineSecret = "machine-secret-for-tests";
  static constexpr std::string_view kAdminUser = "adminuser";
  static constexpr std::string_view kAdminPassword = "initial-password-1";

  // `binary` is the kelto-admin to run; `extra_env` is added to (or
  // replaces entries of) the environment the process tests use.
  explicit PanelProcess(std::string binary, std::map<std::string, std::string> extra_env = {});
  // Stops the process if it still runs (as ~ChildProcess does); the folders
  // go with it.
  ~PanelProcess();
  PanelProcess(const PanelProcess&) = delete;
  PanelProcess& operator=(const PanelProcess&) = delete;

  // Starts the panel on a free port and waits until GET /healthz answers
  // 200 on a fresh connection. False, with what the process printed in
  // `*why`, when it did not within `timeout`.
  bool Start(std::string* why, std::chrono::milliseconds timeout = std::chrono::seconds(30));

  // SIGTERM, then the exit status (nullopt when it did not stop in time).
  std::optional<int> Stop(std::chrono::milliseconds timeout = std::chrono::seconds(30));

  int port() const { return port_; }
  pid_t pid() const { return child_ ? child_->pid() : -1; }
  ChildProcess* child() { return child_.get(); }
  std::string DataDir() const { return dir_.Join("data"); }
  std::string LogDir() const { return dir_.Join("log"); }

 private:
  std::string binary_;
  TempDir dir_;
  std::map<std::string, std::string> env_;
  int port_ = 0;
  std::unique_ptr<ChildProcess> child_;
};

// A User-Agent the API accepts (it refuses scanners and command-line
// fetchers).
inline constexpr std::string_view kBrowserAgent = "Mozilla/5.0 (X11; Linux x86_64) kelto-tests";

// One answer read off a connection.
struct HttpAnswer {
  int status = 0;        // 0 when no status line arrived
  std::string head;      // the status line and the header fields
  std::string body;      // as far as it arrived
  bool complete = false; // the head and the whole announced body arrived
  bool closed = false;   // the peer closed (or reset) the connection
};

// Reads one answer from `fd` until it is complete, the peer closes the
// connection or `timeout` passes. A body without Content-Length runs to the
// close. Bytes past the answer are dropped.
HttpAnswer ReadHttpAnswer(int fd, std::chrono::milliseconds timeout);

// Reads and drops what arrives on `fd` until the peer closes (or resets)
// the connection: true, or false when `timeout` passed first.
bool WaitForClose(int fd, std::chrono::milliseconds timeout);

// Sends `request` on a new connection to 127.0.0.1:port and reads the
// answer; nullopt when no connection could be made or the request could not
// be sent.
std::optional<HttpAnswer> HttpExchange(int port, std::string_view request,
                                       std::chrono::milliseconds timeout);

// Signs in with `username` and `password` (POST /api/auth/login); the
// access token, or an empty string with the answer (or what went wrong) in
// `*why`.
std::string SignIn(int port, std::string_view username, std::string_view password,
                   std::string* why);

// GET /api/admin/me with `token` on a new connection: true when the signed-in
// administrator's record came back within `timeout`. Unlike /healthz, which
// the I/O thread answers itself, this route runs on a worker, so an answer
// shows that a worker was free. What came back otherwise goes to `*why`.
bool AdminMeAnswers(int port, std::string_view token, std::chrono::milliseconds timeout,
                    std::string* why);

// A field of /proc/<pid>/status in KiB ("VmRSS", "VmHWM"), or -1.
int64_t ProcessStatusKiB(pid_t pid, std::string_view field);

// Lowers the process's VmHWM to its VmRSS now, so that the next peak is
// measured from here. False where the kernel does not allow it.
bool ResetPeakResident(pid_t pid);


}  // namespace kelto::testing
