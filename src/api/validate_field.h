// File: api/validate_field.h
//
// Reading a handler's input: `validateField` binds a request object (query
// parameters for GET, the strict JSON body for POST, PUT, PATCH and DELETE),
// normalises and validates it; `resolveID` reads the path parameter `id`.
// Both answer the failure themselves (code 50001) and return an error; the
// handler then returns without writing anything.
//
//   void KickPeer(http::Context& c) {
//     Result<int64_t> id = resolveID(c);
//     if (!id) return;
//     Result<PeerKickDto> dto = validateField<PeerKickDto>(c);
//     if (!dto) return;
//     ...
//   }
//
// Thread-safe: no shared state beyond the process validator.
#pragma once

#include <cstdint>
#include <string_view>
#include <utility>

#include "api/envelope.h"
#include "api/fields.h"
#include "api/json_body.h"
#include "api/query_binding.h"
#include "api/validator.h"
#include "http/context.h"
#include "util/error.h"
#include "util/log.h"

namespace kelto::api {

// Returned after a binding failure or a bad path id has been answered.
inline constexpr FixedError kBodyInvalid{"body_invalid"};
// Returned after a validation failure has been answered.
inline constexpr FixedError kValidationFailed{"validation_failed"};

inline constexpr std::string_view kBindFailedMessage =
    "запрос не разобран: проверьте формат и типы полей";
inline constexpr std::string_view kValidationFailedMessage = "проверка данных не пройдена";
inline constexpr std::string_view kBadPathIDMessage = "идентификатор пира в адресе некорректен";

// Binds by method: GET from the query, POST/PUT/PATCH/DELETE from the strict
// JSON body; any other method binds nothing.
template <RequestObject T>
Status BindRequest(const http::Request& request, T& target) {
  const std::string& method = request.method;
  if (method == "GET") return BindQuery(request.params, target);
  if (method == "POST" || method == "PUT" || method == "PATCH" || method == "DELETE") {
    return strictBindJSON(request, target);
  }
  return Ok();
}

// Binds, normalises and validates a T. On a binding failure answers
// FailValidation(kBindFailedMessage, one "body_invalid" item with the
// binder's text) and returns kBodyInvalid; on a validation failure answers
// FailValidation(kValidationFailedMessage, describeValidationErrors) and
// returns kValidationFailed.
template <RequestObject T>
Result<T> validateField(http::Context& c) {
  T object{};
  if (Status bound = BindRequest(c.request(), object); !bound) {
    FailValidation(c, std::string(kBindFailedMessage),
                   {FieldError{.code = "body_invalid",
                               .field = {},
                               .message = bound.error().message(),
                               .params = {}}});
    return kBodyInvalid;
  }
  NormalizeObject(object);
  if (auto checked = processValidator().Validate(object); !checked) {
    // No field failures means the declaration names a rule nobody registered.
    if (checked.error().failures.empty()) {
      LogError("request validation could not run: {}", checked.error().message);
    }
    FailValidation(c, std::string(kValidationFailedMessage),
                   describeValidationErrors(checked.error()));
    return kValidationFailed;
  }
  return object;
}

// The path parameter `id`, trimmed, as a base-10 int64 greater than 0. On
// anything else answers FailValidation(kBadPathIDMessage) with one item
// {code "body_invalid", field "id", message naming the trimmed text} and
// returns kBodyInvalid.
Result<int64_t> resolveID(http::Context& c);

}  // namespace kelto::api
