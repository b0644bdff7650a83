/*
 * Writes one structured log line per request after the chain has answered, with a level by status,
 * elapsed milliseconds, client address, method, cut path and the distinct query parameter names.
 * Both handlers register an after-answer hook and only then call Next, so the elapsed time covers
 * the whole chain. The hook of RequestLogHandler asks a shared RequestLogLimiter whether to write.
 * The limiter keeps per-client counts for the current whole second under its mutex and hands back
 * counts that are due, which the hook writes as warnings before its own line.
 */
#include "http/request_log.h"

#include <chrono>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "util/log.h"

namespace kelto::http {

namespace {

LogLevel LevelForStatus(int status) {
  if (status >= 500) return LogLevel::kError;
  if (status >= 400) return LogLevel::kWarning;
  return LogLevel::kInfo;
}

using SteadyClock = std::chrono::steady_clock;

int64_t ElapsedMillis(SteadyClock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - start)
      .count();
}

// The shown path, when given, replaces the request path before the cut. The query-key field is
// added only when the request has at least one parameter.
void WriteRequestLine(const Context& c, const std::string& client, int64_t elapsed_ms,
                      const std::string* shown_path = nullptr) {
  const int status = c.status();
  const Request& request = c.request();
  const std::string path = CutForLog(shown_path != nullptr ? *shown_path : request.path);

  std::vector<LogField> fields = {
      {"statusCode", status},
      {"latencyTime", elapsed_ms},
      {"clientIP", client},
      {"reqMethod", request.method},
      {"reqPath", path},
  };
  std::string query_keys = requestQueryKeys(request);
  if (!query_keys.empty()) fields.push_back({"reqQueryKeys", CutForLog(query_keys)});

  LogWith(LevelForStatus(status), RequestLogMessage(request.method, path, status, elapsed_ms),
          std::move(fields));
}

void WriteSuppressed(const std::vector<RequestLogLimiter::Suppressed>& ended) {
  for (const RequestLogLimiter::Suppressed& entry : ended) {
    LogWith(LogLevel::kWarning,
            fmt::format("suppressed {} request log lines from {}", entry.count, entry.client),
            {{"clientIP", entry.client}, {"suppressedLines", entry.count}});
  }
}

}  // namespace

// The lines are written once the answer is final, which for a deferred
// answer is after the chain has returned.
void LogHandler(Context& c) {
  const auto start = SteadyClock::now();
  c.AfterAnswer([start](Context& c) { WriteRequestLine(c, c.ClientIP(), ElapsedMillis(start)); });
  c.Next();
}

void RequestLogHandler::operator()(Context& c) const {
  const auto start = SteadyClock::now();
  // By value: the hook may outlive this call.
  c.AfterAnswer([limiter = limiter_, signed_in_key = signed_in_key_, shown_path = shown_path_,
                 start](Context& c) {
    const int64_t elapsed_ms = ElapsedMillis(start);
    const std::string client = c.ClientIP();

    std::vector<RequestLogLimiter::Suppressed> ended;
    bool write = true;
    // This runs after the chain, so a value stored during sign-in counts. Signed-in lines skip the
    // limiter but still flush due counts, so a past second's count need not wait for an unsigned
    // request.
    if (c.Get(signed_in_key) != nullptr) {
      limiter->CollectEnded(&ended);
    } else {
      write = limiter->Admit(client, &ended);
    }
    // Due counts are written before this request's line, so a finished second's warning comes
    // ahead of lines from the later second.
    WriteSuppressed(ended);
    if (write) {
      WriteRequestLine(c, client, elapsed_ms, shown_path.has_value() ? &*shown_path : nullptr);
    }
  });
  c.Next();
}

std::string RequestLogMessage(std::string_view method, std::string_view path, int status,
                              int64_t elapsed_ms) {
  return fmt::format("{} {} → {} ({} ms)", method, path, status, elapsed_ms);
}

std::string requestQueryKeys(const Request& request) {
  // Params is a multimap ordered by name: equal names are adjacent.
  std::string keys;
  const std::string* previous = nullptr;
  for (const auto& [name, value] : request.params) {
    // Since equal names are adjacent, comparing with the previous name alone gives distinct names:
    // a=1&a=2&b=3 yields "a,b".
    if (previous != nullptr && *previous == name) continue;
    if (previous != nullptr) keys.push_back(',');
    keys += name;
    previous = &name;
  }
  return keys;
}

std::string CutForLog(std::string_view text, size_t max_bytes) {
  if (text.size() <= max_bytes) return std::string(text);
  // text[end] is the first byte left out. When it continues a character
  // (10xxxxxx), that character began before the cut and goes too; a
  // character has at most three continuation bytes.
  size_t end = max_bytes;
  // Example with max_bytes 4 and "abc€…", where € takes bytes 3 to 5: text[4] is a continuation
  // byte, so end drops to 3, where the lead byte stops the loop, giving "abc…".
  for (int i = 0; i < 3 && end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80;
       ++i) {
    --end;
  }
  std::string cut(text.substr(0, end));
  cut += "…";
  return cut;
}

RequestLogLimiter::RequestLogLimiter(RequestLogLimitOptions options, Clock clock)
    : options_(options),
      clock_(clock ? std::move(clock) : Clock([] { return SteadyClock::now(); })) {
  // Starting at the current second means a first Admit in that same second advances nothing.
  second_ = std::chrono::floor<std::chrono::seconds>(clock_().time_since_epoch()).count();
}

void RequestLogLimiter::AdvanceTo(TimePoint now, std::vector<Suppressed>* ended) {
  const int64_t second =
      std::chrono::floor<std::chrono::seconds>(now.time_since_epoch()).count();
  // A clock reading in the same or an earlier second keeps the counts; only a later second hands
  // them over, in arrival order, and starts empty.
  if (second <= second_) return;
  for (const std::string& client : arrival_) {
    const Client& counts = clients_.at(client);
    if (counts.suppressed > 0) ended->push_back({client, counts.suppressed});
  }
  clients_.clear();
  arrival_.clear();
  second_ = second;
}

bool RequestLogLimiter::Admit(const std::string& client, std::vector<Suppressed>* ended) {
  MutexLock lock(&mu_);
  AdvanceTo(clock_(), ended);
  auto it = clients_.find(client);
  if (it == clients_.end()) {
    // The address seen first this second is evicted and its suppressed count reported early. With
    // the map full, a returning evicted address starts again with zero written.
    if (clients_.size() >= options_.max_clients && !arrival_.empty()) {
      auto oldest = clients_.find(arrival_.front());
      if (oldest->second.suppressed > 0) {
        ended->push_back({oldest->first, oldest->second.suppressed});
      }
      clients_.erase(oldest);
      arrival_.pop_front();
    }
    it = clients_.emplace(client, Client{}).first;
    arrival_.push_back(client);
  }
  Client& counts = it->second;
  // With lines_per_second 10, the eleventh request in one second returns false and its suppressed
  // count becomes 1.
  if (counts.written < options_.lines_per_second) {
    ++counts.written;
    return true;
  }
  ++counts.suppressed;
  return false;
}

void RequestLogLimiter::CollectEnded(std::vector<Suppressed>* ended) {
  MutexLock lock(&mu_);
  AdvanceTo(clock_(), ended);
}

size_t RequestLogLimiter::TrackedClients() const {
  MutexLock lock(&mu_);
  return clients_.size();
}

}  // namespace kelto::http
