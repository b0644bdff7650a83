#include "hysteria/traffic_stats.h"

#include <algorithm>
#include <atomic>
#include <expected>
#include <limits>
#include <map>
#include <optional>
#include <string_view>
#include <utility>

#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "util/log.h"
#include "util/metrics.h"
#include "util/mutex.h"
#include "util/thread_annotations.h"

namespace kelto {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using boost::system::error_code;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using json = nlohmann::json;

constexpr std::chrono::milliseconds kDefaultDeadline{3000};

// An online or traffic map of 100,000 users is a few MiB; an answer past
// these sizes is refused rather than buffered.
constexpr uint64_t kMaxAnswerBody = uint64_t{64} << 20;
constexpr uint32_t kMaxAnswerHead = 64 << 10;
// A /kick answer is read only to keep its connection; a larger one costs the
// connection, not the call.
constexpr uint64_t kMaxKickAnswerBody = 64 << 10;

// Idle connections are reused only while younger than this. Servers close
// idle keep-alive connections after a few seconds, and a request written into
// a connection the server is closing fails.
constexpr std::chrono::seconds kMaxIdle{2};
constexpr size_t kMaxIdlePerPort = 64;

std::atomic<int64_t> g_deadline_ms{kDefaultDeadline.count()};

// Each call runs its exchange on the calling thread, on this thread's own
// context, until the exchange ends or its deadline passes; no other thread
// is involved and nothing is left pending between calls.
asio::io_context& ThreadContext() {
  thread_local asio::io_context context(1);
  return context;
}

// Idle keep-alive connections per port, newest last. They are kept as bare
// descriptors because each thread runs its own context and a socket belongs
// to the context it was opened or adopted on.
class ConnectionPool {
 public:
  ConnectionPool() = default;
  ConnectionPool(const ConnectionPool&) = delete;
  ConnectionPool& operator=(const ConnectionPool&) = delete;
  ~ConnectionPool() {
    for (auto& [port, idle] : idle_) {
      for (const Idle& connection : idle) ::close(connection.fd);
    }
  }

  // The most recently returned idle connection to `port` that is young
  // enough, if any.
  std::optional<int> Take(int port) {
    std::vector<int> expired;  // closed outside the lock
    std::optional<int> taken;
    {
      MutexLock lock(&mu_);
      auto it = idle_.find(port);
      if (it == idle_.end()) return std::nullopt;
      std::vector<Idle>& idle = it->second;
      const Clock::time_point oldest_usable = Clock::now() - kMaxIdle;
      size_t stale = 0;
      while (stale < idle.size() && idle[stale].since < oldest_usable) ++stale;
      for (size_t i = 0; i < stale; ++i) expired.push_back(idle[i].fd);
      idle.erase(idle.begin(), idle.begin() + static_cast<std::ptrdiff_t>(stale));
      if (!idle.empty()) {
        taken = idle.back().fd;
        idle.pop_back();
      }
      if (idle.empty()) idle_.erase(it);
    }
    for (int fd : expired) ::close(fd);
    return taken;
  }

  // Keeps the connection `fd` for the next request to `port`.
  void Return(int port, int fd) {
    int surplus = -1;  // closed outside the lock
    {
      MutexLock lock(&mu_);
      std::vector<Idle>& idle = idle_[port];
      idle.push_back(Idle{fd, Clock::now()});
      if (idle.size() > kMaxIdlePerPort) {
        surplus = idle.front().fd;
        idle.erase(idle.begin());
      }
    }
    if (surplus >= 0) ::close(surplus);
  }

 private:
  struct Idle {
    int fd;
    Clock::time_point since;
  };

  Mutex mu_;
  std::map<int, std::vector<Idle>> idle_ GUARDED_BY(mu_);
};

ConnectionPool& Pool() {
  static ConnectionPool pool;
  return pool;
}

// The reason phrase exactly as the status line carried it (possibly empty):
// the message's own reason() puts the standard phrase in place of an empty
// one.
struct ReasonAccess : bhttp::fields {
  static constexpr auto kGetReason = &ReasonAccess::get_reason_impl;
};

std::string_view SentReason(const bhttp::response_header<>& head) {
  return (head.*ReasonAccess::kGetReason)();
}

// What came of one exchange.
struct Exchange {
  bool completed = false;  // a 200 answer was read to its end
  int status = 0;          // 0 when no answer head arrived
  std::string reason;      // reason phrase of the status line
  std::string body;        // when asked for
  std::string failure;     // why the exchange ended early, when it did
};

bool IsValidHeaderValue(const std::string& value) {
  return value.find_first_of(std::string_view("\r\n\0", 3)) == std::string::npos;
}

enum class Body { kKeep, kDiscard };

using Request = bhttp::request<bhttp::string_body>;
using ResponseParser = bhttp::response_parser<bhttp::string_body>;

// One request on one connection: connect unless the socket is already
// connected, write the request, read the answer's head and, for a 200
// answer, its body. Run() drives it on the thread's context until it ends or
// the deadline passes; past the deadline the socket is closed, which ends
// whatever was in progress.
class Attempt {
 public:
  enum class Stage { kConnect, kWrite, kHead, kBody };

  Attempt(tcp::socket socket, int port, const Request& request, uint64_t body_limit)
      : socket_(std::move(socket)), port_(port), request_(request), body_limit_(body_limit) {
    parser_.header_limit(kMaxAnswerHead);
    parser_.body_limit(body_limit);
  }

  void Run(Clock::time_point deadline) {
    asio::io_context& context = ThreadContext();
    if (socket_.is_open()) {
      Write();
    } else {
      Connect();
    }
    try {
      context.restart();
      context.run_until(deadline);
    } catch (...) {
      Abandon();
      throw;
    }
    if (!finished_) {
      timed_out_ = true;
      Abandon();
    }
  }

  uint64_t body_limit() const { return body_limit_; }
  bool timed_out() const { return timed_out_; }
  Stage stage() const { return stage_; }
  const error_code& error() const { return error_; }
  bool head_read() const { return parser_.is_header_done(); }
  // REQUIRES: head_read().
  int status() const { return static_cast<int>(parser_.get().result_int()); }
  std::string_view reason() const { return SentReason(parser_.get().base()); }
  // Whether any byte of an answer arrived.
  bool answered() const { return parser_.got_some(); }
  // A 200 answer read to its end, within the deadline.
  bool completed() const {
    return finished_ && !timed_out_ && !error_ && parser_.is_done() && status() == 200;
  }
  // Whether the connection can carry the next request: the answer ended
  // where its framing said, and the server means to keep the connection.
  bool reusable() const {
    return completed() && parser_.keep_alive() && buffer_.size() == 0 && socket_.is_open();
  }
  std::string TakeBody() { return std::move(parser_.get().body()); }
  tcp::socket& socket() { return socket_; }

 private:
  void Connect() {
    stage_ = Stage::kConnect;
    error_code ec;
    socket_.open(tcp::v4(), ec);
    // The answer to a request is awaited right after it is written; with
    // Nagle on, a request written in pieces would wait for an acknowledgement.
    if (!ec) socket_.set_option(tcp::no_delay(true), ec);
    if (ec) {
      Finish(ec);
      return;
    }
    const tcp::endpoint endpoint(asio::ip::address_v4::loopback(), static_cast<uint16_t>(port_));
    socket_.async_connect(endpoint, [this](error_code connect_error) {
      if (connect_error) {
        Finish(connect_error);
        return;
      }
      Write();
    });
  }

  void Write() {
    stage_ = Stage::kWrite;
    bhttp::async_write(socket_, request_, [this](error_code ec, size_t) {
      if (ec) {
        Finish(ec);
        return;
      }
      ReadHead();
    });
  }

  void ReadHead() {
    stage_ = Stage::kHead;
    bhttp::async_read_header(socket_, buffer_, parser_, [this](error_code ec, size_t) {
      // An answer whose declared length is past the limit fails here, with
      // its head read: that is a failure of the body.
      if (ec == bhttp::error::body_limit) stage_ = Stage::kBody;
      if (ec || parser_.is_done() || status() != 200) {
        Finish(ec);
        return;
      }
      ReadBody();
    });
  }

  void ReadBody() {
    stage_ = Stage::kBody;
    bhttp::async_read(socket_, buffer_, parser_, [this](error_code ec, size_t) { Finish(ec); });
  }

  void Finish(error_code ec) {
    finished_ = true;
    error_ = ec;
  }

  // Ends whatever is in progress and lets the cancelled operations complete,
  // so that none is left to run against this object later.
  void Abandon() {
    error_code ignored;
    socket_.close(ignored);
    asio::io_context& context = ThreadContext();
    for (;;) {
      try {
        context.restart();
        context.run();
        return;
      } catch (...) {
      }
    }
  }

  tcp::socket socket_;
  const int port_;
  const Request& request_;
  const uint64_t body_limit_;
  beast::flat_buffer buffer_;
  ResponseParser parser_;
  Stage stage_ = Stage::kConnect;
  error_code error_;
  bool finished_ = false;
  bool timed_out_ = false;
};

// The text of a failure that ended an attempt before or while its answer was
// read.
std::string FailureText(const Attempt& attempt, std::chrono::milliseconds budget) {
  if (attempt.timed_out()) return fmt::format("deadline of {} ms exceeded", budget.count());
  const error_code& ec = attempt.error();
  switch (attempt.stage()) {
    case Attempt::Stage::kConnect:
      return "could not connect";
    case Attempt::Stage::kWrite:
      return "write failed";
    case Attempt::Stage::kHead:
    case Attempt::Stage::kBody:
      break;
  }
  if (ec == bhttp::error::header_limit) {
    return fmt::format("answer head larger than {} bytes", kMaxAnswerHead);
  }
  if (ec == bhttp::error::body_limit) {
    return fmt::format("answer body larger than {} bytes", attempt.body_limit());
  }
  // The connection ended, early or not, or the socket failed.
  if (ec.category() != bhttp::make_error_code(bhttp::error::end_of_stream).category() ||
      ec == bhttp::error::end_of_stream || ec == bhttp::error::partial_message) {
    return "connection closed or read failed";
  }
  return fmt::format("malformed answer: {}", ec.message());
}

// Sends one request to 127.0.0.1:port under the deadline. `json_body` is sent
// as application/json when given. A 200 answer is read to its end (kept or
// discarded); the body of any other answer is never read.
Exchange Send(int port, bhttp::verb method, const std::string& path, const std::string& secret,
              const std::string* json_body, Body body_mode) {
  const std::chrono::milliseconds budget(g_deadline_ms.load(std::memory_order_relaxed));
  const Clock::time_point deadline = Clock::now() + budget;
  Exchange exchange;
  if (!IsValidHeaderValue(secret)) {
    exchange.failure = "invalid header field value for \"Authorization\"";
    return exchange;
  }

  Request request(method, path, 11);
  request.set(bhttp::field::host, fmt::format("127.0.0.1:{}", port));
  request.set(bhttp::field::authorization, secret);
  if (json_body != nullptr) {
    request.set(bhttp::field::content_type, "application/json");
    request.body() = *json_body;
    request.prepare_payload();
  }
  const uint64_t body_limit = body_mode == Body::kKeep ? kMaxAnswerBody : kMaxKickAnswerBody;

  for (int try_count = 0;; ++try_count) {
    exchange = Exchange{};
    if (Clock::now() >= deadline) {
      exchange.failure = fmt::format("deadline of {} ms exceeded", budget.count());
      return exchange;
    }
    tcp::socket socket(ThreadContext());
    bool reused = false;
    if (std::optional<int> idle = Pool().Take(port)) {
      error_code ec;
      socket.assign(tcp::v4(), *idle, ec);
      if (ec) {
        ::close(*idle);
      } else {
        reused = true;
      }
    }

    Attempt attempt(std::move(socket), port, request, body_limit);
    attempt.Run(deadline);
    if (attempt.head_read()) {
      exchange.status = attempt.status();
      exchange.reason = std::string(attempt.reason());
    }
    if (attempt.completed()) {
      exchange.completed = true;
      if (body_mode == Body::kKeep) exchange.body = attempt.TakeBody();
      if (attempt.reusable()) {
        error_code ec;
        int fd = attempt.socket().release(ec);
        if (!ec) Pool().Return(port, fd);
      }
      return exchange;
    }
    if (exchange.status != 0 && !attempt.error() && !attempt.timed_out()) {
      return exchange;  // an answer other than 200, its body unread
    }
    // A reused connection that the server closed while it lay idle fails
    // before any answer; one more try on a new connection is what a fresh
    // connection would have given in the first place.
    if (try_count == 0 && reused && !attempt.timed_out() && !attempt.answered() &&
        (attempt.stage() == Attempt::Stage::kWrite || attempt.stage() == Attempt::Stage::kHead)) {
      continue;
    }
    exchange.failure = FailureText(attempt, budget);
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
  Exchange exchange = Send(static_cast<int>(port), bhttp::verb::get, path, secret, nullptr, Body::kKeep);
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

namespace {

// What the client counts for GET /metrics (util/metrics.h).
struct TrafficStatsMetrics {
  metrics::Registry& registry = metrics::DefaultRegistry();
  metrics::Histogram& online_duration = registry.GetHistogram(
      "kelto_online_query_duration_seconds",
      "Time of one GET /online to Hysteria2's Traffic Stats API, failures included.",
      metrics::kLatencyBuckets);
  metrics::Counter& online_errors = registry.GetCounter(
      "kelto_online_query_errors_total",
      "GET /online queries to Hysteria2's Traffic Stats API that failed.");
  metrics::Gauge& online_users = registry.GetGauge(
      "kelto_online_users", "Users in the last online map Hysteria2 answered with.");
  metrics::Counter& kicks_sent = Kicks("sent");
  metrics::Counter& kicks_failed = Kicks("failed");

  metrics::Counter& Kicks(std::string result) {
    return registry.GetCounter(
        "kelto_kicks_total",
        "Users whose disconnection was asked of Hysteria2, by whether the request succeeded.",
        {{"result", std::move(result)}});
  }
};

TrafficStatsMetrics& trafficStatsMetrics() {
  static TrafficStatsMetrics* traffic_stats_metrics = new TrafficStatsMetrics;
  return *traffic_stats_metrics;
}
[[maybe_unused]] const bool g_traffic_stats_metrics_registered = (trafficStatsMetrics(), true);

}  // namespace

Result<Hysteria2OnlineMap> Hysteria2Api::OnlineUsers(const std::string& secret) const {
  TrafficStatsMetrics& counted = trafficStatsMetrics();
  const auto started = std::chrono::steady_clock::now();
  Result<Hysteria2OnlineMap> online =
      GetDecoded(port_, "OnlineUsers", "/online", secret, &DecodeOnlineAnswer);
  counted.online_duration.ObserveSince(started);
  if (online.has_value()) {
    counted.online_users.Set(static_cast<int64_t>(online->size()));
  } else {
    counted.online_errors.Inc();
  }
  return online;
}

Status Hysteria2Api::KickUsers(const std::vector<std::string>& ids,
                               const std::string& secret) const {
  std::string body;
  try {
    body = json(ids).dump();
  } catch (const json::exception& e) {
    // An id that is not UTF-8 would otherwise travel mangled and kick nobody.
    LogError("Hysteria2 KickUsers Marshal err: {}", e.what());
    trafficStatsMetrics().kicks_failed.Inc(ids.size());
    return Fail(kSystemError);
  }
  const std::string path = "/kick";
  Result<std::string> url = RequestUrl(port_, "KickUsers", path);
  if (!url.has_value()) {
    trafficStatsMetrics().kicks_failed.Inc(ids.size());
    return Fail(url.error());
  }
  Exchange exchange =
      Send(static_cast<int>(port_), bhttp::verb::post, path, secret, &body, Body::kDiscard);
  if (std::optional<Error> failed = CheckExchange(exchange, "KickUsers", "Post", *url, false)) {
    trafficStatsMetrics().kicks_failed.Inc(ids.size());
    return Fail(*failed);
  }
  trafficStatsMetrics().kicks_sent.Inc(ids.size());
  return Ok();
}

}  // namespace kelto
