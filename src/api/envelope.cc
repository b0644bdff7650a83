/*
 * Builds the administrator API's JSON answers. Each public builder ends in WriteEnvelope, either
 * directly or through FailWith. WriteEnvelope writes `code`, `type`, `message`, the optional
 * `errors` and `data`, in that key order, as HTTP 200, then aborts the handler chain. failService
 * chooses the answer for an Error: a field item for a PeerError, otherwise a plain failure with
 * the error's text.
 */
#include "api/envelope.h"

#include <memory>
#include <tuple>
#include <unordered_map>
#include <utility>

#include "util/mutex.h"
#include "util/thread_annotations.h"

namespace kelto::api {

// `params` is a std::map, so its keys come out in ascending order; empty `field` and `params` are
// left out.
nlohmann::ordered_json ToJSON(const FieldError& item) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["code"] = item.code;
  if (!item.field.empty()) out["field"] = item.field;
  out["message"] = item.message;
  if (!item.params.empty()) {
    nlohmann::ordered_json params = nlohmann::ordered_json::object();
    for (const auto& [key, value] : item.params) params[key] = value;
    out["params"] = std::move(params);
  }
  return out;
}

namespace {

// The `errors` key is written only when there are items. Abort runs after the body is written, so
// handlers further down the chain are skipped.
void WriteEnvelope(http::Context& c, int code, bool ok, std::string message,
                   const std::vector<FieldError>& errors, nlohmann::ordered_json data) {
  nlohmann::ordered_json body = nlohmann::ordered_json::object();
  body["code"] = code;
  body["type"] = ok ? "ok" : "no";
  body["message"] = std::move(message);
  if (!errors.empty()) {
    nlohmann::ordered_json items = nlohmann::ordered_json::array();
    for (const FieldError& item : errors) items.push_back(ToJSON(item));
    body["errors"] = std::move(items);
  }
  body["data"] = std::move(data);
  c.JSON(200, body);
  c.Abort();
}

}  // namespace

void Success(http::Context& c, nlohmann::ordered_json data) {
  WriteEnvelope(c, kCodeSuccess, true, "", {}, std::move(data));
}

void SecondFactorRequired(http::Context& c, nlohmann::ordered_json data) {
  WriteEnvelope(c, kCodeSecondFactorRequired, true, "second factor required", {}, std::move(data));
}

void FailWith(http::Context& c, int code, std::string message, std::vector<FieldError> errors) {
  // Failures always carry null data.
  WriteEnvelope(c, code, false, std::move(message), errors, nullptr);
}

void Fail(http::Context& c, std::string message) {
  FailWith(c, kCodeFailure, std::move(message), {});
}

void FailDomain(http::Context& c, std::string code, std::string message) {
  // The item takes a copy of `message` before the original is moved into the envelope, so both
  // still hold the text.
  FieldError item{.code = std::move(code), .field = {}, .message = message, .params = {}};
  FailWith(c, kCodeFailure, std::move(message), {std::move(item)});
}

void FailField(http::Context& c, std::string code, std::string field, std::string message) {
  FieldError item{
      .code = std::move(code), .field = std::move(field), .message = message, .params = {}};
  FailWith(c, kCodeFailure, std::move(message), {std::move(item)});
}

void FailValidation(http::Context& c, std::string message, std::vector<FieldError> errors) {
  FailWith(c, kCodeInvalid, std::move(message), std::move(errors));
}

void FailUnauthorized(http::Context& c, std::string code, std::string message) {
  FieldError item{.code = std::move(code), .field = {}, .message = message, .params = {}};
  FailWith(c, kCodeUnauthorized, std::move(message), {std::move(item)});
}

void FailForbidden(http::Context& c, std::string message) {
  FailWith(c, kCodeForbidden, std::move(message), {});
}

void failService(http::Context& c, const Error& err) {
  // A PeerError keeps its own code and field in the item; any other error gives only its message
  // text.
  if (std::optional<PeerError> peer_error = AsPeerError(err)) {
    FailField(c, peer_error->Code, peer_error->Field, peer_error->Message);
    return;
  }
  Fail(c, err.message());
}

}  // namespace kelto::api
