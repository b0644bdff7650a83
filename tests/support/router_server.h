// File: tests/support/router_server.h
//
// Our own server for one route table on a free loopback port, for tests that
// exercise handlers over real HTTP: started by the constructor, stopped by
// the destructor.
//
//   http::Router router;
//   router.Group("/").GET("/x", Handler);
//   RouterServer server(router);
//   httplib::Result answer = server.Client().Get("/x");
#pragma once

#include <chrono>
#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>

#include "http/router.h"
#include "http/server.h"

namespace kelto::testing {

class RouterServer {
 public:
  explicit RouterServer(const http::Router& router) : server_(router, http::ServerOptions{}) {
    EXPECT_TRUE(server_.Bind().has_value());
    loop_ = std::thread([this] { (void)server_.Serve(); });
  }
  ~RouterServer() {
    EXPECT_TRUE(server_.Shutdown(std::chrono::seconds(3)).has_value());
    loop_.join();
  }
  RouterServer(const RouterServer&) = delete;
  RouterServer& operator=(const RouterServer&) = delete;

  int port() const { return server_.port(); }
  httplib::Client Client() const { return httplib::Client("127.0.0.1", server_.port()); }

 private:
  http::Server server_;
  std::thread loop_;
};

}  // namespace kelto::testing
