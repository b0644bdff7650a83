// File: api/json_body.h
//
// The strict JSON body reader of the API: at most 1 MiB, well-formed UTF-8,
// no broken \u escapes or unpaired UTF-16 surrogates, then one JSON value
// decoded into a request object (api/fields.h). Keys the object does not
// declare are ignored; JSON null leaves a field absent; a value of the wrong
// JSON type is an error, and so is a number that does not fit the field's
// type (1.5 or 2^63 for an integer field).
//
//   LogExportDto dto;
//   if (Status read = strictBindJSON(c.request(), dto); !read) { ... }
//
// Thread-safe: no shared state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/fields.h"
#include "http/message.h"
#include "util/error.h"

namespace kelto::api {

// The largest body accepted, in bytes.
inline constexpr size_t kMaxJSONBodyBytes = 1 << 20;

inline constexpr FixedError kJSONBodyMissing{"пустое тело JSON"};
inline constexpr FixedError kJSONBodyTooLarge{"тело JSON превышает 1 МиБ"};
inline constexpr FixedError kJSONInvalidUtf8{"тело JSON содержит некорректный UTF-8"};
inline constexpr FixedError kJSONUnfinishedEscape{"незавершённая escape-последовательность JSON"};
inline constexpr FixedError kJSONBadUnicodeEscape{
    "некорректная Unicode escape-последовательность JSON"};
inline constexpr FixedError kJSONUnpairedHighSurrogate{"непарный старший UTF-16 суррогат в JSON"};
inline constexpr FixedError kJSONUnpairedLowSurrogate{"непарный младший UTF-16 суррогат в JSON"};

// The 16-bit unit of exactly four hexadecimal digits (either case); nullopt
// for anything else.
std::optional<uint16_t> parseJSONHex4(std::string_view digits);

// Checks the bytes of a JSON text before decoding: well-formed UTF-8, every
// backslash inside a string followed by a byte, every \u followed by four hex
// digits, and every surrogate escape part of a high-low pair. Returns one of
// the kJSON* errors above on the first fault.
Status validateStrictJSONEncoding(std::string_view body);

// Size limit, encoding check and parse of one JSON value (trailing bytes
// other than white space are an error). `body` null means the request has no
// body at all (kJSONBodyMissing); an empty body is a parse error.
Result<nlohmann::json> ReadStrictJSON(const std::string* body);

namespace internal {

Error JSONTypeMismatch(const nlohmann::json& value, std::string_view path,
                       std::string_view type_name);
Status DecodeJSONValue(const nlohmann::json& value, std::string& out, std::string_view path);
Status DecodeJSONValue(const nlohmann::json& value, int64_t& out, std::string_view path);
Status DecodeJSONValue(const nlohmann::json& value, bool& out, std::string_view path);
std::string ElementPath(std::string_view path, size_t index);
std::string MemberPath(std::string_view path, std::string_view name);

template <RequestObject T>
Status DecodeJSONValue(const nlohmann::json& value, T& out, std::string_view path);

template <typename Element>
constexpr std::string_view ListTypeName() {
  if constexpr (std::is_same_v<Element, std::string>) {
    return "[]string";
  } else if constexpr (std::is_same_v<Element, int64_t>) {
    return "[]int64";
  } else {
    return "[]object";
  }
}

// A null element becomes the element type's zero value.
template <typename Element>
Status DecodeJSONValue(const nlohmann::json& value, std::vector<Element>& out,
                       std::string_view path) {
  if (!value.is_array()) return JSONTypeMismatch(value, path, ListTypeName<Element>());
  std::vector<Element> elements;
  elements.reserve(value.size());
  for (size_t i = 0; i < value.size(); ++i) {
    Element element{};
    if (!value[i].is_null()) {
      Status decoded = DecodeJSONValue(value[i], element, ElementPath(path, i));
      if (!decoded) return decoded;
    }
    elements.push_back(std::move(element));
  }
  out = std::move(elements);
  return Ok();
}

template <RequestObject T>
Status DecodeJSONValue(const nlohmann::json& value, T& out, std::string_view path) {
  if (value.is_null()) return Ok();
  if (!value.is_object()) return JSONTypeMismatch(value, path, "object");
  Status result = Ok();
  ForEachField(out, [&](const auto& spec, auto& member) {
    if (!IsBound(spec)) return true;
    std::string_view name = FieldName(spec);
    auto it = value.find(std::string(name));
    if (it == value.end()) return true;
    if (it->is_null()) {
      member.reset();
      return true;
    }
    typename std::remove_cvref_t<decltype(member)>::value_type decoded{};
    Status step = DecodeJSONValue(*it, decoded, MemberPath(path, name));
    if (!step) {
      result = std::move(step);
      return false;
    }
    member = std::move(decoded);
    return true;
  });
  return result;
}

}  // namespace internal

// Decodes a parsed JSON value into `target`. A top-level null binds nothing.
template <RequestObject T>
Status DecodeJSON(const nlohmann::json& value, T& target) {
  return internal::DecodeJSONValue(value, target, "");
}

// Reads `body` (null: no body at all) with ReadStrictJSON and decodes it into
// `target`. On error `target` may be partly filled.
template <RequestObject T>
Status strictBindJSON(const std::string* body, T& target) {
  Result<nlohmann::json> parsed = ReadStrictJSON(body);
  if (!parsed) return kelto::Fail(std::move(parsed).error());
  return DecodeJSON(*parsed, target);
}

// The request's body. A request always holds one, so an empty body reaches
// the decoder and fails as the end of its input. A body the server cut at the
// route's limit (or did not read, its announced length being past it) is too
// large whatever part of it is held.
template <RequestObject T>
Status strictBindJSON(const http::Request& request, T& target) {
  if (request.body_cut) return kelto::Fail(kJSONBodyTooLarge);
  return strictBindJSON(&request.body, target);
}

}  // namespace kelto::api
