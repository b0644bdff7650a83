#include "http/server.h"

#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <thread>

#include "util/accepted_sockets.h"
#include "util/strings.h"

#include <fmt/format.h>

namespace kelto::http {
namespace {

// Methods whose body the library reads before routing.
bool ExpectsBody(const std::string& method) {
  return method == "POST" || method == "PUT" || method == "PATCH" || method == "DELETE" ||
         method == "PRI";
}

// Set by the pre-routing hook when the request must be routed once its body
// has been read. The library handles one request at a time per worker
// thread, from the hook to the answer, so a thread-local flag follows it.
thread_local bool t_route_after_body = false;

}  // namespace

// Reaches the listening socket of the library's server, which it keeps
// protected, to raise the listen backlog.
class Server::Impl : public httplib::Server {
 public:
  int listen_socket() const { return svr_sock_; }
};

std::string ConnectionTracker::Key(const std::string& host, int port) {
  return host + "|" + std::to_string(port);
}

void ConnectionTracker::RequestStarted(const httplib::Request& request) {
  MutexLock lock(&mu_);
  auto now = std::chrono::steady_clock::now();
  if (in_flight_.size() >= kPruneThreshold) {
    // Entries of requests whose client vanished before an answer was written
    // are never finished; drop the old ones so the map stays small.
    std::erase_if(in_flight_, [now](const auto& entry) {
      return now - entry.second.started > std::chrono::minutes(10);
    });
  }
  InFlight& entry = in_flight_[Key(request.remote_addr, request.remote_port)];
  entry.count++;
  entry.started = now;
}

void ConnectionTracker::RequestFinished(const httplib::Request& request) {
  MutexLock lock(&mu_);
  auto it = in_flight_.find(Key(request.remote_addr, request.remote_port));
  if (it != in_flight_.end() && --it->second.count <= 0) in_flight_.erase(it);
}

void ConnectionTracker::CloseIdle(int server_port) {
  ForEachAcceptedSocket(server_port, [this](int fd, const std::pair<std::string, int>& peer) {
    {
      MutexLock lock(&mu_);
      if (in_flight_.count(Key(peer.first, peer.second)) > 0) return;
    }
    ::shutdown(fd, SHUT_RDWR);
  });
}

Server::Server(const Router& router, ServerOptions options)
    : options_(std::move(options)),
      impl_(std::make_unique<Impl>()),
      connections_(std::make_unique<ConnectionTracker>()) {
  const size_t workers = options_.worker_count;
  impl_->new_task_queue = [workers] { return new httplib::ThreadPool(workers); };
  impl_->set_tcp_nodelay(true);
  // Address reuse only: the library's default also sets SO_REUSEPORT, which
  // would let a second server bind the same port instead of failing.
  impl_->set_socket_options([](socket_t sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
  });
  impl_->set_payload_max_length(options_.max_body_bytes);
  impl_->set_read_timeout(options_.io_timeout);
  impl_->set_write_timeout(options_.io_timeout);
  impl_->set_keep_alive_timeout(options_.io_timeout.count());
  impl_->set_exception_handler(
      [](const httplib::Request& request, httplib::Response& response, std::exception_ptr ep) {
        std::string reason = "unknown exception";
        try {
          if (ep) std::rethrow_exception(ep);
        } catch (const std::exception& e) {
          reason = e.what();
        } catch (...) {
        }
        std::fprintf(stderr, "panic recovered: %s %s: %s\n", request.method.c_str(),
                     request.path.c_str(), reason.c_str());
        response = httplib::Response();
        response.status = 500;
      });
  // Every request goes through our router, so the library's own pattern
  // routing (std::regex, which recurses per character) never sees outside
  // input. Requests without a body are answered before the library reads
  // anything further. The library reads a body only after this hook, so for
  // methods that carry one the hook steps aside, the library reads the body
  // (enforcing the size cap), finds no route of its own, and our router
  // answers from the error hook, which sees the request with its body.
  impl_->set_pre_routing_handler(
      [this, &router](const httplib::Request& request, httplib::Response& response) {
        connections_->RequestStarted(request);
        if (ExpectsBody(request.method)) {
          t_route_after_body = true;
          return httplib::Server::HandlerResponse::Unhandled;
        }
        t_route_after_body = false;
        router.Serve(request, response);
        return httplib::Server::HandlerResponse::Handled;
      });
  impl_->set_error_handler(httplib::Server::HandlerWithResponse(
      [&router](const httplib::Request& request, httplib::Response& response) {
    if (!t_route_after_body) return httplib::Server::HandlerResponse::Unhandled;
    t_route_after_body = false;
    // Anything but the library's "no route" means the body could not be
    // read (too large, malformed); its own answer stands.
    if (response.status != 404) return httplib::Server::HandlerResponse::Unhandled;
    response = httplib::Response();
    router.Serve(request, response);
    if (response.status == -1) response.status = 200;
    return httplib::Server::HandlerResponse::Handled;
  }));

  impl_->set_logger([this](const httplib::Request& request, const httplib::Response&) {
    connections_->RequestFinished(request);
  });
}

Server::~Server() = default;

Status Server::Bind() {
  if (options_.port == 0) {
    int port = impl_->bind_to_any_port(options_.host);
    if (port < 0) return Fail(fmt::format("listen tcp {}:0: bind failed", options_.host));
    bound_port_ = port;
  } else if (!impl_->bind_to_port(options_.host, options_.port)) {
    return Fail(fmt::format("listen tcp {}:{}: bind: {}", options_.host, options_.port,
                            std::strerror(errno == 0 ? EADDRINUSE : errno)));
  } else {
    bound_port_ = options_.port;
  }
  // The library listens with a backlog of 5, which drops connections under a
  // burst of new clients; raise it on the bound socket.
  if (::listen(impl_->listen_socket(), 1024) != 0) {
    return Fail(fmt::format("listen tcp {}:{}: {}", options_.host, bound_port_,
                            std::strerror(errno)));
  }
  return Ok();
}

Status Server::Serve() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (stopping_requested_) {  // stopped before it started
      serve_done_ = true;
      serve_ended_.notify_all();
      return Fail(kServerClosed);
    }
    serving_ = true;
  }
  bool ok = impl_->listen_after_bind();
  bool stopped;
  {
    std::lock_guard<std::mutex> lock(mu_);
    serve_done_ = true;
    stopped = !impl_->is_running() && stopping_requested_;
  }
  serve_ended_.notify_all();
  if (stopped) return Fail(kServerClosed);
  if (!ok) return Fail("accept failed");
  return Fail(kServerClosed);
}

Status Server::Shutdown(std::chrono::milliseconds deadline) {
  std::unique_lock<std::mutex> lock(mu_);
  stopping_requested_ = true;
  if (!serving_) {
    impl_->stop();
    return Ok();
  }
  // The library ignores a stop that comes before its accept loop runs, and
  // Serve() may have been called a moment ago.
  const auto give_up = std::chrono::steady_clock::now() + deadline;
  while (!impl_->is_running() && !serve_done_ && std::chrono::steady_clock::now() < give_up) {
    lock.unlock();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    lock.lock();
  }
  impl_->stop();
  // The library waits for every connection to end, and an idle keep-alive
  // connection only ends when its client goes away or its time-out passes.
  // Close the idle ones now; requests in progress are waited for.
  connections_->CloseIdle(bound_port_);
  if (!serve_ended_.wait_for(lock, deadline, [this] { return serve_done_; })) {
    return Fail("context deadline exceeded");
  }
  return Ok();
}

}  // namespace kelto::http
