// File: tools/hysteria-sim/auth_client.h
//
// The stand-in's HTTP client of the panel's auth URL, connecting the way the
// real server's client does (the Go standard library's):
//
//   * every attempt is one POST under one overall time-out (10 s by
//     default) covering connect, write and the whole answer; a slower answer
//     is a failure;
//   * an attempt takes an idle keep-alive connection when there is one and
//     otherwise opens a new connection: there is no limit on connections to
//     the host, so a burst of attempts arrives as a burst of new connections;
//   * afterwards at most `max_idle` connections (2) are kept idle; the others
//     are closed. An idle connection the panel closes (its keep-alive
//     time-out) is noticed at once and dropped, never reused.
//
// Asynchronous: PostAsync returns at once and its callback runs on one of
// `threads` I/O threads (started with the first attempt), so one process can
// hold tens of thousands of attempts at once. Callbacks must not block, and
// must not call Close().
//
// Thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace kelto::sim {

struct AuthClientOptions {
  std::string host;            // a name or an IP literal
  int port = 80;
  std::string target = "/";    // path and query
  std::chrono::milliseconds timeout{10'000};
  size_t max_idle = 2;
  int threads = 2;
};

struct AuthReply {
  int http_status = 0;  // 0 when no answer arrived
  std::string body;
  std::string error;    // empty when an answer arrived
};

class AuthClient {
 public:
  explicit AuthClient(AuthClientOptions options);
  ~AuthClient();  // Close()
  AuthClient(const AuthClient&) = delete;
  AuthClient& operator=(const AuthClient&) = delete;

  // Posts `body` as application/json. `done` runs on an I/O thread once the
  // answer is in or the attempt failed; after Close() it runs at once on the
  // caller's thread with the error "stopped".
  void PostAsync(std::string body, std::function<void(AuthReply)> done);

  // Ends every attempt in progress (their callbacks run with the error
  // "stopped"), closes the idle connections and joins the I/O threads.
  void Close();

  // Connections opened so far, and connections idle now.
  int64_t ConnectionsOpened() const;
  size_t IdleConnections() const;

  struct Impl;  // defined in auth_client.cc, shared with the attempts in flight

 private:
  std::shared_ptr<Impl> impl_;
};


}  // namespace kelto::sim
