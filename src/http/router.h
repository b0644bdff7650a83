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

#include <string>
#include <string_view>
#include <vector>

#include "http/context.h"

namespace kelto::http {

class Router;

class RouteGroup {
 public:
  // A group below this one; it runs this group's guards, then `guards`.
  RouteGroup Group(std::string_view path, std::vector<HandlerFunc> guards = {}) const;

  void Handle(std::string_view method, std::string_view path, HandlerFunc handler) const;
  void GET(std::string_view path, HandlerFunc handler) const { Handle("GET", path, handler); }
  void HEAD(std::string_view path, HandlerFunc handler) const { Handle("HEAD", path, handler); }
  void POST(std::string_view path, HandlerFunc handler) const { Handle("POST", path, handler); }
  void PUT(std::string_view path, HandlerFunc handler) const { Handle("PUT", path, handler); }
  void PATCH(std::string_view path, HandlerFunc handler) const { Handle("PATCH", path, handler); }
  void DELETE(std::string_view path, HandlerFunc handler) const {
    Handle("DELETE", path, handler);
  }

 private:
  friend class Router;
  RouteGroup(Router* router, std::string prefix, std::vector<HandlerFunc> guards)
      : router_(router), prefix_(std::move(prefix)), guards_(std::move(guards)) {}

  Router* router_;
  std::string prefix_;
  std::vector<HandlerFunc> guards_;
};

class Router {
 public:
  Router() = default;
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;

  // A group at `prefix` ("" or "/" for the root) with its guards.
  RouteGroup Group(std::string_view prefix, std::vector<HandlerFunc> guards = {});

  // The handler of every request that matches no route. Without one such
  // requests get 404 with an empty body.
  void NoRoute(HandlerFunc handler) { no_route_ = std::move(handler); }

  // Answers one request: the matching route's chain, else the fallback. An
  // exception escaping a handler is answered with 500 and an empty body and
  // its reason goes to standard error.
  void Serve(const httplib::Request& request, httplib::Response& response) const;

  // Joins a group prefix and a route path into one clean route pattern.
  static std::string JoinRoutePath(std::string_view prefix, std::string_view path);

 private:
  friend class RouteGroup;
  struct Route {
    std::string method;
    std::vector<std::string> segments;  // "peers", ":id", "*rest"
    std::vector<HandlerFunc> chain;     // guards then the handler
  };

  void Add(std::string_view method, const std::string& pattern, std::vector<HandlerFunc> chain);
  // The best route for the request, or null: static segments beat parameters.
  const Route* Match(const std::string& method, const std::vector<std::string>& segments,
                     Context& context) const;

  std::vector<Route> routes_;
  HandlerFunc no_route_;
};

}  // namespace kelto::http
