#include "http/router.h"

#include <cstdio>
#include <exception>

#include "util/strings.h"

namespace kelto::http {
namespace {

std::vector<std::string> PathSegments(std::string_view path) {
  std::vector<std::string> segments = SplitString(path, '/');
  // A leading slash gives an empty first part; drop it.
  if (!segments.empty() && segments.front().empty()) segments.erase(segments.begin());
  return segments;
}

}  // namespace

std::string Router::JoinRoutePath(std::string_view prefix, std::string_view path) {
  std::string joined(prefix);
  while (!joined.empty() && joined.back() == '/') joined.pop_back();
  if (!path.empty() && path.front() != '/') joined += '/';
  joined.append(path);
  if (joined.empty() || joined.front() != '/') joined.insert(joined.begin(), '/');
  return joined;
}

RouteGroup RouteGroup::Group(std::string_view path, std::vector<HandlerFunc> guards) const {
  std::vector<HandlerFunc> chain = guards_;
  chain.insert(chain.end(), guards.begin(), guards.end());
  return RouteGroup(router_, Router::JoinRoutePath(prefix_, path), std::move(chain));
}

void RouteGroup::Handle(std::string_view method, std::string_view path,
                        HandlerFunc handler) const {
  std::vector<HandlerFunc> chain = guards_;
  chain.push_back(std::move(handler));
  router_->Add(method, Router::JoinRoutePath(prefix_, path), std::move(chain));
}

RouteGroup Router::Group(std::string_view prefix, std::vector<HandlerFunc> guards) {
  return RouteGroup(this, JoinRoutePath(prefix, ""), std::move(guards));
}

void Router::Add(std::string_view method, const std::string& pattern,
                 std::vector<HandlerFunc> chain) {
  std::string trimmed = pattern;
  // "/api/" and "/api" name the same route.
  if (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
  routes_.push_back(Route{std::string(method), PathSegments(trimmed), std::move(chain)});
}

const Router::Route* Router::Match(const std::string& method,
                                   const std::vector<std::string>& segments,
                                   Context& context) const {
  const Route* best = nullptr;
  int best_score = -1;
  std::vector<std::pair<std::string, std::string>> best_params;
  for (const Route& route : routes_) {
    if (route.method != method) continue;
    std::vector<std::pair<std::string, std::string>> params;
    int score = 0;
    bool matched = true;
    size_t i = 0;
    for (; i < route.segments.size(); ++i) {
      const std::string& pattern = route.segments[i];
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
    if (!matched || i != segments.size()) continue;
    if (score > best_score) {
      best = &route;
      best_score = score;
      best_params = std::move(params);
    }
  }
  if (best != nullptr) {
    for (auto& [name, value] : best_params) context.SetParam(std::move(name), std::move(value));
  }
  return best;
}

void Router::Serve(const httplib::Request& request, httplib::Response& response) const {
  Context context(request, response);
  try {
    const Route* route = Match(request.method, PathSegments(request.path), context);
    if (route != nullptr) {
      context.SetChain(route->chain);
    } else if (no_route_) {
      context.SetChain({no_route_});
    } else {
      response.status = 404;
      return;
    }
    context.Next();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "panic recovered: %s %s: %s\n", request.method.c_str(),
                 request.path.c_str(), e.what());
    response = httplib::Response();
    response.status = 500;
  }
}

}  // namespace kelto::http
