/*
 * Holds the route table and answers requests through it. Groups collect a path prefix, their
 * guards and an optional header guard, and register routes through Router::Add. Add trims the
 * pattern, splits it into segments, clamps the body limit and resolves the route's metric series
 * once. For each request the server first asks PlanFor how to read the body and, for large bodies,
 * runs PassesHeaderGuard. Serve then matches the path, puts the parameters and chain into a
 * Context, runs it, records the status and latency, and sends the answer at once or when a
 * deferred answer finishes.
 */
#include "http/router.h"

#include <algorithm>
#include <cstdio>
#include <exception>
#include <future>
#include <memory>
#include <utility>

#include "util/strings.h"

namespace kelto::http {
namespace {

// Only one leading empty part is dropped, so "/api/peers" and "api/peers" give the same segments.
std::vector<std::string> PathSegments(std::string_view path) {
  std::vector<std::string> segments = SplitString(path, '/');
  // A leading slash gives an empty first part; drop it.
  if (!segments.empty() && segments.front().empty()) segments.erase(segments.begin());
  return segments;
}

}  // namespace

// Strips only the prefix's trailing slashes: "/api/" with "peers" gives "/api/peers", and "" with
// "" gives "/". A trailing slash on `path` stays here and is trimmed by Add.
std::string Router::JoinRoutePath(std::string_view prefix, std::string_view path) {
  std::string joined(prefix);
  while (!joined.empty() && joined.back() == '/') joined.pop_back();
  if (!path.empty() && path.front() != '/') joined += '/';
  joined.append(path);
  if (joined.empty() || joined.front() != '/') joined.insert(joined.begin(), '/');
  return joined;
}

// Copies this group's guards before appending, so the parent group keeps its own chain and the
// child's guards run after the parent's.
RouteGroup RouteGroup::Group(std::string_view path, std::vector<HandlerFunc> guards) const {
  std::vector<HandlerFunc> chain = guards_;
  chain.insert(chain.end(), guards.begin(), guards.end());
  return RouteGroup(router_, Router::JoinRoutePath(prefix_, path), std::move(chain),
                    header_guard_);
}

// `under` needs the prefix itself or a '/' right after it, so "/apiary" falls to "console" and not
// "api". The fallback's empty pattern also ends in "console".
std::string_view Router::RouteGroupOf(std::string_view pattern) {
  const auto under = [pattern](std::string_view prefix) {
    return pattern == prefix || pattern.starts_with(std::string(prefix) + "/");
  };
  if (pattern == "/healthz") return "health";
  if (pattern == "/metrics") return "metrics";
  if (under("/internal")) return "machine";
  if (under("/api")) return "api";
  if (under("/sub")) return "subscription";
  return "console";
}

// The counters and histogram are looked up once per route, so answering a request only increments
// through the stored pointers.
Router::RouteSeries Router::SeriesFor(std::string_view method, std::string_view pattern) {
  metrics::Registry& registry = metrics::DefaultRegistry();
  // The fallback answers whatever path was asked: one series for all of it.
  const std::string route = pattern.empty() ? "unmatched" : std::string(pattern);
  const std::string verb = method.empty() ? "any" : std::string(method);
  RouteSeries series;
  static constexpr std::string_view kClasses[] = {"2xx", "3xx", "4xx", "5xx"};
  for (size_t i = 0; i < series.answers.size(); ++i) {
    series.answers[i] = &registry.GetCounter(
        "kelto_http_requests_total",
        "HTTP requests answered, by method, route pattern and status class.",
        {{"method", verb}, {"route", route}, {"code", std::string(kClasses[i])}});
  }
  series.latency = &registry.GetHistogram(
      "kelto_http_request_duration_seconds",
      "Time from a whole request read to its answer handed to the connection, by route group.",
      metrics::kLatencyBuckets, {{"group", std::string(RouteGroupOf(pattern))}});
  return series;
}

void Router::RouteSeries::Record(int status, std::chrono::steady_clock::time_point started) const {
  // A status of -1 is counted as the 200 that is written for it.
  if (status == -1) status = 200;  // written as 200
  // The hundreds digit is clamped to 2..5, so 101 counts as 2xx (index 0), 404 as 4xx (index 2),
  // and anything of 600 or more as 5xx (index 3).
  const size_t index = static_cast<size_t>(std::clamp(status / 100, 2, 5) - 2);
  answers[index]->Inc();
  latency->ObserveSince(started);
}

// Any method not named here, including unknown ones, is taken to carry a body.
bool MethodTakesBody(std::string_view method) {
  return method != "GET" && method != "HEAD" && method != "OPTIONS" && method != "TRACE";
}

// The route's chain is the group's guards followed by the handler, in that order.
void RouteGroup::Handle(std::string_view method, std::string_view path, HandlerFunc handler,
                        RouteOptions options) const {
  std::vector<HandlerFunc> chain = guards_;
  chain.push_back(std::move(handler));
  router_->Add(method, Router::JoinRoutePath(prefix_, path), std::move(chain), options,
               header_guard_);
}

RouteGroup Router::Group(std::string_view prefix, std::vector<HandlerFunc> guards,
                         HandlerFunc header_guard) {
  std::shared_ptr<const HandlerFunc> shared;
  // Held by a shared_ptr so every route of the group and its subgroups shares one guard. PlanFor
  // hands out a raw pointer into it.
  if (header_guard) shared = std::make_shared<const HandlerFunc>(std::move(header_guard));
  return RouteGroup(this, JoinRoutePath(prefix, ""), std::move(guards), std::move(shared));
}

void Router::Add(std::string_view method, const std::string& pattern,
                 std::vector<HandlerFunc> chain, RouteOptions options,
                 std::shared_ptr<const HandlerFunc> header_guard) {
  // Only one trailing slash is trimmed, and "/" itself is kept.
  std::string trimmed = pattern;
  // "/api/" and "/api" name the same route.
  if (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
  options.body_limit = std::min(options.body_limit, kMaxBodyBytes);
  // Match and PlanFor return pointers into routes_, so every route must be added before serving
  // begins.
  routes_.push_back(Route{std::string(method), PathSegments(trimmed), std::move(chain), options,
                          std::move(header_guard), SeriesFor(method, trimmed)});
}

std::vector<Router::RouteEntry> Router::Routes() const {
  std::vector<RouteEntry> entries;
  entries.reserve(routes_.size());
  for (const Route& route : routes_) {
    entries.push_back(RouteEntry{route.method, "/" + JoinStrings(route.segments, "/")});
  }
  return entries;
}

// Every literal segment adds 2, while parameters and wildcards add nothing. For the path
// /peers/new, "/peers/new" scores 4 and "/peers/:id" scores 2. When scores tie, the strict
// comparison keeps the route registered first.
const Router::Route* Router::Match(std::string_view method,
                                   const std::vector<std::string>& segments,
                                   PathParams* params_out) const {
  const Route* best = nullptr;
  int best_score = -1;
  PathParams best_params;
  for (const Route& route : routes_) {
    if (route.method != method) continue;
    PathParams params;
    int score = 0;
    bool matched = true;
    size_t i = 0;
    for (; i < route.segments.size(); ++i) {
      const std::string& pattern = route.segments[i];
      // A wildcard takes every remaining path segment, or "/" when none remain. For example,
      // "*rest" at index 1 of ["files","a","b"] binds "/a/b". Setting i to the path's length lets
      // the final length check pass, and any pattern segments after the wildcard are ignored.
      if (!pattern.empty() && pattern.front() == '*') {
        std::vector<std::string> rest(segments.begin() + std::min(i, segments.size()),
                                      segments.end());
        params.emplace_back(pattern.substr(1), "/" + JoinStrings(rest, "/"));
        i = segments.size();
        break;
      }
      if (i >= segments.size()) {
        matched = false;
        break;
      }
      if (!pattern.empty() && pattern.front() == ':') {
        // An empty path segment never binds a parameter.
        if (segments[i].empty()) {
          matched = false;
          break;
        }
        params.emplace_back(pattern.substr(1), segments[i]);
        continue;
      }
      if (pattern != segments[i]) {
        matched = false;
        break;
      }
      score += 2;
    }
    // A path longer than a pattern without a wildcard leaves i short of its length and fails here.
    if (!matched || i != segments.size()) continue;
    if (score > best_score) {
      best = &route;
      best_score = score;
      best_params = std::move(params);
    }
  }
  if (best != nullptr && params_out != nullptr) *params_out = std::move(best_params);
  return best;
}

// A known path requested with another method matches no route and gets the fallback's plan.
RoutePlan Router::PlanFor(std::string_view method, std::string_view path) const {
  const bool takes_body = MethodTakesBody(method);
  const Route* route = Match(method, PathSegments(path), nullptr);
  // The fallback reads no body: whoever sends one to a path without a route
  // is refused before it is read.
  if (route == nullptr) {
    return RoutePlan{.takes_body = takes_body,
                     .limit = 0,
                     .handler_answers_cut = false,
                     .quick = no_route_options_.quick,
                     .lane = no_route_options_.lane};
  }
  // Methods that carry no body get a limit of 0, so any body they announce is refused before it is
  // read.
  return RoutePlan{.takes_body = takes_body,
                   .limit = takes_body ? route->options.body_limit : 0,
                   .handler_answers_cut = true,
                   .quick = route->options.quick,
                   .lane = route->options.lane,
                   .header_guard = route->header_guard.get()};
}

namespace {

// Runs the chain installed in `context`. An exception escaping it is answered
// with 500 and an empty body, its reason going to standard error; false then.
// An answer deferred before the exception is left to its handle, which
// answers 500 once the unwinding has dropped it.
bool RunChain(Context& context, const Request& request, Response& response) {
  try {
    context.Next();
    return true;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "panic recovered: %s %s: %s\n", request.method.c_str(),
                 request.path.c_str(), e.what());
    if (!context.IsDeferred()) {
      response = Response();
      response.status = 500;
    }
    return false;
  }
}

}  // namespace

// The second step sets `passed` only if the guard lets the chain continue. A guard that answers
// instead leaves `passed` false, with its answer already in `response`.
bool Router::PassesHeaderGuard(const RoutePlan& plan, const Request& request,
                               Response& response) const {
  if (plan.header_guard == nullptr) return true;
  bool passed = false;
  Context context(request, response);
  context.SetChain({*plan.header_guard, [&passed](Context&) { passed = true; }});
  return RunChain(context, request, response) && passed;
}

// Both branches end in Abort, so the caller is left in the same state whichever way the answer was
// made.
void Router::AnswerNoRoute(Context& c) const {
  if (!no_route_) {
    c.response().status = 404;
    c.Abort();
    return;
  }
  no_route_(c);
  c.Abort();
}

namespace {

// One request with its answer and context, alive until the answer is sent.
struct Exchange {
  // `context` is built from `request` and `response`, so those two must stay declared before it.
  // `started` is taken here, so latency is measured from Serve's entry.
  explicit Exchange(Request r) : request(std::move(r)) {}
  Request request;
  Response response;
  Context context{request, response};
  Router::SendAnswer send;
  std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
};

}  // namespace

void Router::Serve(Request request, SendAnswer send) const {
  auto exchange = std::make_shared<Exchange>(std::move(request));
  exchange->send = std::move(send);
  Exchange& ex = *exchange;
  Context& context = ex.context;
  PathParams params;
  const Route* route = Match(ex.request.method, PathSegments(ex.request.path), &params);
  // Requests with no matching route are counted in the fallback's single series, labelled
  // "unmatched".
  const RouteSeries* series = route != nullptr ? &route->series : &no_route_series_;
  if (route != nullptr) {
    for (auto& [name, value] : params) context.SetParam(std::move(name), std::move(value));
    // Points at the route's own chain instead of copying it per request.
    context.SetChain(&route->chain);
  } else if (no_route_) {
    context.SetChain({no_route_});
  } else {
    // With no fallback, the 404 is recorded and sent without running any chain or enabling defer.
    ex.response.status = 404;
    series->Record(ex.response.status, ex.started);
    return ex.send(std::move(ex.response));
  }
  // A deferred answer holds the exchange (weakly referred to here, so that
  // the exchange does not keep itself alive) and sends it when finished.
  // What the sender holds (the connection) goes with the answer, though a
  // handle may keep the exchange a while longer.
  context.EnableDefer(exchange, [&ex, series] {
    // Moving `send` out empties ex.send, so the sender is used once and released with the answer.
    SendAnswer send = std::exchange(ex.send, nullptr);
    series->Record(ex.response.status, ex.started);
    send(std::move(ex.response));
  });
  RunChain(context, ex.request, ex.response);
  // A deferred answer is left to the finisher above, so `send` runs exactly once on either path.
  if (!context.IsDeferred()) {
    series->Record(ex.response.status, ex.started);
    ex.send(std::move(ex.response));
  }
}

// Copies the request and blocks until the answer arrives, either from inside the call or from the
// thread that finishes a deferred answer. The promise lives on this stack until get() returns.
void Router::Serve(const Request& request, Response& response) const {
  std::promise<Response> answered;
  std::future<Response> answer = answered.get_future();
  Serve(Request(request), [&answered](Response r) { answered.set_value(std::move(r)); });
  response = answer.get();
}

}  // namespace kelto::http
