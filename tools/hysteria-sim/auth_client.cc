#include "auth_client.h"

#include <sys/resource.h>

#include <atomic>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_set>
#include <utility>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <fmt/format.h>

namespace kelto::sim {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using ErrorCode = boost::system::error_code;

// The answer's body is a small JSON object; anything this large is a fault.
constexpr uint64_t kBodyLimit = 1 << 20;

// One connection to the panel. Every operation on it runs on its strand.
struct Connection {
  explicit Connection(asio::io_context& io) : stream(asio::make_strand(io)) {}

  beast::tcp_stream stream;
  beast::flat_buffer buffer;
  // While idle, a one-byte read is pending so that a close by the panel is
  // seen at once; `resume` is set by the attempt that takes the connection
  // and told whether the connection is still usable.
  char probe = 0;
  bool probing = false;
  bool dead = false;
  std::function<void(bool usable)> resume;
};

}  // namespace

struct AuthClient::Impl : std::enable_shared_from_this<AuthClient::Impl> {
  explicit Impl(AuthClientOptions opts) : options(std::move(opts)) {
    ErrorCode ec;
    asio::ip::address address = asio::ip::make_address(options.host, ec);
    if (!ec) literal = tcp::endpoint(address, static_cast<unsigned short>(options.port));
  }

  // Starts the I/O threads with the first attempt; false once closed.
  bool EnsureStartedLocked() {
    if (closed) return false;
    if (threads.empty()) {
      work.emplace(asio::make_work_guard(io));
      int count = std::max(1, options.threads);
      for (int i = 0; i < count; ++i) threads.emplace_back([this] { io.run(); });
    }
    return true;
  }

  // Takes an idle connection (nullptr: none) and marks it busy, or nullopt
  // when closed.
  std::optional<std::shared_ptr<Connection>> TakeIdle() {
    std::lock_guard<std::mutex> lock(mu);
    if (closed) return std::nullopt;
    std::shared_ptr<Connection> conn;
    if (!idle.empty()) {
      conn = std::move(idle.back());
      idle.pop_back();
      busy.insert(conn);
    }
    return conn;
  }

  // A new connection, marked busy; nullptr when closed.
  std::shared_ptr<Connection> NewBusy() {
    std::lock_guard<std::mutex> lock(mu);
    if (closed) return nullptr;
    auto conn = std::make_shared<Connection>(io);
    busy.insert(conn);
    return conn;
  }

  // Runs on the connection's strand, at the end of a successful exchange or
  // after a failure.
  void Release(const std::shared_ptr<Connection>& conn, bool reusable) {
    bool keep = false;
    {
      std::lock_guard<std::mutex> lock(mu);
      busy.erase(conn);
      if (reusable && !closed && idle.size() < options.max_idle) {
        idle.push_back(conn);
        keep = true;
      }
    }
    if (!keep) {
      Shut(*conn);
      return;
    }
    conn->stream.expires_never();
    conn->probing = true;
    std::weak_ptr<Impl> weak = weak_from_this();
    conn->stream.socket().async_read_some(
        asio::buffer(&conn->probe, 1), [weak, conn](const ErrorCode& ec, size_t) {
          conn->probing = false;
          if (auto resume = std::move(conn->resume)) {
            conn->resume = nullptr;
            resume(ec == asio::error::operation_aborted && !conn->dead);
            return;
          }
          // Closed by the panel (or it sent bytes nobody asked for) while
          // idle: the connection is useless. If an attempt has just taken it,
          // the attempt learns so when it looks.
          conn->dead = true;
          if (auto self = weak.lock()) {
            std::lock_guard<std::mutex> lock(self->mu);
            std::erase(self->idle, conn);
          }
          Shut(*conn);
        });
  }

  static void Shut(Connection& conn) {
    ErrorCode ignored;
    conn.stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
    conn.stream.socket().close(ignored);
  }

  const AuthClientOptions options;
  std::optional<tcp::endpoint> literal;  // the host when it is an IP literal
  asio::io_context io;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::vector<std::thread> threads;
  std::atomic<int64_t> opened{0};

  mutable std::mutex mu;
  bool closed = false;
  std::vector<std::shared_ptr<Connection>> idle;
  std::unordered_set<std::shared_ptr<Connection>> busy;
  std::mutex close_mu;  // one Close() at a time
};

namespace {

// One POST, from taking a connection to calling back.
class Attempt : public std::enable_shared_from_this<Attempt> {
 public:
  Attempt(std::shared_ptr<AuthClient::Impl> client, std::string body,
          std::function<void(AuthReply)> done)
      : client_(std::move(client)),
        done_(std::move(done)),
        deadline_(Clock::now() + client_->options.timeout) {
    const AuthClientOptions& o = client_->options;
    request_.method(bhttp::verb::post);
    request_.target(o.target);
    request_.version(11);
    bool v6 = o.host.find(':') != std::string::npos;
    std::string host = v6 ? "[" + o.host + "]" : o.host;
    request_.set(bhttp::field::host, o.port == 80 ? host : fmt::format("{}:{}", host, o.port));
    request_.set(bhttp::field::user_agent, "Go-http-client/1.1");
    request_.set(bhttp::field::content_type, "application/json");
    request_.body() = std::move(body);
    request_.prepare_payload();
  }

  void Start() { Acquire(); }

 private:
  void Acquire() {
    std::optional<std::shared_ptr<Connection>> taken = client_->TakeIdle();
    if (!taken) return Finish(Stopped());
    if (*taken) {
      conn_ = std::move(*taken);
      // The idle read must end before the connection carries a request;
      // its handler says whether the panel closed it meanwhile.
      asio::post(conn_->stream.get_executor(), [self = shared_from_this()] {
        Connection& conn = *self->conn_;
        conn.resume = [self](bool usable) {
          if (usable) return self->Send();
          self->client_->Release(self->conn_, false);
          self->conn_.reset();
          self->Acquire();
        };
        if (conn.probing) {
          ErrorCode ignored;
          conn.stream.socket().cancel(ignored);
        } else {
          auto resume = std::move(conn.resume);
          conn.resume = nullptr;
          resume(false);
        }
      });
      return;
    }
    conn_ = client_->NewBusy();
    if (!conn_) return Finish(Stopped());
    asio::post(conn_->stream.get_executor(), [self = shared_from_this()] { self->Dial(); });
  }

  bool Closed() const {
    std::lock_guard<std::mutex> lock(client_->mu);
    return client_->closed;
  }

  void Dial() {
    // A connect on a closed socket would open it again, past Close().
    if (Closed()) return Fail(asio::error::operation_aborted, "connect");
    conn_->stream.expires_at(deadline_);
    if (client_->literal) {
      conn_->stream.async_connect(*client_->literal,
                                  [self = shared_from_this()](const ErrorCode& ec) {
                                    self->Connected(ec);
                                  });
      return;
    }
    resolver_.emplace(conn_->stream.get_executor());
    resolver_->async_resolve(
        client_->options.host, std::to_string(client_->options.port),
        [self = shared_from_this()](const ErrorCode& ec, tcp::resolver::results_type results) {
          if (ec) return self->Fail(ec, "resolve");
          if (self->Closed()) return self->Fail(asio::error::operation_aborted, "connect");
          if (Clock::now() >= self->deadline_) return self->Fail(beast::error::timeout, "resolve");
          self->conn_->stream.async_connect(
              results, [self](const ErrorCode& connect_ec, const tcp::endpoint&) {
                self->Connected(connect_ec);
              });
        });
  }

  void Connected(const ErrorCode& ec) {
    if (ec) return Fail(ec, "connect");
    client_->opened.fetch_add(1, std::memory_order_relaxed);
    ErrorCode ignored;
    conn_->stream.socket().set_option(tcp::no_delay(true), ignored);
    Send();
  }

  void Send() {
    conn_->stream.expires_at(deadline_);
    bhttp::async_write(conn_->stream, request_,
                       [self = shared_from_this()](const ErrorCode& ec, size_t) {
                         if (ec) return self->Fail(ec, "write");
                         self->Receive();
                       });
  }

  void Receive() {
    parser_.emplace();
    parser_->body_limit(kBodyLimit);
    bhttp::async_read(conn_->stream, conn_->buffer, *parser_,
                      [self = shared_from_this()](const ErrorCode& ec, size_t) {
                        if (ec) return self->Fail(ec, "read");
                        self->Received();
                      });
  }

  void Received() {
    bhttp::response<bhttp::string_body> response = parser_->release();
    bool reusable = response.keep_alive() && conn_->buffer.size() == 0;
    client_->Release(conn_, reusable);
    conn_.reset();
    AuthReply reply;
    reply.http_status = static_cast<int>(response.result_int());
    reply.body = std::move(response.body());
    Finish(std::move(reply));
  }

  void Fail(const ErrorCode& ec, const char* step) {
    if (conn_) {
      client_->Release(conn_, false);
      conn_.reset();
    }
    if (Closed()) return Finish(Stopped());
    AuthReply reply;
    const AuthClientOptions& o = client_->options;
    if (ec == beast::error::timeout) {
      reply.error = fmt::format("auth request to {}:{} failed: no answer within {} ms", o.host,
                                o.port, o.timeout.count());
    } else {
      reply.error =
          fmt::format("auth request to {}:{} failed: {}: {}", o.host, o.port, step, ec.message());
    }
    Finish(std::move(reply));
  }

  static AuthReply Stopped() {
    AuthReply reply;
    reply.error = "stopped";
    return reply;
  }

  void Finish(AuthReply reply) {
    auto done = std::move(done_);
    done_ = nullptr;
    if (done) done(std::move(reply));
  }

  std::shared_ptr<AuthClient::Impl> client_;
  std::function<void(AuthReply)> done_;
  const Clock::time_point deadline_;
  bhttp::request<bhttp::string_body> request_;
  std::optional<bhttp::response_parser<bhttp::string_body>> parser_;
  std::optional<tcp::resolver> resolver_;
  std::shared_ptr<Connection> conn_;
};

}  // namespace

AuthClient::AuthClient(AuthClientOptions options)
    : impl_(std::make_shared<Impl>(std::move(options))) {}

AuthClient::~AuthClient() { Close(); }

void AuthClient::PostAsync(std::string body, std::function<void(AuthReply)> done) {
  bool started;
  {
    std::lock_guard<std::mutex> lock(impl_->mu);
    started = impl_->EnsureStartedLocked();
  }
  if (!started) {
    AuthReply reply;
    reply.error = "stopped";
    done(std::move(reply));
    return;
  }
  std::make_shared<Attempt>(impl_, std::move(body), std::move(done))->Start();
}

void AuthClient::Close() {
  Impl& s = *impl_;
  std::lock_guard<std::mutex> close_lock(s.close_mu);
  std::vector<std::shared_ptr<Connection>> open;
  {
    std::lock_guard<std::mutex> lock(s.mu);
    s.closed = true;
    open.assign(s.idle.begin(), s.idle.end());
    open.insert(open.end(), s.busy.begin(), s.busy.end());
    s.idle.clear();
  }
  // Closing a socket ends the operations pending on it; their attempts see
  // `closed` and report "stopped".
  for (const std::shared_ptr<Connection>& conn : open) {
    asio::post(conn->stream.get_executor(), [conn] { Impl::Shut(*conn); });
  }
  s.work.reset();
  for (std::thread& thread : s.threads) {
    if (thread.joinable()) thread.join();
  }
}

int64_t AuthClient::ConnectionsOpened() const { return impl_->opened.load(); }

size_t AuthClient::IdleConnections() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->idle.size();
}


}  // namespace kelto::sim
