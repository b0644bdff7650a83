/*
 * Runs a request's chain of handlers on one Context and lets a handler defer its answer. Next()
 * moves an index through the installed chain and counts nesting in depth_, so the AfterAnswer
 * hooks run only when the outermost call returns on an answer that was not deferred. Defer() puts
 * the context and a strong pointer to its owner into a shared deferredState. The first Send, from
 * Finish() or from the state's destructor, writes the answer, runs the hooks and calls the
 * router's send function. The remaining functions read the request, and they put client addresses
 * into canonical form with inet_pton and inet_ntop.
 */
#include "http/context.h"

#include <arpa/inet.h>

#include <atomic>
#include <cstring>
#include <stdexcept>

#include "util/strings.h"

namespace kelto::http {

// The shared part of a deferred answer: the context it answers, kept alive
// through its owner, and whether it has been sent.
struct deferredState {
  Context* context;
  std::shared_ptr<void> owner;
  std::atomic<bool> finished{false};

  deferredState(Context* c, std::shared_ptr<void> o) : context(c), owner(std::move(o)) {}
  deferredState(const deferredState&) = delete;
  deferredState& operator=(const deferredState&) = delete;

  // Sends the answer once; false when it had been sent already.
  bool Send(const std::function<void(Context&)>& write) {
    // The exchange tests and sets in one atomic step, so when two threads race to finish, exactly
    // one of them writes and sends.
    if (finished.exchange(true, std::memory_order_acq_rel)) return false;
    write(*context);
    // The hooks run after `write` and before the sender takes the answer out of the context, so
    // they see the final status and body.
    context->RunAfterAnswer();
    // The sender takes what it needs out of the context; the owner goes once
    // the last handle does.
    context->defer_send_();
    return true;
  }

  // When the last handle goes without a Finish(), the answer is reset and sent as 500 with an
  // empty body. After a Finish(), Send returns false here and nothing changes.
  ~deferredState() {
    Send([](Context& c) {
      c.response() = Response();
      c.response().status = 500;
    });
  }
};

void DeferredAnswer::Finish(const std::function<void(Context&)>& write) {
  if (state_ != nullptr) state_->Send(write);
}

void Context::Next() {
  // index_ advances before the call, so each handler runs at most once per SetChain. Past the end
  // of the chain, or after Abort(), Next() returns at once.
  if (index_ < chain_->size() && !aborted_) {
    const HandlerFunc& handler = (*chain_)[index_++];
    ++depth_;
    try {
      handler(*this);
    } catch (...) {
      // The count is restored so that outer Next() calls stay balanced. No hooks run when a
      // handler throws.
      --depth_;
      throw;
    }
    // Once deferred, the answer's hooks run when it is finished, perhaps on
    // another thread already.
    if (--depth_ == 0 && !deferred_) RunAfterAnswer();
  }
}

void Context::RunAfterAnswer() {
  // Taking from the back runs the latest hook first. A hook that registers another one gets it run
  // in this same loop.
  while (!after_answer_.empty()) {
    HandlerFunc after = std::move(after_answer_.back());
    after_answer_.pop_back();
    after(*this);
  }
}

DeferredAnswer Context::Defer() {
  std::shared_ptr<void> owner = defer_owner_.lock();
  // lock() yields null once the owner is gone. A send function must have come through EnableDefer,
  // and only the first Defer() succeeds.
  if (owner == nullptr || !defer_send_ || deferred_) {
    throw std::logic_error("this request's answer cannot be deferred");
  }
  deferred_ = true;
  // The shared state holds the owner, so the context and its request live until the last handle
  // goes.
  return DeferredAnswer(std::make_shared<deferredState>(this, std::move(owner)));
}

void Context::JSON(int status, const nlohmann::json& body) {
  response_.status = status;
  // With `replace`, invalid UTF-8 in a string becomes U+FFFD instead of making dump() throw.
  response_.set_content(body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace),
                        "application/json; charset=utf-8");
}

void Context::JSON(int status, const nlohmann::ordered_json& body) {
  response_.status = status;
  response_.set_content(
      body.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace),
      "application/json; charset=utf-8");
}

void Context::Data(int status, std::string_view content_type, std::string body) {
  response_.status = status;
  response_.set_content(std::move(body), content_type);
}

std::string Context::Param(std::string_view name) const {
  auto it = params_.find(name);
  return it == params_.end() ? std::string() : it->second;
}

std::string Context::Query(const std::string& name, bool* present) const {
  auto it = request_.params.find(name);
  // This separates an absent parameter from an empty one: "?a=" gives "" with present true.
  if (present != nullptr) *present = it != request_.params.end();
  return it == request_.params.end() ? std::string() : it->second;
}

const std::any* Context::Get(const std::string& key) const {
  auto it = values_.find(key);
  return it == values_.end() ? nullptr : &it->second;
}

std::string Context::RemoteAddr() const {
  const std::string& host = request_.remote_addr;
  std::string port = std::to_string(request_.remote_port);
  // A colon marks IPv6: "::1" on port 8080 becomes "[::1]:8080".
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + port;
  return host + ":" + port;
}

bool IsIpv4Address(std::string_view text) {
  std::string s(text);
  in_addr addr{};
  // inet_pton needs a NUL-terminated string, hence the copy.
  return inet_pton(AF_INET, s.c_str(), &addr) == 1;
}

std::string Context::ClientIP() const {
  if (request_.remote_is_trusted_proxy) {
    // Only the last entry is tried. If it is not an IP address, X-Real-IP is the fallback, and
    // after that the connection's own host.
    std::vector<std::string> forwarded = ForwardedForEntries(request_);
    if (!forwarded.empty()) {
      if (std::optional<std::string> client = CanonicalIpAddress(forwarded.back())) {
        return *client;
      }
    }
    std::string real_ip = TrimSpace(request_.get_header_value("X-Real-IP"));
    if (std::optional<std::string> client = CanonicalIpAddress(real_ip)) return *client;
  }
  const std::string& host = request_.remote_addr;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    return host.substr(1, host.size() - 2);
  }
  return host;
}

std::vector<std::string> ForwardedForEntries(const Request& request) {
  std::vector<std::string> entries;
  auto [first, last] = request.headers.equal_range("X-Forwarded-For");
  for (auto it = first; it != last; ++it) {
    for (std::string& entry : SplitString(it->second, ',')) {
      entry = TrimSpace(entry);
      if (!entry.empty()) entries.push_back(std::move(entry));
    }
  }
  return entries;
}

std::optional<std::string> CanonicalIpAddress(std::string_view text) {
  // Text of INET6_ADDRSTRLEN bytes or more cannot be an address. Refusing it here also guarantees
  // that any result fits the buffer.
  if (text.empty() || text.size() >= INET6_ADDRSTRLEN) return std::nullopt;
  const std::string terminated(text);
  char buffer[INET6_ADDRSTRLEN] = {};
  in_addr v4{};
  if (inet_pton(AF_INET, terminated.c_str(), &v4) == 1) {
    return inet_ntop(AF_INET, &v4, buffer, sizeof(buffer));
  }
  in6_addr v6{};
  if (inet_pton(AF_INET6, terminated.c_str(), &v6) != 1) return std::nullopt;
  if (IN6_IS_ADDR_V4MAPPED(&v6)) {
    std::memcpy(&v4, v6.s6_addr + 12, 4);
    return inet_ntop(AF_INET, &v4, buffer, sizeof(buffer));
  }
  return inet_ntop(AF_INET6, &v6, buffer, sizeof(buffer));
}

}  // namespace kelto::http
