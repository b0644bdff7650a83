// File: http/server.h
//
// The HTTP server: plain HTTP/1.1 on one IPv4 address. One I/O thread (or a few)
// accept, read and write every connection asynchronously; a request goes to
// the Router on a pool of worker threads only once it has been read whole,
// so a slow or idle client never holds a worker.
//
//   Server server(router, {.host = "127.0.0.1", .port = 8080});
//   TRY(server.Bind());
//   std::thread loop([&] { serve_result = server.Serve(); });
//   ...
//   Status stopped = server.Shutdown(std::chrono::seconds(3));
//
// What one connection may cost is bounded (the defaults below): a header
// section of at most 16 KiB, complete within 10 s of its first byte; a body
// of at most its route's limit (http/router.h), complete within 30 s of the
// header; 5 s of idleness between requests; 30 s to take an answer. Past a
// limit the client gets a plain error status (431, 413, 408 or 400) and the
// connection is closed. A request whose method carries no body (GET, HEAD,
// OPTIONS, TRACE) but that announces one is refused with 400, and so is
// framing that leaves the body's end in doubt (a Transfer-Encoding other than
// chunked alone, one beside Content-Length, two different lengths).
//
// Nobody makes the server hold memory it has not agreed to:
// - a request that matches no route reads no body (413 when it announces
//   one); a route's header guard (http/router.h) runs before a large body
//   is read; a length past the route's limit is answered without reading it;
// - the bodies being read share one budget (64 MiB): a request whose body
//   would pass it is answered 503 with Retry-After: 1 and closed;
// - once 5 s have passed, a body must have arrived, and an answer have been
//   taken, at 1 KiB/s on average, else the connection is dropped (408 for a
//   body).
// At most 1,024 connections are open at once. When a new one arrives at the
// cap, the open connection that has kept the server waiting longest (idle,
// or stalled in its header, its body or in taking its answer; never one
// whose request is being handled) is closed to make room; only when every
// one is being handled do further ones wait in the listen backlog. One
// client address outside the trusted proxies holds at most 64 of them: its
// own longest-waiting connection makes room for its next. The backlog is
// drained each time the server accepts, so that a newcomer does not wait
// behind every reconnecting client for a turn of the I/O loop each. Every
// answer carries X-Content-Type-Options: nosniff. Nagle is off; the address
// is not shared (no SO_REUSEPORT).
//
// Thread-safe: Shutdown() may be called from any thread while Serve() runs.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "http/router.h"
#include "http/trusted_proxies.h"
#include "util/error.h"

namespace kelto::http {

inline constexpr FixedError kServerClosed{"http: Server closed"};

struct ServerOptions {
  std::string host = "127.0.0.1";
  int port = 0;  // 0 picks a free port; see port()
  // One pool for every route, one for the routes of WorkerLane::kMachine.
  // The general routes may block (SQLite writes, commands), so that pool is
  // sized for waiting. The machine lane's handler (admission) defers its
  // answer while it waits for its peer's gate or an online map and only runs
  // short database steps on a worker, so a few threads keep it busy; more
  // would only take turns waking.
  size_t worker_count = 64;
  size_t machine_worker_count = 8;
  // Reading, parsing and writing is light next to the handlers; one thread
  // does it for thousands of connections, and on two cores a second one
  // mostly adds locking.
  size_t io_threads = 1;
  size_t max_connections = 1024;
  // At the cap, a connection makes room for a newcomer only once it has
  // waited on its client this long in its current step (idle, reading,
  // or its client reading the answer), and never while bytes its client
  // sent are unread. Until one may, the newcomer waits.
  std::chrono::milliseconds min_wait_to_make_room{1'000};
  // Of them, at most this many from one client address that is not a
  // trusted proxy (0: no cap per address).
  size_t max_connections_per_address = 64;
  int listen_backlog = 4096;
  size_t max_header_bytes = 16 * 1024;  // request line, fields and the blank line
  std::chrono::milliseconds header_timeout{10'000};  // from the header's first byte
  std::chrono::milliseconds body_timeout{30'000};    // from the header's end
  std::chrono::milliseconds idle_timeout{5'000};     // between requests
  std::chrono::milliseconds write_timeout{30'000};   // one whole answer
  size_t body_budget_bytes = 64 << 20;               // every body being read
  size_t min_bytes_per_second = 1024;                // 0: no minimum rate
  std::chrono::milliseconds pace_grace{5'000};       // before the rate counts
  // Connections from these addresses may name the client in X-Forwarded-For
  // and X-Real-IP (Request::remote_is_trusted_proxy).
  TrustedProxies trusted_proxies = TrustedProxies::Loopback();
};

class Server {
 public:
  Server(const Router& router, ServerOptions options);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds and listens. Error: "listen tcp 127.0.0.1:80: bind: address
  // already in use" style text.
  Status Bind();

  // The bound port, after Bind().
  int port() const;

  // Serves until Shutdown(); returns kServerClosed after a shutdown and any
  // other error when serving could not go on. REQUIRES: Bind() succeeded.
  Status Serve();

  // Stops accepting at once, closes every connection that has no request
  // under way (idle, or still sending its header), lets the others finish
  // their request (then closes them too) and waits up to `deadline` for
  // that. Error: "context deadline exceeded" when they did not finish in
  // time (they keep running; the process is about to exit).
  Status Shutdown(std::chrono::milliseconds deadline);

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace kelto::http
