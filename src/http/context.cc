#include "http/context.h"

#include <arpa/inet.h>

#include "util/strings.h"

namespace kelto::http {

void Context::Next() {
  if (index_ < chain_->size() && !aborted_) {
    const HandlerFunc& handler = (*chain_)[index_++];
    handler(*this);
  }
}

void Context::JSON(int status, const nlohmann::json& body) {
  response_.status = status;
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
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + port;
  return host + ":" + port;
}

bool IsIpv4Address(std::string_view text) {
  std::string s(text);
  in_addr addr{};
  return inet_pton(AF_INET, s.c_str(), &addr) == 1;
}

bool IsIpAddress(std::string_view text) {
  std::string s(text);
  in6_addr addr6{};
  return IsIpv4Address(text) || inet_pton(AF_INET6, s.c_str(), &addr6) == 1;
}

std::string Context::ClientIP() const {
  std::string forwarded = request_.get_header_value("X-Forwarded-For");
  if (!forwarded.empty()) {
    std::vector<std::string> entries = SplitString(forwarded, ',');
    bool all_ip = !entries.empty();
    for (std::string& entry : entries) {
      entry = TrimSpace(entry);
      if (!IsIpAddress(entry)) all_ip = false;
    }
    if (all_ip) return entries.front();
  }
  std::string real_ip = TrimSpace(request_.get_header_value("X-Real-IP"));
  if (!real_ip.empty() && IsIpAddress(real_ip)) return real_ip;
  return request_.remote_addr;
}

}  // namespace kelto::http
