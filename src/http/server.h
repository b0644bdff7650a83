// File: http/server.h
//
// The HTTP server: plain HTTP on one IPv4 address, every request answered by a
// Router on a pool of worker threads.
//
//   Server server(router, {.host = "127.0.0.1", .port = 8080});
//   TRY(server.Bind());
//   std::thread loop([&] { serve_result = server.Serve(); });
//   ...
//   Status stopped = server.Shutdown(std::chrono::seconds(3));
//
// Settings that protect the worker pool: a 4 MiB cap on every request body,
// 5-second read, write and keep-alive time-outs on each connection (a slow or
// idle client cannot hold a worker for long), Nagle off and a listen backlog
// of 1024. A handler's own running time is not bounded.
//
// Thread-safe: Shutdown() may be called from any thread while Serve() runs.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <map>
#include <string>

#include "http/router.h"
#include "util/error.h"
#include "util/mutex.h"

namespace kelto::http {

inline constexpr FixedError kServerClosed{"http: Server closed"};

struct ServerOptions {
  std::string host = "127.0.0.1";
  int port = 0;  // 0 picks a free port; see port()
  size_t worker_count = 64;
  size_t max_body_bytes = 4 * 1024 * 1024;
  std::chrono::seconds io_timeout{5};
};

// Which connections have a request in progress, so that a graceful stop
// can close the idle ones at once.
//
// Thread-safe.
class ConnectionTracker {
 public:
  void RequestStarted(const httplib::Request& request) LOCKS_EXCLUDED(mu_);
  void RequestFinished(const httplib::Request& request) LOCKS_EXCLUDED(mu_);
  // Shuts down every connection to `server_port` without a request in
  // progress.
  void CloseIdle(int server_port) LOCKS_EXCLUDED(mu_);

 private:
  struct InFlight {
    int count = 0;
    std::chrono::steady_clock::time_point started;
  };
  static constexpr size_t kPruneThreshold = 4096;
  static std::string Key(const std::string& host, int port);

  Mutex mu_;
  std::map<std::string, InFlight> in_flight_ GUARDED_BY(mu_);  // by "host|port"
};

class Server {
 public:
  Server(const Router& router, ServerOptions options);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds the listening socket. Error: the bind failure ("listen tcp
  // 127.0.0.1:80: bind: address already in use" style text).
  Status Bind();

  // The bound port, after Bind().
  int port() const { return bound_port_; }

  // Serves until Shutdown(); returns kServerClosed after a shutdown and any
  // other error when serving could not go on. REQUIRES: Bind() succeeded.
  Status Serve();

  // Closes the listener at once and waits up to `deadline` for requests in
  // progress to finish. Error: "context deadline exceeded" when they did
  // not finish in time (they keep running; the process is about to exit).
  Status Shutdown(std::chrono::milliseconds deadline);

 private:
  class Impl;
  const ServerOptions options_;
  std::unique_ptr<Impl> impl_;
  const std::unique_ptr<ConnectionTracker> connections_;
  int bound_port_ = 0;

  std::mutex mu_;
  std::condition_variable serve_ended_;
  bool serving_ = false;     // guarded by mu_
  bool serve_done_ = false;  // guarded by mu_
  bool stopping_requested_ = false;  // guarded by mu_
};

}  // namespace kelto::http
