// File: tests/support/loopback_server.h
//
// A small HTTP server on a free 127.0.0.1 port for tests that need a peer
// answering as scripted: register handlers on server(), then Start(). It
// answers one request per connection, so stopping never waits for an idle
// keep-alive connection, and it is serving when Start() returns, so a stop
// right afterwards cannot miss the accept loop.
#pragma once

#include <chrono>
#include <string>
#include <thread>

#include <httplib.h>

namespace kelto::testing {

class LoopbackServer {
 public:
  LoopbackServer() { server_.set_keep_alive_max_count(1); }
  ~LoopbackServer() {
    if (!loop_.joinable()) return;
    server_.stop();
    loop_.join();
  }
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  httplib::Server& server() { return server_; }

  void Start() {
    port_ = server_.bind_to_any_port("127.0.0.1");
    loop_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }

  int port() const { return port_; }
  std::string Url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread loop_;
};

}  // namespace kelto::testing
