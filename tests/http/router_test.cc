// The router and server over real HTTP on loopback.
#include "http/router.h"

#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>

#include "http/message.h"

#include "http/server.h"
#include "support/process.h"

namespace kelto::http {
namespace {

// Starts a server for `router` on a free loopback port and stops it at the end.
class LoopbackServer {
 public:
  explicit LoopbackServer(const Router& router) : server_(router, ServerOptions{}) {
    Status bound = server_.Bind();
    EXPECT_TRUE(bound.has_value());
    loop_ = std::thread([this] { (void)server_.Serve(); });
  }
  ~LoopbackServer() {
    EXPECT_TRUE(server_.Shutdown(std::chrono::seconds(3)).has_value());
    loop_.join();
  }
  httplib::Client Client() { return httplib::Client("127.0.0.1", server_.port()); }

 private:
  Server server_;
  std::thread loop_;
};

HandlerFunc Answer(std::string text) {
  return [text](Context& c) { c.Data(200, "text/plain", text); };
}

TEST(Router, MatchesMethodsPathsAndParameters) {
  Router router;
  RouteGroup api = router.Group("/api");
  api.GET("/peers", Answer("list"));
  api.POST("/peers", Answer("create"));
  api.GET("/peers/:id", [](Context& c) { c.Data(200, "text/plain", "peer " + c.Param("id")); });
  api.GET("/peers/export", Answer("static wins"));
  api.PATCH("/peers/:id/kick", [](Context& c) { c.Data(200, "text/plain", "kick " + c.Param("id")); });
  router.Group("/").GET("/assets/*file", [](Context& c) {
    c.Data(200, "text/plain", "asset " + c.Param("file"));
  });
  router.NoRoute([](Context& c) { c.Data(404, "text/plain", "fallback " + c.Path()); });
  LoopbackServer server(router);
  httplib::Client client = server.Client();

  struct Case {
    std::string method, path;
    int status;
    std::string body;
  };
  const Case kCases[] = {
      {"GET", "/api/peers", 200, "list"},
      {"POST", "/api/peers", 200, "create"},
      {"GET", "/api/peers/42", 200, "peer 42"},
      {"GET", "/api/peers/42?x=1", 200, "peer 42"},
      {"GET", "/api/peers/export", 200, "static wins"},
      {"PATCH", "/api/peers/7/kick", 200, "kick 7"},
      {"GET", "/assets/js/app.js", 200, "asset /js/app.js"},
      {"DELETE", "/api/peers", 404, "fallback /api/peers"},  // known path, other method
      {"GET", "/api/peers/1/2", 404, "fallback /api/peers/1/2"},
      {"GET", "/nothing", 404, "fallback /nothing"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.method + " " + c.path);
    httplib::Request request;
    request.method = c.method;
    request.path = c.path;
    auto answer = client.send(request);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, c.status);
    EXPECT_EQ(answer->body, c.body);
  }
}

TEST(Router, GuardsRunInOrderAndAnAbortStopsTheChain) {
  Router router;
  std::string trace;
  auto guard = [&trace](std::string name, bool pass) {
    return [&trace, name, pass](Context& c) {
      trace += name;
      if (!pass) return c.Data(403, "text/plain", "stopped by " + name);
      c.Next();
      trace += "/" + name;
    };
  };
  RouteGroup open = router.Group("/open", {guard("a", true), guard("b", true)});
  open.GET("/x", [&trace](Context& c) {
    trace += "h";
    c.Data(200, "text/plain", "ok");
  });
  RouteGroup closed = router.Group("/closed", {guard("a", true), guard("b", false)});
  closed.GET("/x", [&trace](Context& c) {
    trace += "h";
    c.Data(200, "text/plain", "ok");
  });
  LoopbackServer server(router);
  httplib::Client client = server.Client();

  auto passed = client.Get("/open/x");
  ASSERT_TRUE(passed);
  EXPECT_EQ(passed->status, 200);
  EXPECT_EQ(trace, "abh/b/a");

  trace.clear();
  auto stopped = client.Get("/closed/x");
  ASSERT_TRUE(stopped);
  EXPECT_EQ(stopped->status, 403);
  EXPECT_EQ(stopped->body, "stopped by b");
  EXPECT_EQ(trace, "ab/a");
}

TEST(Router, EscapedExceptionIsAnsweredWithEmpty500) {
  Router router;
  router.Group("/").GET("/boom", [](Context& c) {
    c.response().set_header("X-Partial", "yes");
    throw std::runtime_error("handler failed");
  });
  LoopbackServer server(router);
  httplib::Client client = server.Client();
  auto answer = client.Get("/boom");
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 500);
  EXPECT_EQ(answer->body, "");
  EXPECT_FALSE(answer->has_header("X-Partial"));
}

TEST(Server, ReadsBodiesUpToTheirRoutesLimit) {
  Router router;
  auto echo = [](Context& c) {
    c.Data(200, "text/plain",
           std::to_string(c.request().body.size()) + (c.request().body_cut ? " cut" : " whole"));
  };
  router.Group("/").POST("/json", echo);
  router.Group("/").POST("/big", echo, RouteOptions{.body_limit = kMaxBodyBytes});
  router.Group("/").POST("/huge", echo, RouteOptions{.body_limit = 2 * kMaxBodyBytes});
  LoopbackServer server(router);

  struct Case {
    const char* path;
    size_t size;
    int status;
    std::string body;
  };
  const Case kCases[] = {
      {"/json", 10, 200, "10 whole"},
      {"/json", kJsonBodyLimit, 200, std::to_string(kJsonBodyLimit) + " whole"},
      {"/json", 2 * 1024 * 1024, 200, std::to_string(kJsonBodyLimit) + " cut"},
      {"/big", kMaxBodyBytes, 200, std::to_string(kMaxBodyBytes) + " whole"},
      {"/big", kMaxBodyBytes + 1, 200, std::to_string(kMaxBodyBytes) + " cut"},
      // No route reads more than the hard cap, whatever it asks for.
      {"/huge", kMaxBodyBytes + 1, 200, std::to_string(kMaxBodyBytes) + " cut"},
      // Without a route the cap is refused outright.
      {"/nothing", kMaxBodyBytes + 1, 413, ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.path) + " " + std::to_string(c.size));
    httplib::Client client = server.Client();
    auto answer = client.Post(c.path, std::string(c.size, 'x'), "text/plain");
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, c.status);
    EXPECT_EQ(answer->body, c.body);
  }
}

TEST(Server, SecondBindOnTheSamePortFails) {
  Router router;
  Server first(router, ServerOptions{});
  ASSERT_TRUE(first.Bind().has_value());
  Server second(router, ServerOptions{.port = first.port()});
  Status bound = second.Bind();
  ASSERT_FALSE(bound.has_value());
  EXPECT_NE(bound.error().message().find("bind"), std::string::npos);
}

TEST(Context, ClientIpFollowsForwardedHeadersOnlyFromATrustedProxy) {
  struct Case {
    const char* name;
    bool trusted;
    std::string forwarded, real_ip;
    std::string expected;
  };
  const Case kCases[] = {
      {"no headers", true, "", "", "10.1.1.1"},
      {"untrusted remote claiming a client", false, "203.0.113.5", "198.51.100.7", "10.1.1.1"},
      {"one hop", true, "203.0.113.5", "", "203.0.113.5"},
      // The proxy appended the last entry; the first is the client's claim.
      {"forwarded list", true, "203.0.113.5, 198.51.100.2", "", "198.51.100.2"},
      {"made-up entries before the proxy's", true, "not an address, 198.51.100.2", "",
       "198.51.100.2"},
      {"forwarded ipv6", true, "2001:DB8:0::1", "", "2001:db8::1"},
      {"forwarded ipv4-mapped", true, "::ffff:203.0.113.5", "", "203.0.113.5"},
      {"last entry a name", true, "203.0.113.5, proxy.local", "198.51.100.7", "198.51.100.7"},
      {"real ip only", true, "", "198.51.100.7", "198.51.100.7"},
      {"real ip not an address", true, "", "unknown", "10.1.1.1"},
      {"blank forwarded", true, " , ", "", "10.1.1.1"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    http::Request request;
    request.remote_addr = "10.1.1.1";
    request.remote_port = 5000;
    request.remote_is_trusted_proxy = c.trusted;
    if (!c.forwarded.empty()) request.set_header("X-Forwarded-For", c.forwarded);
    if (!c.real_ip.empty()) request.set_header("X-Real-IP", c.real_ip);
    http::Response response;
    Context context(request, response);
    EXPECT_EQ(context.ClientIP(), c.expected);
  }
}

TEST(Context, ClientIpReadsRepeatedForwardedHeadersInOrder) {
  http::Request request;
  request.remote_addr = "127.0.0.1";
  request.remote_is_trusted_proxy = true;
  request.headers.emplace("X-Forwarded-For", "203.0.113.5");
  request.headers.emplace("x-forwarded-for", "198.51.100.2, 192.0.2.1");
  http::Response response;
  Context context(request, response);
  EXPECT_EQ(context.ClientIP(), "192.0.2.1");
}

// A stop right after Serve() has started its thread must still end it, even
// when the accept loop has not begun yet.
// Past the cap of open connections the server stops accepting: a further
// client waits in the listen backlog until an open connection ends.
TEST(Server, ConnectionsPastTheCapWaitUntilOneCloses) {
  Router router;
  router.Group("/").GET("/x", [](Context& c) { c.Data(200, "text/plain", "ok"); });
  Server server(router, ServerOptions{.max_connections = 2});
  ASSERT_TRUE(server.Bind().has_value());
  std::thread loop([&] { (void)server.Serve(); });

  int idle_first = testing::ConnectLoopback(server.port());
  int idle_second = testing::ConnectLoopback(server.port());
  int waiting = testing::ConnectLoopback(server.port());  // completes in the backlog
  ASSERT_GE(idle_first, 0);
  ASSERT_GE(idle_second, 0);
  ASSERT_GE(waiting, 0);
  ASSERT_TRUE(testing::SendAll(waiting, "GET /x HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
  EXPECT_EQ(testing::ReadUntilClosed(waiting, std::chrono::milliseconds(500)), "")
      << "served beyond the cap";

  ::close(idle_first);
  std::string answer = testing::ReadUntilClosed(waiting, std::chrono::seconds(5));
  EXPECT_EQ(answer.rfind("HTTP/1.1 200 ", 0), 0u) << answer;

  ::close(idle_second);
  ::close(waiting);
  EXPECT_TRUE(server.Shutdown(std::chrono::seconds(3)).has_value());
  loop.join();
}

TEST(Server, ShutdownRightAfterServeStarts) {
  Router router;
  for (int i = 0; i < 50; ++i) {
    SCOPED_TRACE(i);
    Server server(router, ServerOptions{});
    ASSERT_TRUE(server.Bind().has_value());
    std::thread loop([&] { (void)server.Serve(); });
    EXPECT_TRUE(server.Shutdown(std::chrono::seconds(3)).has_value());
    loop.join();
  }
}

}  // namespace
}  // namespace kelto::http
