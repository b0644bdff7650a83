#include "http/guards.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include <nlohmann/json.hpp>

#include "util/crypto.h"
#include "util/strings.h"

namespace kelto::http {
namespace {

constexpr std::string_view kScannerPattern = "(?i)fofa|shodan|curl|wget";

// Exactly the two loopback addresses the machine endpoint accepts.
bool IsLoopbackHost(std::string_view host) { return host == "127.0.0.1" || host == "::1"; }

}  // namespace

void RejectRequest(Context& c, int status, std::string_view message) {
  // nlohmann::json keeps object keys sorted, which is the order asked for.
  nlohmann::json body = {
      {"code", status}, {"data", nullptr}, {"message", message}, {"type", "no"}};
  c.JSON(status, body);
  c.Abort();
}

std::string RemoteHost(const Context& c, bool* has_port) {
  const Request& request = c.request();
  if (has_port != nullptr) *has_port = request.remote_port > 0;
  std::string host = request.remote_addr;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  return host;
}

void LocalOnlyHandler(Context& c) {
  // A connection without a port (none over TCP) is judged by its address
  // as well.
  const std::string host = RemoteHost(c);
  if (!IsLoopbackHost(host)) return RejectRequest(c, 403, "local access only");
  // Forwarded-for headers are the client's own claims unless a trusted proxy
  // sent them. From one, every hop it reports must be local too: a proxy
  // appends to what the client sent, so checking only one entry would let
  // a remote client pass by claiming 127.0.0.1 itself.
  if (c.request().remote_is_trusted_proxy) {
    for (const std::string& entry : ForwardedForEntries(c.request())) {
      if (!IsLoopbackHost(entry)) return RejectRequest(c, 403, "local access only");
    }
    const std::string real_ip = TrimSpace(c.request().get_header_value("X-Real-IP"));
    if (!real_ip.empty() && !IsLoopbackHost(real_ip)) {
      return RejectRequest(c, 403, "local access only");
    }
  }
  c.Next();
}

void FilterHandler(Context& c) {
  static const RE2 kScanner(kScannerPattern, RE2::Quiet);
  if (!kScanner.ok()) return RejectRequest(c, 500, "Internal error");
  const std::string user_agent = c.request().get_header_value("User-Agent");
  if (RE2::PartialMatch(user_agent, kScanner)) {
    return RejectRequest(c, 403, "Forbidden: Scanning tools are not allowed");
  }
  c.Next();
}

void MachineAuthHandler::operator()(Context& c) const {
  Result<std::string> stored = secret_();
  if (!stored.has_value()) return RejectRequest(c, 403, "machine auth failed");
  const std::string secret = TrimSpace(*stored);
  if (secret.empty()) return RejectRequest(c, 403, "machine auth not configured");

  std::string presented = TrimSpace(c.request().get_param_value("access_token"));
  if (presented.empty()) {
    presented = TrimSpace(c.request().get_header_value("X-KELTO-Machine-Token"));
  }
  if (presented.empty() || !ConstantTimeEquals(presented, secret)) {
    return RejectRequest(c, 403, "machine auth failed");
  }
  c.Next();
}

void RateLimiterHandler::operator()(Context& c) const {
  bool has_port = false;
  const std::string host = RemoteHost(c, &has_port);
  const std::string remote_addr = has_port ? c.RemoteAddr() : host;

  // Headers set on the response stay there whatever the later handlers
  // write: the body writers replace the body and the content type only.
  Response& response = c.response();
  const RateLimiterOptions& limits = limiter_->options();
  const double per_second = static_cast<double>(limits.refill_tokens) /
                            std::chrono::duration<double>(limits.refill_period).count();
  response.set_header("X-Rate-Limit-Limit", fmt::format("{:.2f}", per_second));
  response.set_header("X-Rate-Limit-Duration", "1");
  response.set_header("X-Rate-Limit-Request-Forwarded-For",
                      c.request().get_header_value("X-Forwarded-For"));
  response.set_header("X-Rate-Limit-Request-Remote-Addr", remote_addr);

  // The bucket of a client and path. Paths longer than any route share the
  // bucket of their first bytes, so that a stranger's long paths cannot make
  // the limiter hold kilobytes per request.
  constexpr size_t kKeyPathBytes = 256;
  if (!limiter_->Allow(c.ClientIP() + "|" + c.Path().substr(0, kKeyPathBytes))) {
    return RejectRequest(c, 429, "click too fast");
  }
  c.Next();
}

}  // namespace kelto::http
