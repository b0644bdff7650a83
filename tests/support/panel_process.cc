#include "support/panel_process.h"

#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

namespace kelto::testing {
namespace {

using Clock = std::chrono::steady_clock;

// Clamped at zero because poll treats a negative timeout as "wait forever"; once the deadline has
// passed, poll returns at once instead of blocking.
int RemainingMs(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return static_cast<int>(std::max<int64_t>(0, left.count()));
}

// The value of header field `name` in `head`, matched without regard to
// case; empty when absent.
std::string HeaderValue(std::string_view head, std::string_view name) {
  // The search starts after the first CRLF, so the status line itself is never taken for a header
  // field. Each round takes the text between `at + 2` and the next CRLF as one line, or up to the
  // end of `head` for the last line.
  size_t at = head.find("\r\n");
  while (at != std::string_view::npos && at + 2 < head.size()) {
    size_t start = at + 2;
    size_t end = head.find("\r\n", start);
    std::string_view line = head.substr(start, end == std::string_view::npos ? end : end - start);
    // The colon must sit exactly at `name.size()`, so the whole field name has to match and a
    // space before the colon never matches. For example, in "Content-Length: 12" the colon is at
    // 14, which is the length of "Content-Length".
    size_t colon = line.find(':');
    if (colon == name.size() &&
        std::equal(name.begin(), name.end(), line.begin(), [](char a, char b) {
          return std::tolower(static_cast<unsigned char>(a)) ==
                 std::tolower(static_cast<unsigned char>(b));
        })) {
      // Only spaces are trimmed from either end of the value; a tab stays part of it.
      std::string_view value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
      while (!value.empty() && value.back() == ' ') value.remove_suffix(1);
      return std::string(value);
    }
    // When no further CRLF was found, `end` is npos and the loop stops after this last line.
    at = end;
  }
  return "";
}

}  // namespace

PanelProcess::PanelProcess(std::string binary, std::map<std::string, std::string> extra_env)
    : binary_(std::move(binary)) {
  const std::string config = dir_.Join("hysteria/config.yaml");
  WriteFile(config, "listen: :443\n", 0600);
  const std::string hysteria = dir_.Join("hysteria/hysteria");
  WriteFile(hysteria, "#!/bin/sh\n", 0755);
  env_ = {
      {"KELTO_DATA_DIR", DataDir()},
      {"KELTO_LOG_DIR", LogDir()},
      {"KELTO_HYSTERIA_CONFIG", config},
      {"KELTO_HYSTERIA_BIN", hysteria},
      {"KELTO_HYSTERIA_TRAFFIC_STATS_SECRET", std::string(kMachineSecret)},
      {"KELTO_ADMIN_USER", std::string(kAdminUser)},
      {"KELTO_ADMIN_INITIAL_PASSWORD", std::string(kAdminPassword)},
      {"KELTO_ADMIN_CON_PASS", "installer-peer-secret"},
  };
  // `extra_env` is taken by value, so its strings are moved rather than copied.
  for (auto& [key, value] : extra_env) env_[key] = std::move(value);
}

// The child is stopped first, while `dir_` still holds its output files and its data and log
// folders.
PanelProcess::~PanelProcess() { child_.reset(); }

// The port is chosen before the spawn and passed to the child as `-p <port>`. Each probe uses a
// fresh connection with `Connection: close` and a 2 s read limit, with 50 ms between probes.
// Calling Start again replaces `child_`, and the old child is stopped by its destructor.
bool PanelProcess::Start(std::string* why, std::chrono::milliseconds timeout) {
  port_ = FreeLoopbackPort();
  child_ = std::make_unique<ChildProcess>(binary_, std::vector<std::string>{"-p", std::to_string(port_)},
                                          env_, dir_.path());
  const Clock::time_point deadline = Clock::now() + timeout;
  // The loop also ends when the child exits. A panel that dies during start-up then fails at once
  // with its output, instead of waiting out `timeout`.
  while (Clock::now() < deadline && child_->IsRunning()) {
    std::optional<HttpAnswer> health = HttpExchange(
        port_, "GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n",
        std::chrono::seconds(2));
    // `health` is nullopt while nothing listens yet, because the connect fails.
    if (health && health->status == 200) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  *why = "the panel did not answer GET /healthz with 200; it printed:\n" + child_->Stdout() +
         child_->Stderr();
  return false;
}

// Wait caches the exit status. The later ~ChildProcess then finds the child gone and sends no more
// signals.
std::optional<int> PanelProcess::Stop(std::chrono::milliseconds timeout) {
  if (!child_) return std::nullopt;
  child_->Signal(SIGTERM);
  return child_->Wait(timeout);
}

// Bytes build up in `text`. The end of the head is looked for on every round until it is found.
// The completeness check runs before each poll, so an answer that is already whole in the buffer
// returns without another wait.
HttpAnswer ReadHttpAnswer(int fd, std::chrono::milliseconds timeout) {
  const Clock::time_point deadline = Clock::now() + timeout;
  HttpAnswer answer;
  std::string text;
  size_t head_end = std::string::npos;
  std::optional<size_t> length;
  char buffer[16384];
  while (true) {
    if (head_end == std::string::npos) {
      head_end = text.find("\r\n\r\n");
      if (head_end != std::string::npos) {
        answer.head = text.substr(0, head_end);
        // The status code starts at offset 9, right after "HTTP/1.x ". In "HTTP/1.1 200 OK", atoi
        // reads from offset 9 and gives 200. A head shorter than 12 bytes cannot hold a
        // three-digit code, so `status` stays 0.
        if (answer.head.starts_with("HTTP/1.") && answer.head.size() >= 12) {
          answer.status = std::atoi(answer.head.c_str() + 9);
        }
        std::string announced = HeaderValue(answer.head, "Content-Length");
        if (!announced.empty()) length = std::strtoull(announced.c_str(), nullptr, 10);
      }
    }
    // Once the head is found, `text` holds at least `head_end + 4` bytes, so the subtraction
    // cannot wrap. Example: head_end 40, length 5 and 49 bytes read give 49 - 40 - 4 = 5, so the
    // answer is complete; any bytes past the fifth are cut off by the substr.
    if (head_end != std::string::npos && length && text.size() - head_end - 4 >= *length) {
      answer.body = text.substr(head_end + 4, *length);
      answer.complete = true;
      return answer;
    }
    pollfd ready{.fd = fd, .events = POLLIN, .revents = 0};
    // A timeout or a poll error ends the read without marking the connection as closed.
    if (::poll(&ready, 1, RemainingMs(deadline)) <= 0) break;
    ssize_t n = ::recv(fd, buffer, sizeof(buffer), 0);
    // A return of 0 is an orderly close, and a negative return is a reset or an error. Both count
    // as closed.
    if (n <= 0) {
      answer.closed = true;
      break;
    }
    text.append(buffer, static_cast<size_t>(n));
  }
  // With a Content-Length that was not reached, the answer stays incomplete. Without any head, the
  // raw bytes go into `head` so the caller can show them.
  if (head_end != std::string::npos) {
    answer.body = text.substr(head_end + 4);
    // Without a length, the close ends the body.
    answer.complete = !length && answer.closed;
  } else {
    answer.head = text;
  }
  return answer;
}

// Returns true on the first recv that reports a close or reset. Returns false on a poll timeout or
// poll error. Any data that arrives before that is discarded.
bool WaitForClose(int fd, std::chrono::milliseconds timeout) {
  const Clock::time_point deadline = Clock::now() + timeout;
  char buffer[16384];
  while (true) {
    pollfd ready{.fd = fd, .events = POLLIN, .revents = 0};
    if (::poll(&ready, 1, RemainingMs(deadline)) <= 0) return false;
    if (::recv(fd, buffer, sizeof(buffer), 0) <= 0) return true;
  }
}

// The socket is closed on every path. nullopt is returned only for a failed connect or send; an
// answer that timed out or is incomplete is still returned.
std::optional<HttpAnswer> HttpExchange(int port, std::string_view request,
                                       std::chrono::milliseconds timeout) {
  int fd = ConnectLoopback(port);
  if (fd < 0) return std::nullopt;
  if (!SendAll(fd, request)) {
    ::close(fd);
    return std::nullopt;
  }
  HttpAnswer answer = ReadHttpAnswer(fd, timeout);
  ::close(fd);
  return answer;
}

// The JSON keys are "username" and "pass", and Content-Length is the byte size of the dumped body.
// The reply is parsed without exceptions, so a body that is not JSON yields a discarded value,
// which fails `is_object()`.
std::string SignIn(int port, std::string_view username, std::string_view password,
                   std::string* why) {
  const std::string body =
      nlohmann::json{{"username", username}, {"pass", password}}.dump();
  const std::string request =
      "POST /api/auth/login HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: " +
      std::string(kBrowserAgent) +
      "\r\nContent-Type: application/json\r\nConnection: close\r\nContent-Length: " +
      std::to_string(body.size()) + "\r\n\r\n" + body;
  std::optional<HttpAnswer> answer = HttpExchange(port, request, std::chrono::seconds(30));
  if (!answer || !answer->complete) {
    *why = answer ? "an incomplete answer: " + answer->head : std::string("no connection");
    return "";
  }
  nlohmann::json parsed = nlohmann::json::parse(answer->body, nullptr, false);
  // The checks short-circuit in order, so `operator[]` only ever runs on a parsed object. A
  // missing "data" key is inserted as null and then fails `is_object()`.
  if (answer->status == 200 && parsed.is_object() && parsed["data"].is_object() &&
      parsed["data"]["accessToken"].is_string()) {
    return parsed["data"]["accessToken"].get<std::string>();
  }
  *why = answer->head + "\r\n\r\n" + answer->body;
  return "";
}

// Built like SignIn, but the reply must also carry "code" 20000. `value("code", 0)` gives 0 when
// the key is absent, which counts as a failure.
bool AdminMeAnswers(int port, std::string_view token, std::chrono::milliseconds timeout,
                    std::string* why) {
  const std::string request = "GET /api/admin/me HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: " +
                              std::string(kBrowserAgent) + "\r\nAuthorization: Bearer " +
                              std::string(token) + "\r\nConnection: close\r\n\r\n";
  std::optional<HttpAnswer> answer = HttpExchange(port, request, timeout);
  if (!answer || !answer->complete) {
    *why = answer ? "no whole answer in time: " + answer->head : std::string("no connection");
    return false;
  }
  nlohmann::json parsed = nlohmann::json::parse(answer->body, nullptr, false);
  if (answer->status == 200 && parsed.is_object() && parsed.value("code", 0) == 20000 &&
      parsed["data"].is_object() && parsed["data"]["username"].is_string()) {
    return true;
  }
  *why = answer->head + "\r\n\r\n" + answer->body;
  return false;
}

// Only the first line that starts with "<field>:" is used. The colon keeps, for example, "VmRSS"
// from matching a longer field name. atoll skips the whitespace after the colon and stops at "
// kB", so "VmRSS:   12345 kB" gives 12345. The result is -1 when the file cannot be read or the
// field is absent.
int64_t ProcessStatusKiB(pid_t pid, std::string_view field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  const std::string prefix = std::string(field) + ":";
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with(prefix)) return std::atoll(line.c_str() + prefix.size());
  }
  return -1;
}

bool ResetPeakResident(pid_t pid) {
  // "5" resets the peak resident size (Documentation/filesystems/proc.rst).
  std::ofstream clear("/proc/" + std::to_string(pid) + "/clear_refs");
  clear << "5";
  clear.flush();
  // The stream state after the flush reports both a failure to open the file and a refused write.
  return static_cast<bool>(clear);
}


}  // namespace kelto::testing
