// File: http/router.h
//
// The route table: routes grouped under path prefixes, each group with its
// own chain of guards, path parameters (`:id` matches one segment, `*rest`
// the remainder), and one fallback for every request no route matches
// (including a known path with another method).
//
//   Router router;
//   RouteGroup api = router.Group("/api", {FilterHandler, LogHandler});
//   api.GET("/peers/:id", GetPeer);
//   router.NoRoute(ServeConsole);
//
// Built once at start-up and only read afterwards: Serve() is thread-safe,
// the registration calls are not.
#pragma once

#include <array>
#include <chrono>
#include <compare>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/context.h"
#include "util/metrics.h"

namespace kelto::http {

class Router;

// Which of the server's worker pools runs a route's handler. Hysteria2's
// authentication calls wait on its Traffic Stats API and come in storms when
// it restarts; on a pool of their own they never make an administrator's
// request wait behind them.
enum class WorkerLane { kGeneral, kMachine };

// Body limits, in bytes. A JSON endpoint reads one byte more than its reader
// accepts, so that its own "too large" answer can be given.
inline constexpr size_t kJsonBodyLimit = (1 << 20) + 1;
// Nothing reads more, whatever the route.
inline constexpr size_t kMaxBodyBytes = 4 << 20;
// A body longer than this, or of a length not announced (chunked), is read
// only once its route's header guard has passed (RouteGroup's header_guard).
inline constexpr size_t kUnguardedBodyBytes = 64 << 10;

struct RouteOptions {
  // How much of the body the handler gets. A longer body is cut there: the
  // handler still runs, sees the cut (Request::body_cut) and answers, and the
  // connection is closed afterwards. A body whose announced length is past
  // the limit is not read at all: the handler sees the cut with no bytes. At
  // most kMaxBodyBytes.
  size_t body_limit = kJsonBodyLimit;
  // The guards and handler never wait (no pooled database connection, no
  // lock held for long, no outside call): they run on the server's I/O
  // thread and save the handoff to a worker, which costs more than such a
  // handler itself.
  bool quick = false;
  WorkerLane lane = WorkerLane::kGeneral;
};

// What the server must know of a request once its header is read.
struct RoutePlan {
  bool takes_body = false;  // false: a body is refused (400, connection closed)
  size_t limit = 0;         // bytes read at most
  bool handler_answers_cut = false;  // a longer body goes to the handler cut
                                     // (true) or is refused with 413 (false)
  bool quick = false;                // see RouteOptions
  WorkerLane lane = WorkerLane::kGeneral;
  // The route's header guard, or null; see Router::PassesHeaderGuard.
  const HandlerFunc* header_guard = nullptr;
};

// GET, HEAD, OPTIONS and TRACE carry no body.
bool MethodTakesBody(std::string_view method);

class RouteGroup {
 public:
  // A group below this one; it runs this group's guards, then `guards`, and
  // keeps this group's header guard.
  RouteGroup Group(std::string_view path, std::vector<HandlerFunc> guards = {}) const;

  // Routes of the methods that carry a body read at most kJsonBodyLimit
  // bytes of it unless `options` says otherwise.
  void Handle(std::string_view method, std::string_view path, HandlerFunc handler,
              RouteOptions options = {}) const;
  void GET(std::string_view path, HandlerFunc handler, RouteOptions options = {}) const {
    Handle("GET", path, handler, options);
  }
  void HEAD(std::string_view path, HandlerFunc handler, RouteOptions options = {}) const {
    Handle("HEAD", path, handler, options);
  }
  void POST(std::string_view path, HandlerFunc handler, RouteOptions options = {}) const {
    Handle("POST", path, handler, options);
  }
  void PUT(std::string_view path, HandlerFunc handler, RouteOptions options = {}) const {
    Handle("PUT", path, handler, options);
  }
  void PATCH(std::string_view path, HandlerFunc handler, RouteOptions options = {}) const {
    Handle("PATCH", path, handler, options);
  }
  void DELETE(std::string_view path, HandlerFunc handler, RouteOptions options = {}) const {
    Handle("DELETE", path, handler, options);
  }

 private:
  friend class Router;
  RouteGroup(Router* router, std::string prefix, std::vector<HandlerFunc> guards,
             std::shared_ptr<const HandlerFunc> header_guard)
      : router_(router),
        prefix_(std::move(prefix)),
        guards_(std::move(guards)),
        header_guard_(std::move(header_guard)) {}

  Router* router_;
  std::string prefix_;
  std::vector<HandlerFunc> guards_;
  std::shared_ptr<const HandlerFunc> header_guard_;  // may be null
};

class Router {
 public:
  Router() = default;
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;

  // A group at `prefix` ("" or "/" for the root) with its guards.
  //
  // `header_guard`, when given, is a guard that needs nothing but the
  // request's header (no body, no database): the server runs it on the
  // header alone before it reads a body longer than kUnguardedBodyBytes (or
  // chunked) for a route of the group, and when it answers instead of
  // passing, that answer is sent and the connection closed without reading
  // the body. The group's own chain still runs in full once a body is read.
  RouteGroup Group(std::string_view prefix, std::vector<HandlerFunc> guards = {},
                   HandlerFunc header_guard = nullptr);

  // The handler of every request that matches no route. Without one such
  // requests get 404 with an empty body.
  void NoRoute(HandlerFunc handler, RouteOptions options = {}) {
    no_route_ = std::move(handler);
    no_route_options_ = options;
  }

  // Answers `c` exactly as a request that matched no route: the fallback's
  // answer, or 404 with an empty body without one. For handlers whose
  // refusals must not tell their paths apart from unknown ones.
  void AnswerNoRoute(Context& c) const;

  // Answers one request: the matching route's chain, else the fallback. An
  // exception escaping a handler is answered with 500 and an empty body and
  // its reason goes to standard error.
  //
  // `send` receives the answer exactly once: before Serve returns, or later,
  // from the thread that finishes a deferred answer (Context::Defer).
  using SendAnswer = std::function<void(Response)>;
  void Serve(Request request, SendAnswer send) const;
  // The same, waiting for a deferred answer.
  void Serve(const Request& request, Response& response) const;

  // How to read and run a request for `method` and `path` (decoded, without
  // the query): its route's plan, the fallback's when none matches.
  RoutePlan PlanFor(std::string_view method, std::string_view path) const;

  // Runs `plan`'s header guard over `request` (its header; the body is not
  // read yet). True when it passed or the route has none; false when it
  // answered into `response`.
  bool PassesHeaderGuard(const RoutePlan& plan, const Request& request, Response& response) const;

  // One registered route as it was declared: "GET" and "/api/peers/:id".
  struct RouteEntry {
    std::string method;
    std::string pattern;

    bool operator==(const RouteEntry&) const = default;
    auto operator<=>(const RouteEntry&) const = default;
  };
  // Every route of the table, in the order of registration (the fallback is
  // not a route and is not listed).
  std::vector<RouteEntry> Routes() const;

  // Joins a group prefix and a route path into one clean route pattern.
  static std::string JoinRoutePath(std::string_view prefix, std::string_view path);

  // The group a route pattern belongs to in the latency histogram of
  // GET /metrics: "health", "machine", "api", "subscription", "metrics" or
  // "console" (everything else, and the fallback).
  static std::string_view RouteGroupOf(std::string_view pattern);

 private:
  friend class RouteGroup;
  // The series one route's answers are counted in (util/metrics.h), resolved
  // when the route is added: kelto_http_requests_total by method, route
  // pattern (never the path asked for) and status class, and the latency
  // histogram of its group.
  struct RouteSeries {
    std::array<metrics::Counter*, 4> answers{};  // 2xx, 3xx, 4xx, 5xx
    metrics::Histogram* latency = nullptr;
    void Record(int status, std::chrono::steady_clock::time_point started) const;
  };
  static RouteSeries SeriesFor(std::string_view method, std::string_view pattern);

  struct Route {
    std::string method;
    std::vector<std::string> segments;  // "peers", ":id", "*rest"
    std::vector<HandlerFunc> chain;     // guards then the handler
    RouteOptions options;
    std::shared_ptr<const HandlerFunc> header_guard;  // may be null
    RouteSeries series;
  };
  using PathParams = std::vector<std::pair<std::string, std::string>>;

  void Add(std::string_view method, const std::string& pattern, std::vector<HandlerFunc> chain,
           RouteOptions options, std::shared_ptr<const HandlerFunc> header_guard);
  // The best route for the request, or null: static segments beat
  // parameters. `params` (may be null) receives the path parameters.
  const Route* Match(std::string_view method, const std::vector<std::string>& segments,
                     PathParams* params) const;

  std::vector<Route> routes_;
  RouteSeries no_route_series_ = SeriesFor("", "");
  HandlerFunc no_route_;
  RouteOptions no_route_options_;
};

}  // namespace kelto::http
