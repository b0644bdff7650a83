// File: http/request_log.h
//
// The request-log layer: one application-log line for every request that
// passes through it, written after the rest of the chain has answered.
//
//   {"clientIP":"203.0.113.7","latencyTime":12,"level":"info",
//    "msg":"GET /api/peers → 200 (12 ms)","reqMethod":"GET",
//    "reqPath":"/api/peers","reqQueryKeys":"page,size","statusCode":200,
//    "time":"2025-03-01 14:07:09"}
//
// Level by status: 500 and above error, 400 to 499 warning, below 400 info.
// Query values are never logged, only the parameter names. The path and the
// parameter names are each cut to kLoggedTextBytes (CutForLog), so that a
// line stays short whatever a client sends.
//
// Two forms. LogHandler logs every request; it stands behind guards that
// have already checked the caller (the machine endpoint's token).
// RequestLogHandler stands in front of the sign-in and logs a request that
// was answered without a signed-in caller at most lines_per_second times a
// second per client address (Context::ClientIP); the lines it leaves out are
// counted, and the count is written as one warning line per client and
// second:
//
//   {"clientIP":"203.0.113.7","level":"warning",
//    "msg":"suppressed 15 request log lines from 203.0.113.7",
//    "suppressedLines":15,"time":"2025-03-01 14:07:10"}
//
// The count of a second is written by the first request through the same
// handler (any client, signed in or not) in a later second; there is no
// timer. Counts not yet written when the process stops are lost. A flood
// from one address thus adds at most lines_per_second + 1 short lines a
// second to the log, however fast it comes, and cannot rotate older lines
// out of the kept files within seconds.
//
// Thread-safe: LogHandler keeps no state; the limiter takes its own lock.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "http/context.h"
#include "util/mutex.h"
#include "util/thread_annotations.h"

namespace kelto::http {

// Bytes of the path, and of the parameter names, that a line holds at most.
inline constexpr size_t kLoggedTextBytes = 256;

// Notes the start time, runs the rest of the chain, then logs the request.
void LogHandler(Context& c);

// "GET /api/peers → 200 (12 ms)". The caller cuts the path.
std::string RequestLogMessage(std::string_view method, std::string_view path, int status,
                              int64_t elapsed_ms);

// The distinct names of the URL's query parameters, sorted ascending and
// joined by ","; empty when the query has none.
std::string requestQueryKeys(const Request& request);

// `text` when it has at most `max_bytes` bytes; else its first `max_bytes`
// bytes or fewer, ending on a UTF-8 character boundary, followed by "…".
std::string CutForLog(std::string_view text, size_t max_bytes = kLoggedTextBytes);

struct RequestLogLimitOptions {
  int64_t lines_per_second = 10;  // per client address; > 0
  // Addresses tracked within one second. Past it the address seen first in
  // that second is forgotten (its count written) to make room.
  size_t max_clients = 4096;
};

// Which request-log lines of unsigned requests are written: at most
// lines_per_second per client in each whole second of the clock, counted
// from the clock's epoch.
class RequestLogLimiter {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  // The time source; tests pass a fake one.
  using Clock = std::function<TimePoint()>;

  // Lines left out for one client in a second that has ended.
  struct Suppressed {
    std::string client;
    int64_t count = 0;
  };

  // A null `clock` reads std::chrono::steady_clock.
  explicit RequestLogLimiter(RequestLogLimitOptions options = {}, Clock clock = nullptr);
  RequestLogLimiter(const RequestLogLimiter&) = delete;
  RequestLogLimiter& operator=(const RequestLogLimiter&) = delete;

  // True when a line for an unsigned request from `client` may be written
  // now; false counts it as left out. Appends to `ended` the counts that
  // are due: those of a second that has ended, and that of a client
  // forgotten to make room.
  bool Admit(const std::string& client, std::vector<Suppressed>* ended) LOCKS_EXCLUDED(mu_);

  // Only appends the counts that are due (for a request that is logged
  // whatever its client has sent).
  void CollectEnded(std::vector<Suppressed>* ended) LOCKS_EXCLUDED(mu_);

  // Addresses tracked in the current second.
  size_t TrackedClients() const LOCKS_EXCLUDED(mu_);

 private:
  struct Client {
    int64_t written = 0;
    int64_t suppressed = 0;
  };

  // Starts the second of `now` when it is a later one, handing over the
  // counts of the second that ended.
  void AdvanceTo(TimePoint now, std::vector<Suppressed>* ended) EXCLUSIVE_LOCKS_REQUIRED(mu_);

  const RequestLogLimitOptions options_;
  const Clock clock_;

  mutable Mutex mu_;
  int64_t second_ GUARDED_BY(mu_) = 0;  // whole seconds of the clock
  std::unordered_map<std::string, Client> clients_ GUARDED_BY(mu_);
  std::deque<std::string> arrival_ GUARDED_BY(mu_);  // clients_'s keys, first seen first
};

// The request-log layer in front of the sign-in. A request counts as signed
// in when the chain has stored a value under `signed_in_key` in the context
// by the time it returns (the administrator's claims); such a line is always
// written. Every other line goes through the limiter. Copies share the
// limiter.
//
// `shown_path`, when given, is written in place of every request's path: for
// routes whose path carries a secret ("/sub/<redacted>").
class RequestLogHandler {
 public:
  RequestLogHandler(std::shared_ptr<RequestLogLimiter> limiter, std::string signed_in_key,
                    std::optional<std::string> shown_path = std::nullopt)
      : limiter_(std::move(limiter)),
        signed_in_key_(std::move(signed_in_key)),
        shown_path_(std::move(shown_path)) {}
  void operator()(Context& c) const;

 private:
  std::shared_ptr<RequestLogLimiter> limiter_;
  std::string signed_in_key_;
  std::optional<std::string> shown_path_;
};

}  // namespace kelto::http
