#include "http/server.h"

#include <malloc.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <exception>
#include <optional>
#include <random>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/rfc7230.hpp>
#include <boost/beast/http/span_body.hpp>
#include <boost/beast/http/write.hpp>
#include <fmt/format.h>

#include "http/worker_pool.h"
#include "util/metrics.h"
#include "util/mutex.h"
#include "util/strings.h"

namespace kelto::http {
namespace {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace net = boost::asio;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;

// Unread request bytes are drained for this long after the last answer of a
// connection that is being closed, so that the close does not reset the
// connection before the client has read that answer.
constexpr std::chrono::seconds kLingerTime{2};

// What the server counts for GET /metrics (util/metrics.h); shared by every
// server of the process.
struct ServerMetrics {
  metrics::Registry& registry = metrics::DefaultRegistry();
  metrics::Gauge& open = registry.GetGauge("kelto_http_connections_open",
                                           "HTTP connections open, waiting for a place included.");
  metrics::Counter& accepted =
      registry.GetCounter("kelto_http_connections_accepted_total", "HTTP connections accepted.");
  metrics::Counter& refused = registry.GetCounter(
      "kelto_http_connections_refused_total",
      "HTTP connections closed on arrival: their address already held all the places it may.");
  metrics::Counter& evicted = registry.GetCounter(
      "kelto_http_connections_evicted_total",
      "HTTP connections closed to make room for a newer one at the cap.");
  metrics::Counter& slow = registry.GetCounter(
      "kelto_http_connections_too_slow_total",
      "HTTP connections dropped for sending a body or taking an answer below the minimum rate.");
  // Bodies refused before a handler saw them, by why.
  metrics::Counter& body_not_allowed = Body("not_allowed");  // a method or path that takes none
  metrics::Counter& body_too_large = Body("too_large");      // past the route's limit (413)
  metrics::Counter& body_over_budget = Body("over_budget");  // every body in flight full (503)
  metrics::Counter& body_guard = Body("guard");              // the route's header guard said no
  metrics::Counter& body_timeout = Body("timeout");          // not complete in time (408)

  metrics::Counter& Body(std::string reason) {
    return registry.GetCounter("kelto_http_bodies_refused_total",
                               "Request bodies refused before a handler saw them, by reason.",
                               {{"reason", std::move(reason)}});
  }
};

ServerMetrics& serverMetrics() {
  static ServerMetrics* server_metrics = new ServerMetrics;
  return *server_metrics;
}
[[maybe_unused]] const bool g_server_metrics_registered = (serverMetrics(), true);
// Bytes held between reads: the header limit plus room for what the parser
// has not consumed yet (a chunk-size line, pipelined requests).
constexpr size_t kReadBufferMax = 128 * 1024;
constexpr size_t kFirstReadBytes = 1024;
// How long to wait before accepting again after accept failed (descriptors
// exhausted, say).
constexpr std::chrono::milliseconds kAcceptRetry{50};
// Connections taken from the backlog in one turn of the I/O loop.
constexpr size_t kAcceptsPerTurn = 256;
// Open connections read to choose the one that makes room at the cap.
constexpr size_t kEvictionSample = 64;
// How often a newcomer parked at the cap looks again for a connection that
// may make room (one that has waited long enough meanwhile).
constexpr std::chrono::milliseconds kParkedRetry{100};

// A request or answer body at least this large has the allocator hand freed
// memory back to the system once its handler is done.
constexpr size_t kTrimAfterBytes = 1 << 20;

// What the request bodies of every connection together may hold in memory.
class BodyBudget {
 public:
  explicit BodyBudget(size_t limit) : limit_(limit) {}

  // Takes `bytes` of the budget; false, taking nothing, when they would pass
  // it.
  bool Take(size_t bytes) {
    size_t held = held_.load(std::memory_order_relaxed);
    do {
      if (bytes > limit_ || held > limit_ - bytes) return false;
    } while (!held_.compare_exchange_weak(held, held + bytes, std::memory_order_relaxed));
    return true;
  }
  void Give(size_t bytes) { held_.fetch_sub(bytes, std::memory_order_relaxed); }

 private:
  const size_t limit_;
  std::atomic<size_t> held_{0};
};

// One body's share of the budget, given back when the share goes away: with
// the body's text, after its handler has run.
class BodyCharge {
 public:
  BodyCharge() = default;
  explicit BodyCharge(BodyBudget* budget) : budget_(budget) {}
  BodyCharge(BodyCharge&& other) noexcept
      : budget_(other.budget_), bytes_(std::exchange(other.bytes_, 0)) {}
  BodyCharge& operator=(BodyCharge&& other) noexcept {
    if (this != &other) {
      Release();
      budget_ = other.budget_;
      bytes_ = std::exchange(other.bytes_, 0);
    }
    return *this;
  }
  ~BodyCharge() { Release(); }

  // Raises the share to `bytes` in all; false when the budget has no room.
  bool GrowTo(size_t bytes) {
    if (bytes <= bytes_ || budget_ == nullptr) return true;
    if (!budget_->Take(bytes - bytes_)) return false;
    bytes_ = bytes;
    return true;
  }

 private:
  void Release() {
    if (budget_ != nullptr && bytes_ > 0) budget_->Give(bytes_);
    bytes_ = 0;
  }

  BodyBudget* budget_ = nullptr;
  size_t bytes_ = 0;
};

// A request body held as text, of at most `cap` bytes. The parser hands over
// what arrives; past the cap the reader keeps the first `cap` bytes, notes
// the cut and stops the read with body_limit, so nothing beyond the cap is
// ever buffered, for chunked bodies as for sized ones. The text grows as
// bytes arrive (never ahead of them by more than it has), each growth taken
// from the shared budget first; when the budget has no room the read stops
// with body_limit too and `over_budget` says why.
struct CappedBody {
  struct value_type {
    std::string data;
    size_t cap = 0;
    size_t announced = 0;  // the Content-Length, when there is one
    bool cut = false;
    bool over_budget = false;
    BodyCharge charge;
  };

  static std::uint64_t size(const value_type& body) { return body.data.size(); }

  class reader {
   public:
    template <bool isRequest, class Fields>
    reader(bhttp::header<isRequest, Fields>&, value_type& body) : body_(body) {}

    void init(const boost::optional<std::uint64_t>& length, beast::error_code& ec) {
      ec = {};
      if (length) body_.announced = static_cast<size_t>(std::min<std::uint64_t>(*length, body_.cap));
    }

    template <class ConstBufferSequence>
    std::size_t put(const ConstBufferSequence& buffers, beast::error_code& ec) {
      ec = {};
      size_t taken = 0;
      for (auto it = net::buffer_sequence_begin(buffers); it != net::buffer_sequence_end(buffers);
           ++it) {
        net::const_buffer piece = *it;
        size_t room = body_.cap - body_.data.size();
        size_t n = std::min(room, piece.size());
        if (!Reserve(body_.data.size() + n)) {
          body_.over_budget = true;
          ec = bhttp::error::body_limit;
          return taken;
        }
        body_.data.append(static_cast<const char*>(piece.data()), n);
        taken += n;
        if (n < piece.size()) {
          body_.cut = true;
          ec = bhttp::error::body_limit;
          return taken;
        }
      }
      return taken;
    }

    void finish(beast::error_code& ec) { ec = {}; }

   private:
    // Room for `need` bytes: twice what is held (64 KiB at first), never
    // past the announced length or the cap.
    bool Reserve(size_t need) {
      const size_t capacity = body_.data.capacity();
      if (need <= capacity) return true;
      size_t wanted = std::max<size_t>(2 * capacity, kFirstGrowth);
      if (body_.announced > 0) wanted = std::min(wanted, body_.announced);
      const size_t target = std::max(need, std::min(body_.cap, wanted));
      if (!body_.charge.GrowTo(target)) return false;
      body_.data.reserve(target);
      return true;
    }

    static constexpr size_t kFirstGrowth = 64 * 1024;
    value_type& body_;
  };
};

using RequestParser = bhttp::request_parser<CappedBody>;
// The body is a view: of the session's own copy of the handler's text, or of
// bytes the handler lent (Response::borrowed_body).
using Answer = bhttp::response<bhttp::span_body<const char>>;

// True when the Transfer-Encoding fields end in one "chunked" and name it
// nowhere else: the only coding a request body may carry here. Any other
// (gzip, identity, "chunked, identity", a misspelling) leaves the body's end
// unknown, and reading it as anything would let the rest be taken for the
// next request.
template <class Fields>
bool ChunkedIsTheOnlyFraming(const Fields& header) {
  size_t chunked = 0;
  bool last_is_chunked = false;
  auto [first, end] = header.equal_range(bhttp::field::transfer_encoding);
  for (auto it = first; it != end; ++it) {
    for (const auto& coding : bhttp::token_list(it->value())) {
      last_is_chunked = EqualsIgnoreCase(std::string_view(coding.data(), coding.size()), "chunked");
      if (last_is_chunked) ++chunked;
    }
  }
  return chunked == 1 && last_is_chunked;
}

bool IsDisconnect(const beast::error_code& ec) {
  return ec == bhttp::error::end_of_stream || ec == net::error::eof ||
         ec == net::error::connection_reset || ec == net::error::operation_aborted ||
         ec == net::error::broken_pipe || ec == net::error::not_connected ||
         ec == bhttp::error::partial_message;
}

}  // namespace

class Server::Impl {
 public:
  class Session;

  Impl(const Router& router, ServerOptions options)
      : router_(router),
        options_(std::move(options)),
        body_budget_(options_.body_budget_bytes),
        io_(static_cast<int>(std::max<size_t>(1, options_.io_threads))),
        acceptor_(ConnectionExecutor()),
        pace_timer_(ConnectionExecutor()),
        workers_(std::max<size_t>(1, options_.worker_count)),
        machine_workers_(std::max<size_t>(1, options_.machine_worker_count)) {}

  // Members go in reverse order of declaration: the workers first (their
  // jobs post to the I/O context), then the I/O context, whose pending steps
  // still hold sessions that unregister themselves.
  ~Impl() {
    stopping_ = true;
    io_.stop();
    for (std::thread& thread : io_threads_) {
      if (thread.joinable()) thread.join();
    }
    // While the members it unregisters from are all still here.
    std::shared_ptr<Session> parked = std::move(parked_);
  }

  // What runs the steps of one connection (or of the acceptor) one at a time:
  // a strand when several threads run the I/O context; with one thread, the
  // context itself, which spares every step the strand's locking.
  net::any_io_executor ConnectionExecutor() {
    if (options_.io_threads > 1) return net::make_strand(io_);
    return io_.get_executor();
  }

  Status Bind();
  Status Serve();
  Status Shutdown(std::chrono::milliseconds deadline);
  void ResumeAccept();
  // While a newcomer is parked at the cap: looks again shortly for a
  // connection that may make room for it. On the acceptor's strand.
  void RetryParked();

  const Router& router_;
  const ServerOptions options_;
  std::atomic<bool> stopping_{false};
  BodyBudget body_budget_;  // outlives the workers, whose jobs hold charges

  // The place of one open connection.
  struct Place {
    std::weak_ptr<Session> session;
    bool evicted = false;  // told to close to make room, not yet gone
    size_t index = 0;      // in places_
  };

  // Open connections, for the cap and for a graceful stop.
  Mutex sessions_mu_;
  CondVar sessions_changed_;  // a connection went away
  std::unordered_map<Session*, Place> sessions_ GUARDED_BY(sessions_mu_);
  // Places whose connections are evicted, not yet gone.
  size_t evicting_ GUARDED_BY(sessions_mu_) = 0;
  // A connection accepted when no open one could make room: it waits,
  // unread, for the first place that comes free; accepting waits with it.
  std::shared_ptr<Session> parked_ GUARDED_BY(sessions_mu_);
  bool accept_paused_ GUARDED_BY(sessions_mu_) = false;
  // The same connections in no order, for a random sample of them.
  std::vector<Session*> places_ GUARDED_BY(sessions_mu_);
  std::minstd_rand eviction_random_ GUARDED_BY(sessions_mu_);
  // Open (or parked) connections per client address outside the trusted
  // proxies.
  std::unordered_map<std::string, std::vector<Session*>> per_address_ GUARDED_BY(sessions_mu_);
  bool serving_ GUARDED_BY(sessions_mu_) = false;

  net::io_context io_;
  tcp::acceptor acceptor_;
  std::optional<net::steady_timer> accept_retry_;  // used on the acceptor's strand
  std::optional<net::steady_timer> park_retry_;    // likewise
  net::steady_timer pace_timer_;                   // used on its own strand
  int bound_port_ = 0;
  std::vector<std::thread> io_threads_;
  WorkerPool workers_;
  WorkerPool machine_workers_;

  WorkerPool& PoolFor(WorkerLane lane) {
    return lane == WorkerLane::kMachine ? machine_workers_ : workers_;
  }

 private:
  void Accept();
  // Registers (or parks, or refuses) one accepted connection; false when
  // accepting must stop for now.
  bool OnAccept(beast::error_code ec, tcp::socket socket);
  // With the connections at the cap (of all, or of one `address` when not
  // null), tells the least productive one to close; false when none may
  // (each is being handled, or, at the cap of all, has not waited
  // min_wait_to_make_room or has a request waiting to be read).
  bool EvictOne(const std::string* address) EXCLUSIVE_LOCKS_REQUIRED(sessions_mu_);
  // The longest-waiting open connection of those considered so far.
  struct Candidate {
    Clock::time_point now;
    Clock::duration at_least = Clock::duration::zero();
    Session* victim = nullptr;
    Clock::duration longest = Clock::duration::min();
    void Consider(Impl& server, Session* session) EXCLUSIVE_LOCKS_REQUIRED(server.sessions_mu_);
  };
  // Adds an accepted connection to the open ones, and takes it away.
  void Register(const std::shared_ptr<Session>& session) EXCLUSIVE_LOCKS_REQUIRED(sessions_mu_);
  void Unregister(Session* session) EXCLUSIVE_LOCKS_REQUIRED(sessions_mu_);
  // Once a second: every reader of a body and every writer of an answer that
  // has fallen below the minimum rate is dropped.
  void CheckPaces();
};

// One client connection, from accept to close. Every step runs on the
// connection's strand; the handler runs on the worker pool.
class Server::Impl::Session : public std::enable_shared_from_this<Session> {
 public:
  Session(Impl& server, tcp::socket socket)
      : server_(server), stream_(std::move(socket)), deadline_(stream_.get_executor()) {
    beast::error_code ec;
    tcp::endpoint remote = stream_.socket().remote_endpoint(ec);
    if (!ec) {
      remote_addr_ = remote.address().to_string();
      remote_port_ = remote.port();
      remote_is_trusted_proxy_ = server.options_.trusted_proxies.Contains(remote_addr_);
    }
    stream_.socket().set_option(tcp::no_delay(true), ec);
    native_fd_.store(stream_.socket().native_handle(), std::memory_order_relaxed);
    MarkPhase(State::kIdle);
    serverMetrics().accepted.Inc();
    serverMetrics().open.Add(1);
  }

  ~Session() {
    serverMetrics().open.Sub(1);
    MutexLock lock(&server_.sessions_mu_);
    server_.Unregister(this);
    if (counted_) {
      auto share = server_.per_address_.find(remote_addr_);
      if (share != server_.per_address_.end()) {
        std::erase(share->second, this);
        if (share->second.empty()) server_.per_address_.erase(share);
      }
    }
    if (server_.accept_paused_ && server_.sessions_.size() < server_.options_.max_connections) {
      server_.accept_paused_ = false;
      net::post(server_.acceptor_.get_executor(), [&server = server_] { server.ResumeAccept(); });
    }
    server_.sessions_changed_.SignalAll();
  }

  void Start() {
    net::dispatch(stream_.get_executor(), [self = shared_from_this()] { self->AwaitRequest(); });
  }

  // Called on the strand when the server begins to stop: a connection with
  // no request under way closes now; one that has is closed after its answer.
  void OnServerStopping() {
    if (state_ == State::kIdle || state_ == State::kReadingHeader) Close();
  }

  // How long the connection has waited on its client in the step it is in,
  // for the choice of whom to drop when the connections are at their cap;
  // nullopt while its request is being handled, which is never dropped. A
  // connection only draining after its last answer has waited longest of
  // all. May be called from any thread.
  //
  // With `at_least`, a connection that has waited less is not a candidate,
  // nor is one whose client has sent bytes this server has not read yet: in
  // a reconnect storm the I/O thread falls behind, and a connection that
  // looks idle may hold a whole request, which closing it would throw away
  // in favour of a newer one.
  std::optional<Clock::duration> Waiting(Clock::time_point now,
                                         Clock::duration at_least = Clock::duration::zero()) const {
    const State state = state_.load(std::memory_order_relaxed);
    if (state == State::kHandling || state == State::kClosed) return std::nullopt;
    if (state == State::kClosing) return Clock::duration::max();
    const Clock::duration waited =
        now - Clock::time_point(Clock::duration(phase_since_.load(std::memory_order_relaxed)));
    if (at_least <= Clock::duration::zero()) return waited;
    if (waited < at_least) return std::nullopt;
    if (state != State::kWriting && HasUnreadBytes()) return std::nullopt;
    return waited;
  }

  // The address whose share of the places this connection takes, or null
  // for a trusted proxy (or with no cap per address).
  const std::string* CountedAddress() const {
    if (remote_is_trusted_proxy_ || remote_addr_.empty() ||
        server_.options_.max_connections_per_address == 0) {
      return nullptr;
    }
    return &remote_addr_;
  }
  // Called by the acceptor before the connection is registered or parked.
  void MarkCounted() { counted_ = true; }

  // Closes the connection on its strand, to make room; the caller marks its
  // place as evicted.
  void Evict() {
    net::post(stream_.get_executor(), [self = shared_from_this()] {
      // It may have begun a request meanwhile: that one is answered first.
      if (self->state_ == State::kHandling) {
        self->keep_alive_ = false;
        return;
      }
      self->Close();
    });
  }

  // Drops a reader of a body or a writer of an answer that has moved fewer
  // bytes than the minimum rate asks for the time it has taken, once the
  // grace time is over. Runs on the strand.
  void CheckPace(Clock::time_point now) {
    const State state = state_;
    if (state != State::kReadingBody && state != State::kWriting) return;
    const Clock::duration taken = now - Clock::time_point(Clock::duration(phase_since_.load()));
    if (taken < server_.options_.pace_grace) return;
    const double seconds = std::chrono::duration<double>(taken).count();
    const size_t moved =
        state == State::kReadingBody && parser_ ? parser_->get().body().data.size() : bytes_written_;
    if (static_cast<double>(moved) >= seconds * static_cast<double>(server_.options_.min_bytes_per_second)) {
      return;
    }
    serverMetrics().slow.Inc();
    if (state == State::kWriting) return Close();
    // The read under way ends as its deadline would: with 408.
    timed_out_ = true;
    beast::error_code ignored;
    stream_.socket().cancel(ignored);
  }

  auto executor() { return stream_.get_executor(); }

 private:
  enum class State { kIdle, kReadingHeader, kReadingBody, kHandling, kWriting, kClosing, kClosed };

  void MarkPhase(State state, Clock::time_point since = Clock::now()) {
    phase_since_.store(since.time_since_epoch().count(), std::memory_order_relaxed);
    state_ = state;
  }

  // Waits for the first byte of the next request, at most the idle time.
  void AwaitRequest() {
    MarkPhase(State::kIdle);
    if (server_.stopping_) return Close();
    if (buffer_.size() > 0) return ReadHeader(Clock::now());
    // A connection waiting for its next request holds no read buffer: a
    // reconnect storm leaves tens of thousands of them idle. Most requests
    // (an admission's is about 300 bytes) fit the first read; the parser
    // asks for more room when one does not.
    buffer_.shrink_to_fit();
    stream_.expires_after(server_.options_.idle_timeout);
    stream_.async_read_some(buffer_.prepare(kFirstReadBytes),
                            [self = shared_from_this()](beast::error_code ec, size_t n) {
                              if (ec) return self->Close();
                              self->buffer_.commit(n);
                              self->ReadHeader(Clock::now());
                            });
  }

  // Past `when` the read under way is cancelled and the client told 408.
  // (The stream's own expiry closes the socket, which leaves no way to
  // answer.)
  void ArmDeadline(Clock::time_point when) {
    stream_.expires_never();
    timed_out_ = false;
    const uint64_t generation = ++deadline_generation_;
    deadline_.expires_at(when);
    deadline_.async_wait([self = shared_from_this(), generation](beast::error_code ec) {
      if (ec || generation != self->deadline_generation_) return;
      self->timed_out_ = true;
      beast::error_code ignored;
      self->stream_.socket().cancel(ignored);
    });
  }

  // True when the read ended because its deadline passed (or its pace was
  // too slow).
  bool Disarm() {
    ++deadline_generation_;
    deadline_.cancel();
    return timed_out_;
  }

  void ReadHeader(Clock::time_point first_byte) {
    MarkPhase(State::kReadingHeader, first_byte);
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(server_.options_.max_header_bytes));
    // The body's own reader enforces the route's limit (CappedBody).
    parser_->body_limit(boost::none);
    ArmDeadline(first_byte + server_.options_.header_timeout);
    bhttp::async_read_header(stream_, buffer_, *parser_,
                             [self = shared_from_this()](beast::error_code ec, size_t taken) {
                               self->OnHeader(ec, taken);
                             });
  }

  // `header_bytes`: what the parser took, from the request line to the blank
  // line. Its own limit holds the request line and the fields to it each on
  // its own (which one it reaches first depends on how the bytes arrived),
  // so the section as a whole is measured here.
  void OnHeader(beast::error_code ec, size_t header_bytes) {
    if (Disarm() && ec) return Refuse(bhttp::status::request_timeout);
    if (ec == bhttp::error::header_limit || ec == bhttp::error::buffer_overflow ||
        (!ec && header_bytes > server_.options_.max_header_bytes)) {
      return Refuse(bhttp::status::request_header_fields_too_large);
    }
    if (ec && IsDisconnect(ec)) return Close();
    if (ec) return Refuse(bhttp::status::bad_request);

    const auto& header = parser_->get();
    // A Transfer-Encoding other than chunked alone, or beside a length,
    // leaves the body's end in doubt: refused, and nothing after it read.
    if (header.find(bhttp::field::transfer_encoding) != header.end() &&
        (header.find(bhttp::field::content_length) != header.end() ||
         !ChunkedIsTheOnlyFraming(header) || !parser_->chunked())) {
      return Refuse(bhttp::status::bad_request);
    }
    request_.method = std::string(header.method_string());
    request_.SetTarget(header.target());
    for (const auto& field : header) {
      request_.headers.emplace(std::string(field.name_string()), std::string(field.value()));
    }
    request_.remote_addr = remote_addr_;
    request_.remote_port = remote_port_;
    request_.remote_is_trusted_proxy = remote_is_trusted_proxy_;
    head_only_ = header.method() == bhttp::verb::head;
    rule_ = server_.router_.PlanFor(request_.method, request_.path);
    const bool announces_body = parser_->chunked() || parser_->content_length().value_or(0) > 0;
    if (!rule_.takes_body && announces_body) {
      serverMetrics().body_not_allowed.Inc();
      return Refuse(bhttp::status::bad_request);
    }
    if (parser_->is_done()) return Dispatch();

    // A body is on its way. The fallback reads none.
    if (rule_.limit == 0) {
      serverMetrics().body_not_allowed.Inc();
      return Refuse(bhttp::status::payload_too_large);
    }
    // A large one (or one of unknown length) only for those the route's
    // header guard lets in.
    if (parser_->chunked() || *parser_->content_length() > kUnguardedBodyBytes) {
      Response refusal;
      if (!server_.router_.PassesHeaderGuard(rule_, request_, refusal)) {
        serverMetrics().body_guard.Inc();
        keep_alive_ = false;
        return Write(std::move(refusal));
      }
    }
    // A length past the route's limit is answered without reading a byte of
    // it: by the handler, which sees the cut, or with 413.
    if (parser_->content_length().value_or(0) > rule_.limit) {
      serverMetrics().body_too_large.Inc();
      if (!rule_.handler_answers_cut) return Refuse(bhttp::status::payload_too_large);
      request_.body_cut = true;
      return Dispatch();
    }
    auto& body = parser_->get().body();
    body.cap = rule_.limit;
    body.charge = BodyCharge(&server_.body_budget_);
    MarkPhase(State::kReadingBody);
    ArmDeadline(Clock::now() + server_.options_.body_timeout);
    if (bhttp::token_list(header[bhttp::field::expect]).exists("100-continue")) {
      net::async_write(stream_, net::buffer(kContinue),
                       [self = shared_from_this()](beast::error_code write_ec, size_t) {
                         if (write_ec) return self->Close();
                         self->ReadBody();
                       });
      return;
    }
    ReadBody();
  }

  void ReadBody() {
    bhttp::async_read(stream_, buffer_, *parser_,
                      [self = shared_from_this()](beast::error_code ec, size_t) {
                        self->OnBody(ec);
                      });
  }

  void OnBody(beast::error_code ec) {
    if (Disarm() && ec) {
      serverMetrics().body_timeout.Inc();
      return Refuse(bhttp::status::request_timeout);
    }
    const auto& body = parser_->get().body();
    if (ec == bhttp::error::body_limit && body.over_budget) {
      serverMetrics().body_over_budget.Inc();
      // Every body in flight together holds all the memory they may: come
      // back in a moment.
      return Refuse(bhttp::status::service_unavailable, {"Retry-After", "1"});
    }
    if (ec == bhttp::error::body_limit && body.cut) {
      serverMetrics().body_too_large.Inc();
      if (!rule_.handler_answers_cut) return Refuse(bhttp::status::payload_too_large);
      request_.body_cut = true;
      return Dispatch();
    }
    if (ec && IsDisconnect(ec)) return Close();
    if (ec) return Refuse(bhttp::status::bad_request);
    Dispatch();
  }

  // Hands the whole request to a worker; the answer comes back to the strand.
  void Dispatch() {
    MarkPhase(State::kHandling);
    stream_.expires_never();
    auto& body = parser_->get().body();
    request_.body = std::move(body.data);
    BodyCharge charge = std::move(body.charge);
    keep_alive_ = keep_alive_ && parser_->keep_alive() && !request_.body_cut;

    if (rule_.quick) {
      // A quick handler answers before Serve returns; the answer is written here.
      server_.router_.Serve(std::exchange(request_, Request()),
                            [self = shared_from_this()](Response response) {
                              self->Write(std::move(response));
                            });
      return;
    }
    // (The pool takes copyable jobs; the charge is shared only in name.)
    auto shared_charge = std::make_shared<BodyCharge>(std::move(charge));
    server_.PoolFor(rule_.lane).Post([self = shared_from_this(), request = std::move(request_),
                                      charge = std::move(shared_charge)]() mutable {
      const bool large_request = request.body.size() >= kTrimAfterBytes;
      // Answered on this thread, or later by whoever finishes a deferred answer.
      self->server_.router_.Serve(std::move(request), [self, large_request,
                                                       charge = std::move(charge)](
                                                          Response answer) mutable {
        const bool large = large_request || answer.body.size() >= kTrimAfterBytes;
        // The body's memory is given back before the answer waits its turn.
        charge.reset();
        // A handler that took or built a large body (an import, an export of
        // every peer) freed a working set of the same order; the allocator
        // keeps freed memory in the arena of the thread that used it, so
        // without a trim resident memory climbs with each such request that
        // lands on a thread of another arena.
        if (large) ::malloc_trim(0);
        auto response = std::make_shared<Response>(std::move(answer));
        net::post(self->executor(), [self, response] { self->Write(std::move(*response)); });
      });
    });
    request_ = Request();
  }

  void Write(Response response) {
    if (server_.stopping_) keep_alive_ = false;
    answer_ = Answer();
    answer_.version(11);
    const int status = response.status == -1 ? 200 : response.status;
    answer_.result(static_cast<unsigned>(status));
    body_ = std::move(response.body);
    const std::string_view payload =
        response.borrowed_body.empty() ? std::string_view(body_) : response.borrowed_body;
    // Content-Length joins the handler's headers in their sorted order. A 204
    // or 304 answer has no body, and a 304's length would stand for the
    // stored answer's, so neither gets one. A HEAD answer has the length the
    // GET would have had.
    if (status != 204 && status != 304) {
      response.headers.emplace("Content-Length", std::to_string(payload.size()));
    }
    // No answer is ever read as another type than the one it names.
    if (response.headers.find(kNoSniff.first) == response.headers.end()) {
      response.headers.emplace(kNoSniff.first, kNoSniff.second);
    }
    for (auto& [name, value] : response.headers) {
      // A value may echo what the client sent (X-Forwarded-For); a line break
      // in it must never start a header or an answer of its own.
      std::replace_if(value.begin(), value.end(),
                      [](char c) { return c == '\r' || c == '\n' || c == '\0'; }, ' ');
      answer_.insert(name, value);
    }
    if (!head_only_ && status != 204 && status != 304) {
      answer_.body() = Answer::body_type::value_type(payload.data(), payload.size());
    }
    answer_.keep_alive(keep_alive_);
    Send();
  }

  // Answers with a bare status (and `extra`, when named) and closes the
  // connection.
  void Refuse(bhttp::status status, std::pair<std::string_view, std::string_view> extra = {}) {
    answer_ = Answer();
    answer_.version(11);
    answer_.result(status);
    answer_.set(bhttp::field::content_length, "0");
    if (!extra.first.empty()) answer_.set(extra.first, extra.second);
    answer_.set(kNoSniff.first, kNoSniff.second);
    keep_alive_ = false;
    answer_.keep_alive(false);
    Send();
  }

  // Writes answer_ a piece at a time, counting the bytes for the pace check;
  // then waits for the next request or, when the connection is not kept,
  // closes it.
  void Send() {
    MarkPhase(State::kWriting);
    bytes_written_ = 0;
    serializer_.emplace(answer_);
    stream_.expires_after(server_.options_.write_timeout);
    SendSome();
  }

  void SendSome() {
    bhttp::async_write_some(
        stream_, *serializer_, [self = shared_from_this()](beast::error_code ec, size_t n) {
          self->bytes_written_ += n;
          if (!ec && !self->serializer_->is_done()) return self->SendSome();
          // An idle keep-alive connection holds no answer's bytes.
          self->serializer_.reset();
          self->answer_ = Answer();
          self->body_ = std::string();
          if (ec) return self->Close();
          if (!self->keep_alive_) return self->Linger();
          self->parser_.reset();
          self->AwaitRequest();
        });
  }

  // Ends the sending side, then drops what the client still sends for a
  // moment before closing, so that the answer is not lost to a reset.
  void Linger() {
    MarkPhase(State::kClosing);
    // A stopping server does not wait on clients.
    if (server_.stopping_) return Close();
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
    if (ec) return Close();
    stream_.expires_after(kLingerTime);
    discard_ = std::make_unique<std::array<char, 16 * 1024>>();
    Drain();
  }

  void Drain() {
    stream_.async_read_some(net::buffer(*discard_),
                            [self = shared_from_this()](beast::error_code ec, size_t) {
                              if (ec) return self->Close();
                              self->Drain();
                            });
  }

  void Close() {
    if (state_ == State::kClosed) return;
    state_ = State::kClosed;
    native_fd_.store(-1, std::memory_order_relaxed);
    Disarm();
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ec);
    stream_.close();
  }

  static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
  static constexpr std::pair<std::string_view, std::string_view> kNoSniff{
      "X-Content-Type-Options", "nosniff"};

  Impl& server_;
  beast::tcp_stream stream_;
  net::steady_timer deadline_;  // of the header or the body being read
  uint64_t deadline_generation_ = 0;
  bool timed_out_ = false;
  beast::flat_buffer buffer_{kReadBufferMax};
  std::optional<RequestParser> parser_;
  Request request_;
  RoutePlan rule_;
  bool keep_alive_ = true;
  bool head_only_ = false;
  Answer answer_;
  std::optional<bhttp::serializer<false, Answer::body_type, Answer::fields_type>> serializer_;
  size_t bytes_written_ = 0;  // of the answer being written
  std::string body_;  // the handler's text while answer_ is written
  // Only while lingering: most connections never need it.
  std::unique_ptr<std::array<char, 16 * 1024>> discard_;
  std::string remote_addr_;
  int remote_port_ = 0;
  bool remote_is_trusted_proxy_ = false;
  // Bytes the client has sent that are still in the socket's receive queue.
  // Read by the acceptor: the descriptor is copied, since the socket object
  // belongs to the strand. Between Close() and the acceptor's load the
  // number could name another file for a moment; the worst outcome is one
  // connection more or less taken for a candidate.
  bool HasUnreadBytes() const {
    const int fd = native_fd_.load(std::memory_order_relaxed);
    int unread = 0;
    return fd >= 0 && ::ioctl(fd, FIONREAD, &unread) == 0 && unread > 0;
  }

  // Read by the acceptor (under the server's sessions_mu_) to choose whom to
  // drop; written on the strand.
  std::atomic<State> state_{State::kIdle};
  std::atomic<int> native_fd_{-1};
  std::atomic<Clock::rep> phase_since_{0};  // when the current state began
  // In per_address_. Set by the acceptor before the connection is registered
  // or parked, which publishes it under the server's sessions_mu_; only read
  // after that.
  bool counted_ = false;
};

Status Server::Impl::Bind() {
  beast::error_code ec;
  net::ip::address address = net::ip::make_address(options_.host, ec);
  if (ec) return Fail(fmt::format("listen tcp {}:{}: {}", options_.host, options_.port, ec.message()));
  tcp::endpoint endpoint(address, static_cast<unsigned short>(options_.port));
  const auto failed = [&](std::string_view step) {
    return Fail(fmt::format("listen tcp {}:{}: {}: {}", options_.host, options_.port, step,
                            ec.message()));
  };
  acceptor_.open(endpoint.protocol(), ec);
  if (ec) return failed("socket");
  acceptor_.set_option(net::socket_base::reuse_address(true), ec);
  if (ec) return failed("setsockopt");
  acceptor_.bind(endpoint, ec);
  if (ec) return failed("bind");
  acceptor_.listen(options_.listen_backlog, ec);
  if (ec) return failed("listen");
  // Accept() drains the backlog with plain accept() calls after each wait.
  acceptor_.non_blocking(true, ec);
  if (ec) return failed("fcntl");
  bound_port_ = acceptor_.local_endpoint(ec).port();
  return Ok();
}

void Server::Impl::Accept() {
  acceptor_.async_accept(ConnectionExecutor(), [this](beast::error_code ec, tcp::socket socket) {
    if (!OnAccept(ec, std::move(socket))) return;
    // Whatever else waits in the backlog is taken now, not one connection
    // per turn of the I/O loop: with a thousand busy connections a turn is
    // long, and a client that finishes its requests would wait behind every
    // reconnecting flooder for as many turns.
    for (size_t taken = 0; taken < kAcceptsPerTurn; ++taken) {
      tcp::socket next = acceptor_.accept(ConnectionExecutor(), ec);
      if (ec == net::error::would_block || ec == net::error::try_again) break;
      if (!OnAccept(ec, std::move(next))) return;
    }
    Accept();
  });
}

void Server::Impl::RetryParked() {
  park_retry_.emplace(acceptor_.get_executor(), kParkedRetry);
  park_retry_->async_wait([this](beast::error_code ec) {
    if (ec || stopping_ || !acceptor_.is_open()) return;
    {
      MutexLock lock(&sessions_mu_);
      // A place that came free meanwhile has resumed accepting already.
      if (!accept_paused_ || !parked_) return;
      if (!EvictOne(nullptr)) return RetryParked();
      accept_paused_ = false;
    }
    ResumeAccept();
  });
}

void Server::Impl::ResumeAccept() {
  if (stopping_ || !acceptor_.is_open()) return;
  std::shared_ptr<Session> parked;
  {
    MutexLock lock(&sessions_mu_);
    parked = std::move(parked_);
    if (parked) Register(parked);
  }
  if (parked) parked->Start();
  Accept();
}

void Server::Impl::Register(const std::shared_ptr<Session>& session) {
  sessions_.emplace(session.get(), Place{.session = session, .index = places_.size()});
  places_.push_back(session.get());
}

void Server::Impl::Unregister(Session* session) {
  auto place = sessions_.find(session);
  if (place == sessions_.end()) return;  // parked, never open
  if (place->second.evicted) --evicting_;
  Session* last = places_.back();
  places_[place->second.index] = last;
  sessions_.at(last).index = place->second.index;
  places_.pop_back();
  sessions_.erase(place);
}

void Server::Impl::Candidate::Consider(Impl& server, Session* session) {
  auto place = server.sessions_.find(session);
  if (place == server.sessions_.end() || place->second.evicted) return;  // parked, or leaving
  std::optional<Clock::duration> waiting = session->Waiting(now, at_least);
  if (waiting && *waiting > longest) {
    longest = *waiting;
    victim = session;
  }
}

bool Server::Impl::EvictOne(const std::string* address) {
  Candidate candidate{.now = Clock::now()};
  if (address != nullptr) {
    auto share = per_address_.find(*address);
    if (share != per_address_.end()) {
      for (Session* session : share->second) candidate.Consider(*this, session);
    }
  } else {
    // Only a connection that has kept the server waiting a while may make
    // room for a newcomer: in a storm, the newcomers queue (in the listen
    // backlog, or parked here) behind the connections already taken.
    candidate.at_least = options_.min_wait_to_make_room;
    if (places_.size() > kEvictionSample) {
      // At a thousand places, reading every one for every newcomer of a
      // reconnecting flood is most of the server's work: the longest-waiting
      // of a random sample makes room instead (with a thousand stalled
      // clients, any of them is as good). When the sample holds none, the
      // newcomer parks and samples again shortly (RetryParked).
      for (size_t i = 0; i < kEvictionSample; ++i) {
        candidate.Consider(*this, places_[eviction_random_() % places_.size()]);
      }
    } else {
      for (Session* session : places_) candidate.Consider(*this, session);
    }
  }
  if (candidate.victim == nullptr) return false;
  // Still registered, so not yet destroyed; lock() fails only while it is
  // going away, which makes room by itself.
  Place& place = sessions_.at(candidate.victim);
  if (std::shared_ptr<Session> session = place.session.lock()) {
    session->Evict();
    serverMetrics().evicted.Inc();
    place.evicted = true;
    ++evicting_;
  }
  return true;
}

bool Server::Impl::OnAccept(beast::error_code ec, tcp::socket socket) {
  if (stopping_ || !acceptor_.is_open()) return false;
  if (ec) {
    // Out of descriptors or memory for a moment: try again shortly rather
    // than spin.
    accept_retry_.emplace(acceptor_.get_executor(), kAcceptRetry);
    accept_retry_->async_wait([this](beast::error_code) { ResumeAccept(); });
    return false;
  }
  auto session = std::make_shared<Session>(*this, std::move(socket));
  std::shared_ptr<Session> refused;  // closed once the lock is let go
  {
    MutexLock lock(&sessions_mu_);
    // One address outside the trusted proxies holds at most its share of
    // the places: past it, its own longest-waiting connection makes room,
    // or, when all of its are being handled, the newcomer is closed.
    const std::string* address = session->CountedAddress();
    if (address != nullptr) {
      std::vector<Session*>& share = per_address_[*address];
      if (share.size() >= options_.max_connections_per_address && !EvictOne(address)) {
        if (share.empty()) per_address_.erase(*address);
        refused = std::move(session);
        serverMetrics().refused.Inc();
        return true;
      }
      share.push_back(session.get());
      session->MarkCounted();
    }
    // At the cap, the connection that has kept the server waiting longest
    // (idle, or stalled in its header, its body or reading its answer)
    // gives its place to the new one: slow clients cannot fill every place
    // and leave those who finish their requests in the backlog. When none
    // may make room yet, the new one waits for a place.
    if (sessions_.size() - evicting_ >= options_.max_connections && !EvictOne(nullptr)) {
      parked_ = std::move(session);
      accept_paused_ = true;
      RetryParked();
      return false;
    }
    Register(session);
  }
  session->Start();
  return true;
}

void Server::Impl::CheckPaces() {
  std::vector<std::shared_ptr<Session>> open;
  {
    MutexLock lock(&sessions_mu_);
    open.reserve(sessions_.size());
    for (auto& [raw, place] : sessions_) {
      if (std::shared_ptr<Session> session = place.session.lock()) open.push_back(std::move(session));
    }
  }
  const Clock::time_point now = Clock::now();
  for (std::shared_ptr<Session>& session : open) {
    auto executor = session->executor();
    net::post(executor, [session = std::move(session), now] { session->CheckPace(now); });
  }
  pace_timer_.expires_after(std::chrono::seconds(1));
  pace_timer_.async_wait([this](beast::error_code ec) {
    if (!ec && !stopping_) CheckPaces();
  });
}

Status Server::Impl::Serve() {
  {
    MutexLock lock(&sessions_mu_);
    if (stopping_) return Fail(kServerClosed);
    serving_ = true;
  }
  auto work = net::make_work_guard(io_);
  net::post(acceptor_.get_executor(), [this] { ResumeAccept(); });
  if (options_.min_bytes_per_second > 0) {
    net::post(pace_timer_.get_executor(), [this] { CheckPaces(); });
  }
  const size_t threads = std::max<size_t>(1, options_.io_threads);
  for (size_t i = 1; i < threads; ++i) io_threads_.emplace_back([this] { io_.run(); });
  io_.run();
  for (std::thread& thread : io_threads_) thread.join();
  io_threads_.clear();
  if (!stopping_) return Fail("accept failed");
  return Fail(kServerClosed);
}

Status Server::Impl::Shutdown(std::chrono::milliseconds deadline) {
  const Clock::time_point give_up = Clock::now() + deadline;
  std::vector<std::shared_ptr<Session>> open;
  {
    MutexLock lock(&sessions_mu_);
    stopping_ = true;
    if (!serving_) return Ok();
    for (auto& [raw, place] : sessions_) {
      if (std::shared_ptr<Session> session = place.session.lock()) open.push_back(std::move(session));
    }
  }
  net::post(acceptor_.get_executor(), [this] {
    beast::error_code ignored;
    acceptor_.close(ignored);
    if (accept_retry_) accept_retry_->cancel();
    if (park_retry_) park_retry_->cancel();
    std::shared_ptr<Session> parked;
    {
      MutexLock lock(&sessions_mu_);
      parked = std::move(parked_);
    }
  });
  net::post(pace_timer_.get_executor(), [this] { pace_timer_.cancel(); });
  for (std::shared_ptr<Session>& session : open) {
    net::post(session->executor(), [session] { session->OnServerStopping(); });
  }
  open.clear();  // a session must not outlive its last step because of us

  {
    MutexLock lock(&sessions_mu_);
    while (!sessions_.empty()) {
      if (!sessions_changed_.WaitUntil(&sessions_mu_, give_up) && !sessions_.empty()) {
        return Fail("context deadline exceeded");
      }
    }
  }
  io_.stop();
  return Ok();
}

Server::Server(const Router& router, ServerOptions options)
    : impl_(std::make_unique<Impl>(router, std::move(options))) {}

Server::~Server() = default;

Status Server::Bind() { return impl_->Bind(); }
int Server::port() const { return impl_->bound_port_; }
Status Server::Serve() { return impl_->Serve(); }
Status Server::Shutdown(std::chrono::milliseconds deadline) { return impl_->Shutdown(deadline); }

}  // namespace kelto::http
