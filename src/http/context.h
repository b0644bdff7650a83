// File: http/context.h
//
// The per-request context handed along a chain of handlers: guards first, the
// endpoint's handler last. A guard either calls Next() to run the rest of the
// chain or answers and returns without calling it.
//
//   void RequireJson(Context& c) {
//     if (!IsJson(c.request())) return c.JSON(415, {{"message", "json only"}});
//     c.Next();
//   }
//
// A handler that must wait for something (another request's work, an outside
// answer) defers its answer instead of holding its thread: Defer() hands it a
// DeferredAnswer, the chain returns, and the request is answered when the
// handle is finished, from whatever thread finishes it:
//
//   void Admit(Context& c) {
//     DeferredAnswer answer = c.Defer();
//     AdmitLater(secret, [answer](bool ok) mutable {
//       answer.Finish([ok](Context& c) { c.JSON(200, {{"ok", ok}}); });
//     });
//   }
//
// Guards whose work follows the answer (a request log line) register it with
// AfterAnswer() rather than writing it after Next(), so that it also waits for
// a deferred answer. Once a handler has deferred, nothing in the chain touches
// the context again until the handle finishes it.
//
// Not thread-safe; owned by the request's own thread, and by the thread that
// finishes a deferred answer from then on.
#pragma once

#include <any>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "http/message.h"

namespace kelto::http {

class Context;
using HandlerFunc = std::function<void(Context&)>;

struct deferredState;

// The handle of a deferred answer. Copies share one answer, which is sent
// once: by the first Finish(), or, when every copy is gone without one, as
// 500 with an empty body (a handler that lost its answer still closes the
// exchange). Thread-safe.
class DeferredAnswer {
 public:
  DeferredAnswer() = default;

  // Writes the answer into the context with `write`, runs the hooks of
  // AfterAnswer() and sends it. Later calls, and calls on an empty handle,
  // do nothing.
  void Finish(const std::function<void(Context&)>& write);

  explicit operator bool() const { return state_ != nullptr; }

 private:
  friend class Context;
  explicit DeferredAnswer(std::shared_ptr<deferredState> state) : state_(std::move(state)) {}

  std::shared_ptr<deferredState> state_;
};

class Context {
 public:
  Context(const Request& request, Response& response)
      : request_(request), response_(response) {}
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  const Request& request() const { return request_; }
  Response& response() { return response_; }
  int status() const { return response_.status; }

  // Runs the next handler of the chain, which in turn calls Next() to go on;
  // returns when it has returned. A handler that does not call Next() ends
  // the chain there.
  void Next();
  // Marks the request as answered: a later Next() runs nothing.
  void Abort() { aborted_ = true; }
  bool IsAborted() const { return aborted_; }

  // Runs `after` once the answer is final: when the outermost Next() returns,
  // or, for a deferred answer, when it is finished. Hooks run in the reverse
  // order of registration, as code written after Next() in nested guards
  // would.
  void AfterAnswer(HandlerFunc after) { after_answer_.push_back(std::move(after)); }

  // Defers the answer (see the file comment), once. Only a context whose
  // router can send a late answer can defer (Router::Serve's); any other, or
  // a second call, throws std::logic_error.
  DeferredAnswer Defer();
  bool IsDeferred() const { return deferred_; }

  // Used by the router: makes Defer() possible. `send` sends the answer once
  // it is written; `owner` owns the context and its request, and a deferred
  // answer keeps it alive until then.
  void EnableDefer(std::weak_ptr<void> owner, std::function<void()> send) {
    defer_owner_ = std::move(owner);
    defer_send_ = std::move(send);
  }

  // Writes `body` as compact JSON with the given status.
  void JSON(int status, const nlohmann::json& body);
  void JSON(int status, const nlohmann::ordered_json& body);
  // Writes raw bytes.
  void Data(int status, std::string_view content_type, std::string body);

  // The URL path without the query.
  const std::string& Path() const { return request_.path; }
  const std::string& Method() const { return request_.method; }

  // Path parameter by name (`:id` → "id"); empty when absent.
  std::string Param(std::string_view name) const;
  void SetParam(std::string name, std::string value) {
    params_[std::move(name)] = std::move(value);
  }

  // The first value of a query parameter; `present` tells whether it exists.
  std::string Query(const std::string& name, bool* present = nullptr) const;

  // Values stored by guards for later handlers ("adminClaims").
  void Set(std::string key, std::any value) { values_[std::move(key)] = std::move(value); }
  const std::any* Get(const std::string& key) const;

  // Remote address of the connection as "host:port" ("[::1]:port" for IPv6).
  std::string RemoteAddr() const;
  // The client address. From a trusted proxy (Request::remote_is_trusted_proxy)
  // the last X-Forwarded-For entry when it is an IP address, else X-Real-IP
  // when it is one; in every other case the connection's host (without
  // brackets). An address taken from a header comes in its canonical form
  // ("2001:db8::1", an IPv4-mapped IPv6 address as IPv4).
  //
  // The last entry, not the first: a proxy appends the address it saw to
  // whatever the client sent, so every entry before it may be made up.
  std::string ClientIP() const;

  // Installs the chain to run; used by the router. The second form runs a
  // chain that outlives the context (a route's) without copying it.
  void SetChain(std::vector<HandlerFunc> chain) {
    owned_chain_ = std::move(chain);
    chain_ = &owned_chain_;
    index_ = 0;
  }
  void SetChain(const std::vector<HandlerFunc>* chain) {
    chain_ = chain;
    index_ = 0;
  }

 private:
  const Request& request_;
  Response& response_;
  std::vector<HandlerFunc> owned_chain_;
  const std::vector<HandlerFunc>* chain_ = &owned_chain_;
  friend struct deferredState;
  // Runs the AfterAnswer() hooks, latest first, each once.
  void RunAfterAnswer();

  size_t index_ = 0;
  int depth_ = 0;  // Next() calls under way
  bool aborted_ = false;
  bool deferred_ = false;
  std::vector<HandlerFunc> after_answer_;
  std::weak_ptr<void> defer_owner_;
  std::function<void()> defer_send_;
  std::map<std::string, std::string, std::less<>> params_;
  std::map<std::string, std::any> values_;
};

// The entries of every X-Forwarded-For header of `request`, in order,
// trimmed, blank ones left out.
std::vector<std::string> ForwardedForEntries(const Request& request);

// `text` as an IP address in canonical form ("2001:db8::1"; an IPv4-mapped
// IPv6 address as its IPv4 address), or nullopt when it is none.
std::optional<std::string> CanonicalIpAddress(std::string_view text);

// True when `text` is an IPv4 address in dotted decimal form.
bool IsIpv4Address(std::string_view text);

}  // namespace kelto::http
