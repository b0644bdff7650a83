#include "hysteria/traffic_stats.h"

#include <atomic>
#include <condition_variable>
#include <expected>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string_view>
#include <thread>
#include <utility>

#include <fmt/format.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "store/store_errors.h"
#include "util/log.h"
#include "util/mutex.h"
#include "util/thread_annotations.h"

namespace kelto {
namespace {

using Clock = std::chrono::steady_clock;
using json = nlohmann::json;

constexpr std::chrono::milliseconds kDefaultDeadline{3000};

// Once a request is past its deadline the watchdog repeats the stop this
// often until the request returns: a stop that lands before the request has
// taken its socket finds nothing to shut down.
constexpr std::chrono::milliseconds kStopRepeat{20};

// How much longer than the deadline a single read or write may wait.
constexpr std::chrono::milliseconds kBackstopMargin{100};

// Idle connections are reused only while younger than this. Servers close
// idle keep-alive connections after a few seconds, and a request written into
// a connection the server is closing fails.
constexpr std::chrono::seconds kMaxIdle{2};
constexpr size_t kMaxIdlePerPort = 64;

std::atomic<int64_t> g_deadline_ms{kDefaultDeadline.count()};

// Stops the clients of requests whose deadline has passed. httplib's own
// time-outs bound each socket operation, not the exchange; Client::stop() may
// be called from another thread and shuts the socket down, which ends
// whatever the request is waiting for.
class DeadlineWatchdog {
 public:
  DeadlineWatchdog() : thread_([this] { Run(); }) {}

  ~DeadlineWatchdog() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      quitting_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }

  DeadlineWatchdog(const DeadlineWatchdog&) = delete;
  DeadlineWatchdog& operator=(const DeadlineWatchdog&) = delete;

  // From `deadline` on, stops `client` until disarmed.
  uint64_t Arm(std::shared_ptr<httplib::Client> client, Clock::time_point deadline) {
    std::lock_guard<std::mutex> lock(mu_);
    uint64_t id = next_id_++;
    armed_.emplace(id, Armed{std::move(client), deadline, false});
    due_.emplace(deadline, id);
    // Wake the watchdog only when it would otherwise sleep past this
    // deadline; most deadlines come after the one it already waits for.
    if (deadline < sleeping_until_) cv_.notify_one();
    return id;
  }

  // True when the client has been stopped, or is being stopped right now:
  // such a client must not be used again.
  bool Disarm(uint64_t id) {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = armed_.find(id);
    bool stopped = it->second.stopped;
    due_.erase({it->second.due, id});
    armed_.erase(it);
    return stopped;
  }

 private:
  struct Armed {
    std::shared_ptr<httplib::Client> client;
    Clock::time_point due;
    bool stopped;
  };

  void Run() {
    std::unique_lock<std::mutex> lock(mu_);
    while (!quitting_) {
      if (due_.empty()) {
        sleeping_until_ = Clock::time_point::max();
        cv_.wait(lock);
        sleeping_until_ = Clock::time_point::min();
        continue;
      }
      auto [due, id] = *due_.begin();
      if (Clock::now() < due) {
        sleeping_until_ = due;
        cv_.wait_until(lock, due);
        sleeping_until_ = Clock::time_point::min();
        continue;
      }
      due_.erase(due_.begin());
      Armed& armed = armed_.at(id);
      armed.stopped = true;
      armed.due = Clock::now() + kStopRepeat;
      due_.emplace(armed.due, id);
      std::shared_ptr<httplib::Client> client = armed.client;
      // stop() waits while the request is connecting (bounded by its
      // connection time-out), so the lock is not held across it.
      lock.unlock();
      client->stop();
      client.reset();
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  bool quitting_ = false;                              // guarded by mu_
  // When the watchdog's current sleep ends; min() while it is awake and will
  // look at due_ again anyway.
  Clock::time_point sleeping_until_ = Clock::time_point::min();  // guarded by mu_
  uint64_t next_id_ = 1;                               // guarded by mu_
  std::map<uint64_t, Armed> armed_;                    // guarded by mu_
  std::set<std::pair<Clock::time_point, uint64_t>> due_;  // guarded by mu_
  std::thread thread_;  // last: it starts running in the constructor
};

DeadlineWatchdog& Watchdog() {
  static DeadlineWatchdog watchdog;
  return watchdog;
}

// Idle keep-alive clients per port, newest last.
class ConnectionPool {
 public:
  // A client for `port`: the most recently returned idle one, or a new one.
  std::shared_ptr<httplib::Client> Take(int port) {
    std::vector<std::shared_ptr<httplib::Client>> expired;  // closed outside the lock
    {
      MutexLock lock(&mu_);
      auto it = idle_.find(port);
      if (it != idle_.end()) {
        std::vector<Idle>& idle = it->second;
        const Clock::time_point oldest_usable = Clock::now() - kMaxIdle;
        size_t fresh = 0;
        while (fresh < idle.size() && idle[fresh].since < oldest_usable) ++fresh;
        for (size_t i = 0; i < fresh; ++i) expired.push_back(std::move(idle[i].client));
        idle.erase(idle.begin(), idle.begin() + static_cast<std::ptrdiff_t>(fresh));
        if (!idle.empty()) {
          std::shared_ptr<httplib::Client> client = std::move(idle.back().client);
          idle.pop_back();
          if (idle.empty()) idle_.erase(it);
          return client;
        }
        idle_.erase(it);
      }
    }
    auto client = std::make_shared<httplib::Client>("127.0.0.1", port);
    client->set_keep_alive(true);
    // The request head and body go out in separate writes; with Nagle on, the
    // second waits for the delayed acknowledgement of the first.
    client->set_tcp_nodelay(true);
    return client;
  }

  // Keeps `client` for the next request to `port`.
  void Return(int port, std::shared_ptr<httplib::Client> client) {
    std::shared_ptr<httplib::Client> surplus;  // closed outside the lock
    MutexLock lock(&mu_);
    std::vector<Idle>& idle = idle_[port];
    idle.push_back(Idle{std::move(client), Clock::now()});
    if (idle.size() > kMaxIdlePerPort) {
      surplus = std::move(idle.front().client);
      idle.erase(idle.begin());
    }
  }

 private:
  struct Idle {
    std::shared_ptr<httplib::Client> client;
    Clock::time_point since;
  };

  Mutex mu_;
  std::map<int, std::vector<Idle>> idle_ GUARDED_BY(mu_);
};

ConnectionPool& Pool() {
  static ConnectionPool pool;
  return pool;
}

// What came of one exchange.
struct Exchange {
  bool completed = false;  // a 200 answer was read to its end
  int status = 0;          // 0 when no answer head arrived
  std::string reason;      // reason phrase of the status line
  std::string body;        // when asked for
  std::string failure;     // why the exchange ended early, when it did
};

std::string TransportErrorText(httplib::Error error) {
  switch (error) {
    case httplib::Error::Connection:
      return "could not connect";
    case httplib::Error::ConnectionTimeout:
      return "connect timed out";
    case httplib::Error::Read:
      return "connection closed or read failed";
    case httplib::Error::Write:
      return "write failed";
    case httplib::Error::Canceled:
      return "canceled";
    case httplib::Error::Success:
      return "";
    default:
      return "transport error " + httplib::to_string(error);
  }
}

bool IsValidHeaderValue(const std::string& value) {
  return value.find_first_of(std::string_view("\r\n\0", 3)) == std::string::npos;
}

enum class Body { kKeep, kDiscard };

// Sends one request to 127.0.0.1:port under the deadline. `json_body` is sent
// as application/json when given. A 200 answer is read to its end (kept or
// discarded); the body of any other answer is never read.
Exchange Send(int port, const char* method, const std::string& path, const std::string& secret,
              const std::string* json_body, Body body_mode) {
  const std::chrono::milliseconds budget(g_deadline_ms.load(std::memory_order_relaxed));
  const Clock::time_point deadline = Clock::now() + budget;
  const auto deadline_text = [&] { return fmt::format("deadline of {} ms exceeded", budget.count()); };
  Exchange exchange;
  if (!IsValidHeaderValue(secret)) {
    exchange.failure = "invalid header field value for \"Authorization\"";
    return exchange;
  }

  for (int attempt = 0;; ++attempt) {
    exchange = Exchange{};
    std::shared_ptr<httplib::Client> client = Pool().Take(port);
    const bool reused = client->is_socket_open() != 0;
    const Clock::duration remaining = deadline - Clock::now();
    if (remaining <= Clock::duration::zero()) {
      exchange.failure = deadline_text();
      return exchange;
    }
    // httplib waits in whole milliseconds, rounded down; rounding up keeps
    // its waits from ending before the deadline. The watchdog cannot
    // interrupt a connect, so the connect's own time-out is the deadline.
    // Reads and writes are ended by the watchdog; their time-outs are only a
    // backstop should it be late.
    const auto remaining_ms = std::chrono::ceil<std::chrono::milliseconds>(remaining);
    client->set_connection_timeout(remaining_ms);
    client->set_read_timeout(remaining_ms + kBackstopMargin);
    client->set_write_timeout(remaining_ms + kBackstopMargin);

    httplib::Request request;
    request.method = method;
    request.path = path;
    request.headers.emplace("Authorization", secret);
    if (json_body != nullptr) {
      request.headers.emplace("Content-Type", "application/json");
      request.body = *json_body;
    }
    request.response_handler = [&exchange](const httplib::Response& response) {
      exchange.status = response.status;
      exchange.reason = response.reason;
      return response.status == 200;
    };
    request.content_receiver = [&exchange, deadline, body_mode](const char* data, size_t size,
                                                                uint64_t, uint64_t) {
      if (Clock::now() >= deadline) return false;
      if (body_mode == Body::kKeep) exchange.body.append(data, size);
      return true;
    };

    const uint64_t watch = Watchdog().Arm(client, deadline);
    httplib::Response response;
    httplib::Error error = httplib::Error::Success;
    const bool ok = client->send(request, response, error);
    const bool stopped = Watchdog().Disarm(watch);

    if (ok) {
      exchange.completed = true;
      if (!stopped) Pool().Return(port, std::move(client));
      return exchange;
    }
    const bool past_deadline =
        stopped || error == httplib::Error::ConnectionTimeout || Clock::now() >= deadline;
    // A reused connection that the server closed while it lay idle fails
    // before any answer; one more try on a new connection is what a fresh
    // connection would have given in the first place.
    if (attempt == 0 && reused && !past_deadline && exchange.status == 0 &&
        (error == httplib::Error::Read || error == httplib::Error::Write)) {
      continue;
    }
    exchange.failure = past_deadline ? deadline_text() : TransportErrorText(error);
    return exchange;
  }
}

// Logs and returns the failure of an exchange that did not end with a whole
// 200 answer; nothing when it did. A KickUsers that got its 200 head
// succeeds whatever happens to the body after it.
std::optional<Error> CheckExchange(const Exchange& exchange, std::string_view operation,
                                   std::string_view method_word, const std::string& url,
                                   bool needs_body) {
  if (exchange.completed) return std::nullopt;
  if (exchange.status == 200) {
    if (!needs_body) return std::nullopt;
    LogError("Hysteria2 io read err: {}",
             exchange.failure.empty() ? "body ended early" : exchange.failure);
    return Error(kHttpConnectionError);
  }
  std::string transport_error;
  if (exchange.status == 0 && !exchange.failure.empty()) {
    transport_error = fmt::format("{} \"{}\": {}", method_word, url, exchange.failure);
  }
  LogError("Hysteria2 {} failed: {}", operation,
           describeFailure(transport_error, exchange.status, exchange.reason));
  return Error(kHttpConnectionError);
}

// The URL of `path` on the API's port; a port that cannot form one is logged
// as "Hysteria2 <operation> NewRequest err: ..." and gives kSystemError.
Result<std::string> RequestUrl(int64_t port, std::string_view operation, std::string_view path) {
  std::string url = fmt::format("http://127.0.0.1:{}{}", port, path);
  if (port >= 1 && port <= 65535) return url;
  LogError("Hysteria2 {} NewRequest err: parse \"{}\": invalid port {}", operation, url, port);
  return kSystemError;
}

// A JSON integer that fits 64 signed bits; null counts as 0 (as if absent).
std::expected<int64_t, std::string> ToInt64(const json& value, const std::string& key) {
  if (value.is_null()) return 0;
  if (value.is_number_unsigned()) {
    uint64_t unsigned_value = value.get<uint64_t>();
    if (unsigned_value <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      return static_cast<int64_t>(unsigned_value);
    }
  } else if (value.is_number_integer()) {
    return value.get<int64_t>();
  }
  return std::unexpected(
      fmt::format("cannot decode {} of \"{}\" into a 64-bit integer", value.type_name(), key));
}

// The answer body as a JSON object; `null` is taken as an empty object.
std::expected<json, std::string> ParseObject(std::string_view body) {
  json document;
  try {
    document = json::parse(body);
  } catch (const json::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
  if (document.is_null()) return json::object();
  if (!document.is_object()) {
    return std::unexpected(fmt::format("cannot decode {} into a map", document.type_name()));
  }
  return document;
}

}  // namespace

std::expected<Hysteria2TrafficMap, std::string> DecodeTrafficAnswer(std::string_view body) {
  std::expected<json, std::string> document = ParseObject(body);
  if (!document.has_value()) return std::unexpected(document.error());
  Hysteria2TrafficMap traffic;
  for (const auto& [id, value] : document->items()) {
    Hysteria2UserTraffic user;
    if (value.is_object()) {
      for (const auto& [field, target] : {std::pair{"tx", &user.tx}, std::pair{"rx", &user.rx}}) {
        auto it = value.find(field);
        if (it == value.end()) continue;
        std::expected<int64_t, std::string> number = ToInt64(*it, id + "." + field);
        if (!number.has_value()) return std::unexpected(number.error());
        *target = *number;
      }
    } else if (!value.is_null()) {
      return std::unexpected(
          fmt::format("cannot decode {} of \"{}\" into a traffic record", value.type_name(), id));
    }
    traffic[id] = user;
  }
  return traffic;
}

std::expected<Hysteria2OnlineMap, std::string> DecodeOnlineAnswer(std::string_view body) {
  std::expected<json, std::string> document = ParseObject(body);
  if (!document.has_value()) return std::unexpected(document.error());
  Hysteria2OnlineMap online;
  for (const auto& [id, value] : document->items()) {
    std::expected<int64_t, std::string> devices = ToInt64(value, id);
    if (!devices.has_value()) return std::unexpected(devices.error());
    online[id] = *devices;
  }
  return online;
}

std::string describeFailure(const std::string& transport_error, int status,
                            const std::string& reason) {
  if (!transport_error.empty()) return transport_error;
  if (status == 0) return "no response";
  if (reason.empty()) return fmt::format("unexpected status {}", status);
  return fmt::format("unexpected status {} {}", status, reason);
}

void TEST_SetTrafficStatsDeadline(std::chrono::milliseconds deadline) {
  g_deadline_ms.store(deadline.count() > 0 ? deadline.count() : kDefaultDeadline.count());
}

namespace {

// GET of `path` decoded into a map; `operation` names the call in the log.
template <typename Map>
Result<Map> GetDecoded(int64_t port, std::string_view operation, const std::string& path,
                       const std::string& secret,
                       std::expected<Map, std::string> (*decode)(std::string_view)) {
  const std::string url = TRY(RequestUrl(port, operation, path));
  Exchange exchange = Send(static_cast<int>(port), "GET", path, secret, nullptr, Body::kKeep);
  if (std::optional<Error> failed = CheckExchange(exchange, operation, "Get", url, true)) {
    return Fail(*failed);
  }
  std::expected<Map, std::string> decoded = decode(exchange.body);
  if (!decoded.has_value()) {
    LogError("Hysteria2 {} Unmarshal err: {}", operation, decoded.error());
    return Fail(kSystemError);
  }
  return std::move(*decoded);
}

}  // namespace

Result<Hysteria2TrafficMap> Hysteria2Api::ListUsers(bool clear, const std::string& secret) const {
  return GetDecoded(port_, "ListUsers", clear ? "/traffic?clear=1" : "/traffic", secret,
                    &DecodeTrafficAnswer);
}

Result<Hysteria2OnlineMap> Hysteria2Api::OnlineUsers(const std::string& secret) const {
  return GetDecoded(port_, "OnlineUsers", "/online", secret, &DecodeOnlineAnswer);
}

Status Hysteria2Api::KickUsers(const std::vector<std::string>& ids,
                               const std::string& secret) const {
  std::string body;
  try {
    body = json(ids).dump();
  } catch (const json::exception& e) {
    // An id that is not UTF-8 would otherwise travel mangled and kick nobody.
    LogError("Hysteria2 KickUsers Marshal err: {}", e.what());
    return Fail(kSystemError);
  }
  const std::string path = "/kick";
  const std::string url = TRY(RequestUrl(port_, "KickUsers", path));
  Exchange exchange =
      Send(static_cast<int>(port_), "POST", path, secret, &body, Body::kDiscard);
  if (std::optional<Error> failed = CheckExchange(exchange, "KickUsers", "Post", url, false)) {
    return Fail(*failed);
  }
  return Ok();
}

}  // namespace kelto
