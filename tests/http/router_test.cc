// The router and server over real HTTP on loopback.
#include "http/router.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <mutex>

#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>

#include "http/message.h"

#include "http/server.h"
#include "support/process.h"

namespace kelto::http {
namespace {

using Clock = std::chrono::steady_clock;

// Starts a server for `router` on a free loopback port and stops it at the end.
class LoopbackServer {
 public:
  explicit LoopbackServer(const Router& router, ServerOptions options = {})
      : server_(router, std::move(options)) {
    Status bound = server_.Bind();
    EXPECT_TRUE(bound.has_value());
    loop_ = std::thread([this] { (void)server_.Serve(); });
  }
  ~LoopbackServer() {
    EXPECT_TRUE(server_.Shutdown(std::chrono::seconds(3)).has_value());
    loop_.join();
  }
  httplib::Client Client() { return httplib::Client("127.0.0.1", server_.port()); }
  int port() const { return server_.port(); }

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

// A deferred answer frees the worker at once and is sent, after its guards'
// after-answer hooks, by whichever thread finishes it; the first Finish wins,
// and a handle dropped unfinished answers 500.
TEST(Router, DeferredAnswersAreSentWhenFinished) {
  Router router;
  std::mutex mu;
  std::condition_variable changed;
  std::vector<std::string> trace;
  DeferredAnswer parked;
  auto note = [&](std::string what) {
    std::lock_guard lock(mu);
    trace.push_back(std::move(what));
    changed.notify_all();
  };
  auto log_guard = [&](Context& c) {
    c.AfterAnswer([&](Context& c) { note("logged " + std::to_string(c.status())); });
    c.Next();
  };
  RouteGroup group = router.Group("/", {log_guard});
  group.GET("/parked", [&](Context& c) {
    std::lock_guard lock(mu);
    parked = c.Defer();
    changed.notify_all();
  });
  group.GET("/now", Answer("now"));
  std::vector<std::thread> finishers;  // joined before the server goes
  group.GET("/twice", [&](Context& c) {
    std::lock_guard lock(mu);
    finishers.emplace_back([answer = c.Defer()]() mutable {
      answer.Finish([](Context& c) { c.Data(200, "text/plain", "first"); });
      answer.Finish([](Context& c) { c.Data(201, "text/plain", "second"); });
    });
  });
  group.GET("/dropped", [](Context& c) { (void)c.Defer(); });
  group.GET("/thrown", [](Context& c) {
    DeferredAnswer answer = c.Defer();
    throw std::runtime_error("after deferring");
  });
  // One worker: the parked request must not hold it.
  LoopbackServer server(router, ServerOptions{.worker_count = 1});

  std::thread parked_client([&] {
    httplib::Client client = server.Client();
    auto answer = client.Get("/parked");
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 202);
    EXPECT_EQ(answer->body, "late");
  });
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(10), [&] { return bool(parked); }));
  }
  httplib::Client client = server.Client();
  auto now = client.Get("/now");
  ASSERT_TRUE(now);
  EXPECT_EQ(now->body, "now");
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(trace, std::vector<std::string>({"logged 200"}));  // the parked one not yet
  }
  parked.Finish([](Context& c) { c.Data(202, "text/plain", "late"); });
  parked_client.join();
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(trace, std::vector<std::string>({"logged 200", "logged 202"}));
  }

  struct Case {
    std::string path;
    int status;
    std::string body;
  };
  const Case kCases[] = {
      {"/twice", 200, "first"},
      {"/dropped", 500, ""},
      {"/thrown", 500, ""},
  };
  for (const Case& test : kCases) {
    SCOPED_TRACE(test.path);
    auto answer = client.Get(test.path);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, test.status);
    EXPECT_EQ(answer->body, test.body);
  }
  std::vector<std::thread> started;
  {
    std::lock_guard lock(mu);
    started.swap(finishers);
  }
  for (std::thread& finisher : started) finisher.join();
}

TEST(Context, OnlyARoutersContextCanDefer) {
  Request request;
  Response response;
  Context context(request, response);
  EXPECT_THROW((void)context.Defer(), std::logic_error);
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
      // A length past the limit is answered without reading any of it.
      {"/json", 2 * 1024 * 1024, 200, "0 cut"},
      {"/big", kMaxBodyBytes, 200, std::to_string(kMaxBodyBytes) + " whole"},
      {"/big", kMaxBodyBytes + 1, 200, "0 cut"},
      // No route reads more than the hard cap, whatever it asks for.
      {"/huge", kMaxBodyBytes + 1, 200, "0 cut"},
      // Without a route no body is read at all.
      {"/nothing", kMaxBodyBytes + 1, 413, ""},
      {"/nothing", 1, 413, ""},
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

// Every answer, a handler's or the server's own refusal, tells the browser
// not to guess another type than the one it names.
TEST(Server, EveryAnswerCarriesNoSniff) {
  Router router;
  router.Group("/").GET("/x", Answer("ok"));
  router.Group("/").GET("/own", [](Context& c) {
    c.response().set_header("X-Content-Type-Options", "nosniff");
    c.Data(200, "text/plain", "own");
  });
  LoopbackServer server(router);
  struct Case {
    const char* name;
    std::string request;
    const char* status;
  };
  const Case kCases[] = {
      {"a handler's answer", "GET /x HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", "200"},
      {"a refusal before any handler",
       "POST /nothing HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\n{}", "413"},
      {"a handler that set it itself", "GET /own HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
       "200"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    int fd = testing::ConnectLoopback(server.port());
    ASSERT_TRUE(testing::SendAll(fd, c.request));
    std::string answer = testing::ReadUntilClosed(fd, std::chrono::seconds(5));
    ::close(fd);
    EXPECT_EQ(answer.rfind(std::string("HTTP/1.1 ") + c.status + " ", 0), 0u) << answer;
    const size_t first = answer.find("X-Content-Type-Options: nosniff\r\n");
    EXPECT_NE(first, std::string::npos) << answer;
    EXPECT_EQ(answer.find("X-Content-Type-Options", first + 1), std::string::npos) << "twice: " << answer;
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

// At the cap of open connections, a new client takes the place of the one
// that has kept the server waiting longest, once that one has waited
// min_wait_to_make_room; until then, and while every open connection is
// being handled, a new one waits (the next tests).
TEST(Server, AtTheCapTheLongestWaitingConnectionMakesRoom) {
  Router router;
  router.Group("/").GET("/x", [](Context& c) { c.Data(200, "text/plain", "ok"); });
  Server server(router, ServerOptions{.max_connections = 2,
                                      .min_wait_to_make_room = std::chrono::milliseconds(100)});
  ASSERT_TRUE(server.Bind().has_value());
  std::thread loop([&] { (void)server.Serve(); });
  const std::string get_x = "GET /x HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";

  // Two stalled clients fill the places: one idle, one a byte into its header.
  int idle = testing::ConnectLoopback(server.port());
  ASSERT_GE(idle, 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  int stalled = testing::ConnectLoopback(server.port());
  ASSERT_GE(stalled, 0);
  ASSERT_TRUE(testing::SendAll(stalled, "G"));
  std::this_thread::sleep_for(std::chrono::milliseconds(150));

  // The newcomer is served; the idle one, waiting longest, was closed for it.
  int newcomer = testing::ConnectLoopback(server.port());
  ASSERT_TRUE(testing::SendAll(newcomer, get_x));
  std::string answer = testing::ReadUntilClosed(newcomer, std::chrono::seconds(5));
  EXPECT_EQ(answer.rfind("HTTP/1.1 200 ", 0), 0u) << answer;
  EXPECT_EQ(testing::ClosedOf({idle}, std::chrono::milliseconds(500)), 1u) << "not closed";
  EXPECT_EQ(testing::ClosedOf({stalled}, std::chrono::milliseconds(100)), 0u) << "closed as well";
  ::close(newcomer);
  ::close(idle);
  ::close(stalled);
  EXPECT_TRUE(server.Shutdown(std::chrono::seconds(3)).has_value());
  loop.join();
}

// A router with GET /x, answered at once, and GET /hold, answered only
// once Release() is called: its requests stay in their handlers meanwhile.
class HoldingRouter {
 public:
  HoldingRouter() {
    router.Group("/").GET("/x", [](Context& c) { c.Data(200, "text/plain", "ok"); });
    router.Group("/").GET("/hold", [this](Context& c) {
      std::unique_lock<std::mutex> lock(mu_);
      ++handling_;
      cv_.notify_all();
      cv_.wait(lock, [this] { return released_; });
      c.Data(200, "text/plain", "held");
    });
  }
  // True once `n` requests are held, within 5 s.
  bool WaitHandling(int n) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(5), [&] { return handling_ == n; });
  }
  void Release() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      released_ = true;
    }
    cv_.notify_all();
  }

  Router router;

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool released_ = false;
  int handling_ = 0;
};

// A connection makes room only once it has waited the minimum, and never
// while a request it sent is unread: the newcomer waits for that (parked,
// looking again shortly), not the connections taken before it.
TEST(Server, AtTheCapOnlyAConnectionThatWaitedTheMinimumMakesRoom) {
  Router router;
  router.Group("/").GET("/x", [](Context& c) { c.Data(200, "text/plain", "ok"); });
  constexpr auto kMinimum = std::chrono::milliseconds(800);
  Server server(router, ServerOptions{.max_connections = 2, .min_wait_to_make_room = kMinimum});
  ASSERT_TRUE(server.Bind().has_value());
  std::thread loop([&] { (void)server.Serve(); });
  const std::string get_x = "GET /x HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";

  int first = testing::ConnectLoopback(server.port());
  int second = testing::ConnectLoopback(server.port());
  ASSERT_GE(first, 0);
  ASSERT_GE(second, 0);
  const Clock::time_point filled = Clock::now();
  int newcomer = testing::ConnectLoopback(server.port());
  ASSERT_TRUE(testing::SendAll(newcomer, get_x));
  std::string early = testing::ReadUntilClosed(newcomer, std::chrono::milliseconds(400));
  if (Clock::now() - filled < kMinimum) {
    EXPECT_EQ(early, "") << "a connection made room before it had waited the minimum";
  }
  // Past the minimum, with no timer of its own to wake the acceptor.
  std::string answer = early + testing::ReadUntilClosed(newcomer, std::chrono::seconds(5));
  EXPECT_EQ(answer.rfind("HTTP/1.1 200 ", 0), 0u) << answer;
  EXPECT_EQ(testing::ClosedOf({first}, std::chrono::milliseconds(500)), 1u) << "not closed";
  for (int fd : {first, second, newcomer}) ::close(fd);
  EXPECT_TRUE(server.Shutdown(std::chrono::seconds(3)).has_value());
  loop.join();
}

TEST(Server, AtTheCapRequestsBeingHandledAreNeverDropped) {
  HoldingRouter holding;
  Router& router = holding.router;
  Server server(router, ServerOptions{.max_connections = 2});
  ASSERT_TRUE(server.Bind().has_value());
  std::thread loop([&] { (void)server.Serve(); });
  const std::string get_x = "GET /x HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";

  // Two requests being handled fill the places: a third client waits.
  int first = testing::ConnectLoopback(server.port());
  int second = testing::ConnectLoopback(server.port());
  ASSERT_TRUE(testing::SendAll(first, "GET /hold HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
  ASSERT_TRUE(testing::SendAll(second, "GET /hold HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
  ASSERT_TRUE(holding.WaitHandling(2));
  int waiting = testing::ConnectLoopback(server.port());  // completes in the backlog
  ASSERT_TRUE(testing::SendAll(waiting, get_x));
  EXPECT_EQ(testing::ReadUntilClosed(waiting, std::chrono::milliseconds(500)), "")
      << "served beyond the cap";
  holding.Release();
  for (int fd : {first, second}) {
    std::string held = testing::ReadUntilClosed(fd, std::chrono::seconds(5));
    EXPECT_NE(held.find("held"), std::string::npos) << held;
    ::close(fd);
  }
  std::string answer = testing::ReadUntilClosed(waiting, std::chrono::seconds(5));
  EXPECT_EQ(answer.rfind("HTTP/1.1 200 ", 0), 0u) << answer;
  ::close(waiting);

  EXPECT_TRUE(server.Shutdown(std::chrono::seconds(3)).has_value());
  loop.join();
}

// One address outside the trusted proxies holds at most its share of the
// places, however many are free: its next connection takes the place of its
// own longest-waiting one (never another address's), or is closed when all
// of its connections are being handled.
TEST(Server, OneAddressHoldsAtMostItsShareOfThePlaces) {
  HoldingRouter holding;
  Router& router = holding.router;
  Result<TrustedProxies> trusted = TrustedProxies::Parse("127.0.0.1");
  ASSERT_TRUE(trusted.has_value());
  Server server(router, ServerOptions{.max_connections = 100,
                                      .max_connections_per_address = 2,
                                      .trusted_proxies = *trusted});
  ASSERT_TRUE(server.Bind().has_value());
  std::thread loop([&] { (void)server.Serve(); });
  const std::string get_x = "GET /x HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  const std::string hold = "GET /hold HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  auto served = [&](int fd) {
    if (fd < 0 || !testing::SendAll(fd, get_x)) return false;
    std::string answer = testing::ReadUntilClosed(fd, std::chrono::seconds(5));
    ::close(fd);
    return answer.rfind("HTTP/1.1 200 ", 0) == 0;
  };

  // Another address's idle connection waits longest of all; then two of
  // 127.0.0.2's fill its share.
  int other = testing::ConnectLoopback(server.port(), "127.0.0.3");
  ASSERT_GE(other, 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  int oldest = testing::ConnectLoopback(server.port(), "127.0.0.2");
  ASSERT_GE(oldest, 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  int younger = testing::ConnectLoopback(server.port(), "127.0.0.2");
  ASSERT_TRUE(testing::SendAll(younger, "G"));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));

  EXPECT_TRUE(served(testing::ConnectLoopback(server.port(), "127.0.0.2")));
  EXPECT_EQ(testing::ReadUntilClosed(oldest, std::chrono::seconds(5)), "") << "not closed";
  ::close(oldest);
  // The other address kept its place, and a trusted proxy has no share.
  EXPECT_TRUE(served(other));
  std::vector<int> from_proxy;
  for (int i = 0; i < 3; ++i) from_proxy.push_back(testing::ConnectLoopback(server.port()));
  for (int fd : from_proxy) EXPECT_TRUE(served(fd));

  // Both of its places being handled: its next connection is closed unread.
  ::close(younger);
  int holders[2];
  for (int i = 0; i < 2; ++i) {
    // One at a time: a connection being handled is never the one that
    // makes room, whatever else of this address is still going away.
    holders[i] = testing::ConnectLoopback(server.port(), "127.0.0.2");
    ASSERT_TRUE(testing::SendAll(holders[i], hold));
    ASSERT_TRUE(holding.WaitHandling(i + 1));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the earlier ones gone
  int refused = testing::ConnectLoopback(server.port(), "127.0.0.2");
  ASSERT_GE(refused, 0);
  (void)testing::SendAll(refused, get_x);
  EXPECT_EQ(testing::ReadUntilClosed(refused, std::chrono::seconds(5)), "");
  ::close(refused);
  EXPECT_TRUE(served(testing::ConnectLoopback(server.port(), "127.0.0.3")));
  holding.Release();
  for (int fd : holders) {
    EXPECT_NE(testing::ReadUntilClosed(fd, std::chrono::seconds(5)).find("held"), std::string::npos);
    ::close(fd);
  }
  // Their places are free again.
  EXPECT_TRUE(served(testing::ConnectLoopback(server.port(), "127.0.0.2")));

  EXPECT_TRUE(server.Shutdown(std::chrono::seconds(3)).has_value());
  loop.join();
}

// A route's header guard decides, before a body past kUnguardedBodyBytes (or
// of unknown length) is read, whether it is read at all.
TEST(Server, HeaderGuardRunsBeforeALargeBodyIsRead) {
  std::atomic<int> handled{0};
  Router router;
  auto key_guard = [](Context& c) {
    if (c.request().get_header_value("X-Key") != "yes") return c.Data(401, "text/plain", "no key");
    c.Next();
  };
  RouteGroup guarded = router.Group("/", {}, key_guard);
  guarded.POST("/upload", [&](Context& c) {
    ++handled;
    c.Data(200, "text/plain", std::to_string(c.request().body.size()));
  }, RouteOptions{.body_limit = kMaxBodyBytes});
  LoopbackServer server(router);

  struct Case {
    const char* name;
    std::string head;  // the body follows: a sized one, or one chunk and the end
    size_t size;
    bool chunked;
    std::string expected;  // start and end of the answer
    int handled;
  };
  const size_t large = kUnguardedBodyBytes + 1;
  const Case kCases[] = {
      {"large body without the key", "", large, false, "HTTP/1.1 401 ", 0},
      {"large body with the key", "X-Key: yes\r\n", large, false, "HTTP/1.1 200 ", 1},
      {"small body without the key reaches the chain", "", kUnguardedBodyBytes, false,
       "HTTP/1.1 200 ", 1},
      {"chunked body without the key", "", 10, true, "HTTP/1.1 401 ", 0},
      {"chunked body with the key", "X-Key: yes\r\n", 10, true, "HTTP/1.1 200 ", 1},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    handled = 0;
    int fd = testing::ConnectLoopback(server.port());
    ASSERT_GE(fd, 0);
    // A refused request is closed by the server itself.
    std::string request = "POST /upload HTTP/1.1\r\nHost: x\r\n" + c.head +
                          (c.handled == 1 ? "Connection: close\r\n" : "");
    const std::string body(c.size, 'b');
    if (c.chunked) {
      char size_line[32];
      std::snprintf(size_line, sizeof(size_line), "%zx\r\n", c.size);
      request += "Transfer-Encoding: chunked\r\n\r\n" + std::string(size_line) + body + "\r\n0\r\n\r\n";
    } else {
      request += "Content-Length: " + std::to_string(c.size) + "\r\n\r\n";
    }
    // A refused header is answered before any body is sent.
    ASSERT_TRUE(testing::SendAll(fd, request));
    if (!c.chunked && c.handled == 1) {
      ASSERT_TRUE(testing::SendAll(fd, body));
    }
    std::string answer = testing::ReadUntilClosed(fd, std::chrono::seconds(5));
    ::close(fd);
    EXPECT_EQ(answer.rfind(c.expected, 0), 0u) << answer.substr(0, 200);
    EXPECT_EQ(handled.load(), c.handled);
    if (c.handled == 0) {
      EXPECT_NE(answer.find("Connection: close"), std::string::npos) << answer;
    }
  }
}

// Every body being read takes its memory from one budget; a body that would
// pass it is refused with 503 and Retry-After, and its room comes back once a
// body is let go.
TEST(Server, BodiesShareOneMemoryBudget) {
  Router router;
  router.Group("/").POST("/put", [](Context& c) {
    c.Data(200, "text/plain", std::to_string(c.request().body.size()));
  }, RouteOptions{.body_limit = kMaxBodyBytes});
  Server server(router, ServerOptions{.body_budget_bytes = 100 * 1024});
  ASSERT_TRUE(server.Bind().has_value());
  std::thread loop([&] { (void)server.Serve(); });

  const auto post = [&](size_t size) {
    int fd = testing::ConnectLoopback(server.port());
    std::string request = "POST /put HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: " +
                          std::to_string(size) + "\r\n\r\n" + std::string(size, 'p');
    EXPECT_TRUE(testing::SendAll(fd, request));
    std::string answer = testing::ReadUntilClosed(fd, std::chrono::seconds(5));
    ::close(fd);
    return answer;
  };
  EXPECT_EQ(post(80 * 1024).rfind("HTTP/1.1 200 ", 0), 0u) << "a body within the budget";

  // A client holds 70 KiB of an 80 KiB body; another 80 KiB no longer fits.
  int holder = testing::ConnectLoopback(server.port());
  ASSERT_TRUE(testing::SendAll(holder, "POST /put HTTP/1.1\r\nHost: x\r\nContent-Length: 81920\r\n\r\n" +
                                           std::string(70 * 1024, 'h')));
  std::string refused;
  for (int i = 0; i < 100 && refused.rfind("HTTP/1.1 503 ", 0) != 0; ++i) {
    refused = post(80 * 1024);  // until the holder's bytes are read and held
  }
  EXPECT_EQ(refused.rfind("HTTP/1.1 503 ", 0), 0u) << refused;
  EXPECT_NE(refused.find("Retry-After: 1"), std::string::npos) << refused;
  EXPECT_NE(refused.find("Connection: close"), std::string::npos) << refused;

  // The holder finishes; its answer gives the room back.
  ASSERT_TRUE(testing::SendAll(holder, std::string(10 * 1024, 'h')));
  std::string held = testing::ReadUntilClosed(holder, std::chrono::seconds(5));
  EXPECT_NE(held.find("81920"), std::string::npos) << held;
  ::close(holder);
  std::string again;
  for (int i = 0; i < 100 && again.rfind("HTTP/1.1 200 ", 0) != 0; ++i) again = post(80 * 1024);
  EXPECT_EQ(again.rfind("HTTP/1.1 200 ", 0), 0u) << again;

  EXPECT_TRUE(server.Shutdown(std::chrono::seconds(3)).has_value());
  loop.join();
}

// Past the grace time a body must arrive, and an answer be taken, at the
// minimum rate: a trickling sender gets 408, a reader that takes nothing is
// dropped, both long before their whole-step time-outs.
TEST(Server, ClientsBelowTheMinimumRateAreDropped) {
  Router router;
  router.Group("/").POST("/put", [](Context& c) { c.Data(200, "text/plain", "ok"); });
  router.Group("/").GET("/big", [](Context& c) {
    c.Data(200, "application/octet-stream", std::string(64 << 20, 'z'));
  });
  Server server(router, ServerOptions{.body_timeout = std::chrono::seconds(60),
                                      .write_timeout = std::chrono::seconds(60),
                                      .min_bytes_per_second = 16 << 20,
                                      .pace_grace = std::chrono::milliseconds(500)});
  ASSERT_TRUE(server.Bind().has_value());
  std::thread loop([&] { (void)server.Serve(); });

  // The body's time-out is 60 s; the read below gives up after 30.
  int trickler = testing::ConnectLoopback(server.port());
  ASSERT_TRUE(testing::SendAll(trickler, "POST /put HTTP/1.1\r\nHost: x\r\nContent-Length: 8192\r\n\r\nab"));
  std::string answer = testing::ReadUntilClosed(trickler, std::chrono::seconds(30));
  ::close(trickler);
  EXPECT_EQ(answer.rfind("HTTP/1.1 408 ", 0), 0u) << answer;

  // A reader with a small window that reads nothing: the kernel's buffers
  // take a few MiB of the 64 MiB answer, then the rate falls behind. Were it
  // not dropped, the answer would arrive whole once it reads.
  int reader = ::socket(AF_INET, SOCK_STREAM, 0);
  int window = 4096;
  ::setsockopt(reader, SOL_SOCKET, SO_RCVBUF, &window, sizeof(window));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(server.port()));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(reader, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  ASSERT_TRUE(testing::SendAll(reader, "GET /big HTTP/1.1\r\nHost: x\r\n\r\n"));
  std::this_thread::sleep_for(std::chrono::seconds(3));
  // Whatever was sent before the drop, the answer never arrives whole.
  std::string taken = testing::ReadUntilClosed(reader, std::chrono::seconds(30));
  ::close(reader);
  EXPECT_LT(taken.size(), size_t{64} << 20);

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
