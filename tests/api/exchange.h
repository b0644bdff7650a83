// One request and its response, with a handler context over them, for
// driving API functions without a server.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include "http/message.h"
#include <nlohmann/json.hpp>

#include "http/context.h"

namespace kelto::testing {

class Exchange {
 public:
  explicit Exchange(std::string method, std::string body = "") {
    request.method = std::move(method);
    request.body = std::move(body);
  }

  Exchange& Query(std::string name, std::string value) {
    request.params.emplace(std::move(name), std::move(value));
    return *this;
  }

  // The context is made on first use, after the request is filled in.
  http::Context& context() {
    if (!context_) context_ = std::make_unique<http::Context>(request, response);
    return *context_;
  }

  bool answered() const { return !response.body.empty(); }
  nlohmann::ordered_json Answer() const { return nlohmann::ordered_json::parse(response.body); }

  http::Request request;
  http::Response response;

 private:
  std::unique_ptr<http::Context> context_;
};

}  // namespace kelto::testing
