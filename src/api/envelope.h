// File: api/envelope.h
//
// The answer envelope of the administrator API. Every builder answers HTTP 200 with
//
//   {"code":20000,"type":"ok","message":"","data":{...}}
//
// keys in that order, `errors` between `message` and `data` and only when
// there are items; failures carry type "no" and data null. Each builder also
// aborts the handler chain.
//
//   if (!saved) return failService(c, saved.error());
//   Success(c, PeerVoJson(*saved));
//
// Thread-safe: the builders touch only the given context.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "http/context.h"
#include "model/peer_error.h"
#include "util/error.h"

namespace kelto::api {

// Answer codes carried in the envelope's `code`.
inline constexpr int kCodeSuccess = 20000;
// The password was right and a second factor is asked for: type "ok",
// message "second factor required", no token yet.
inline constexpr int kCodeSecondFactorRequired = 20001;
inline constexpr int kCodeFailure = 50000;
inline constexpr int kCodeInvalid = 50001;
inline constexpr int kCodeUnauthorized = 50401;
inline constexpr int kCodeForbidden = 50403;

// One error item. `field` and `params` are left out of the JSON when empty;
// `params` is written with its keys in ascending order.
struct FieldError {
  std::string code;
  std::string field;
  std::string message;
  std::map<std::string, std::string> params;

  bool operator==(const FieldError&) const = default;
};

nlohmann::ordered_json ToJSON(const FieldError& item);

// Code 20000, type "ok", empty message, `data` the payload.
void Success(http::Context& c, nlohmann::ordered_json data = nullptr);

// Code kCodeSecondFactorRequired, type "ok", message "second factor
// required", `data` the challenge.
void SecondFactorRequired(http::Context& c, nlohmann::ordered_json data);

// The common failure step: type "no", data null, the given code, message and
// items.
void FailWith(http::Context& c, int code, std::string message, std::vector<FieldError> errors);

// Code 50000, no items: for a message the handler writes itself; an Error
// goes through failService.
void Fail(http::Context& c, std::string message);
// Code 50000, one item {code, message}.
void FailDomain(http::Context& c, std::string code, std::string message);
// Code 50000, one item {code, field, message}.
void FailField(http::Context& c, std::string code, std::string field, std::string message);
// Code 50001 with the given items.
void FailValidation(http::Context& c, std::string message, std::vector<FieldError> errors);
// Code 50401, one item {code, message}.
void FailUnauthorized(http::Context& c, std::string code, std::string message);
// Code 50403, no items.
void FailForbidden(http::Context& c, std::string message);

// The one way an Error becomes an answer: a PeerError with FailField (its
// code, field and message), any other error with Fail and the error's text.
// Handlers hand every failed Result here instead of unpacking its message, so
// a typed payload is never lost on the way.
void failService(http::Context& c, const Error& err);

}  // namespace kelto::api
