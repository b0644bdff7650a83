// File: api/openapi.h
//
// The API's description: an OpenAPI 3.1 document of every route of the
// table, served without a token at GET /api/openapi.json.
//
// Nothing in it is written twice. Request bodies and query parameters are
// read from the Fields() declarations of api/dto.h, the very lists the binder
// and the validator walk; the error items a request object can cause are the
// codes describeFieldError gives for its rules. What is written here by hand
// is what the code cannot tell: each route's summary, access, answer and data
// shape, one entry per route in api/openapi.cc (RouteDescriptions). Building
// the document compares those entries with the routes the router holds and
// fails, naming them, on a route without an entry or an entry without a
// route; start-up stops on that failure (cli/server_main.cc), and the
// document it built is the one the route serves.
//
//   Result<std::string> document = BuildOpenApiDocument(engine);
//
// Thread-safe: the builders read only their arguments and compile-time
// declarations; the route's cache is built once under std::call_once.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/fields.h"
#include "api/validator.h"
#include "http/router.h"
#include "util/error.h"

namespace kelto::api {

// The schema of one request object and the error item codes its rules can
// give (binding failures, "body_invalid", not included).
struct RequestDescription {
  nlohmann::ordered_json schema;
  std::set<std::string> item_codes;
};

// The JSON Schema keywords of one declared field: its type from `kind`, its
// rules as keywords (min/max/len as lengths, values or item counts, gt as an
// exclusive minimum, oneof as an enum, the custom rules as their pattern and
// limits), its normalisation as a sentence. `items` is the element schema of
// an object list. An error for a rule this description does not know, so a
// new custom rule cannot go undescribed.
Result<nlohmann::ordered_json> FieldSchema(FieldKind kind, std::string_view rules,
                                           Normalization normalization,
                                           const nlohmann::ordered_json& items = nullptr);

// True when `rules` hold `required`.
bool RulesRequire(std::string_view rules);

// The error item codes the rules of one field can give, as the validator
// names them (describeFieldError).
std::set<std::string> RuleItemCodes(FieldKind kind, std::string_view rules);

// Walks T's declared fields, embedded ones in place and object lists
// described by their element's declarations, into an object schema.
template <RequestObject T>
Result<RequestDescription> DescribeRequest() {
  RequestDescription out;
  nlohmann::ordered_json properties = nlohmann::ordered_json::object();
  nlohmann::ordered_json required = nlohmann::ordered_json::array();
  std::optional<Error> fault;
  const T object{};
  ForEachField(object, [&](const auto& spec, const auto& value) {
    using Spec = std::remove_cvref_t<decltype(spec)>;
    if (!IsBound(spec)) return true;
    const std::string name(FieldName(spec));
    nlohmann::ordered_json items = nullptr;
    if constexpr (Spec::kKind == FieldKind::kObjectList) {
      using Element = typename std::remove_cvref_t<decltype(value)>::value_type::value_type;
      Result<RequestDescription> element = DescribeRequest<Element>();
      if (!element.has_value()) {
        fault = element.error().With("field " + name);
        return false;
      }
      items = std::move(element->schema);
      out.item_codes.insert(element->item_codes.begin(), element->item_codes.end());
    }
    Result<nlohmann::ordered_json> field =
        FieldSchema(Spec::kKind, spec.rules, spec.normalization, items);
    if (!field.has_value()) {
      fault = field.error().With("field " + name);
      return false;
    }
    properties[name] = *std::move(field);
    if (RulesRequire(spec.rules)) required.push_back(name);
    std::set<std::string> codes = RuleItemCodes(Spec::kKind, spec.rules);
    out.item_codes.insert(codes.begin(), codes.end());
    return true;
  });
  if (fault.has_value()) return *std::move(fault);
  out.schema = nlohmann::ordered_json{{"type", "object"}, {"properties", std::move(properties)}};
  if (!required.empty()) out.schema["required"] = std::move(required);
  return out;
}

// The route as OpenAPI writes its path: "/api/peers/:id" gives
// "/api/peers/{id}", "/assets/*filepath" gives "/assets/{filepath}".
std::string OpenApiPath(std::string_view pattern);

// The routes the description table covers, as (method, router pattern).
std::vector<http::Router::RouteEntry> DescribedRoutes();

// The document for the routes `engine` holds, as JSON text. Fails, naming
// each one, when a route has no entry in the table or an entry has no route,
// or when a request object cannot be described.
Result<std::string> BuildOpenApiDocument(const http::Router& engine);

// The document of one route table, built once and kept: by start-up's check,
// or else by the first request.
class OpenApiDocument {
 public:
  explicit OpenApiDocument(const http::Router& engine) : engine_(engine) {}
  OpenApiDocument(const OpenApiDocument&) = delete;
  OpenApiDocument& operator=(const OpenApiDocument&) = delete;

  // BuildOpenApiDocument of the table, the first call's result ever after.
  // Call it once the table is complete.
  const Result<std::string>& Get();

 private:
  const http::Router& engine_;
  std::once_flag once_;
  std::optional<Result<std::string>> document_;
};

// Registers GET /openapi.json on `public_api` (the public API group),
// answering `engine`'s document as application/json; the document it serves.
std::shared_ptr<OpenApiDocument> initOpenApiRouter(const http::RouteGroup& public_api,
                                                   const http::Router& engine);

}  // namespace kelto::api
