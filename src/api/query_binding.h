// File: api/query_binding.h
//
// Binds URL query parameters into a request object (api/fields.h), each
// field by its JSON key. An absent parameter leaves the field absent; a
// parameter with an empty value gives 0, false or the empty text; a repeated
// parameter gives its first value to a single field and all its values, in
// order, to a list. A value that does not read as the field's type is an
// error. Lists of objects cannot be carried by a query.
//
// Thread-safe: no shared state.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>


#include "api/fields.h"
#include "http/message.h"
#include "util/error.h"

namespace kelto::api {

namespace internal {

// Base-10 int64 with an optional sign; empty text reads as 0.
Status ParseQueryValue(std::string_view name, const std::string& text, int64_t& out);
// 1, t, T, TRUE, true, True and their false counterparts; empty reads as false.
Status ParseQueryValue(std::string_view name, const std::string& text, bool& out);
Status ParseQueryValue(std::string_view name, const std::string& text, std::string& out);
Error QueryCannotHoldObjects(std::string_view name);

}  // namespace internal

template <RequestObject T>
Status BindQuery(const http::Params& params, T& target) {
  Status result = Ok();
  ForEachField(target, [&](const auto& spec, auto& member) {
    using Spec = std::remove_cvref_t<decltype(spec)>;
    using Value = typename std::remove_cvref_t<decltype(member)>::value_type;
    if (!IsBound(spec)) return true;
    std::string name(FieldName(spec));
    auto [first, last] = params.equal_range(name);
    if (first == last) return true;
    Value value{};
    if constexpr (Spec::kKind == FieldKind::kObjectList) {
      result = internal::QueryCannotHoldObjects(name);
      return false;
    } else if constexpr (internal::IsListKind(Spec::kKind)) {
      for (auto it = first; it != last; ++it) {
        typename Value::value_type element{};
        Status parsed = internal::ParseQueryValue(name, it->second, element);
        if (!parsed) {
          result = std::move(parsed);
          return false;
        }
        value.push_back(std::move(element));
      }
    } else {
      // The multimap keeps equal keys in insertion order: `first` is the
      // first occurrence in the URL.
      Status parsed = internal::ParseQueryValue(name, first->second, value);
      if (!parsed) {
        result = std::move(parsed);
        return false;
      }
    }
    member = std::move(value);
    return true;
  });
  return result;
}

}  // namespace kelto::api
