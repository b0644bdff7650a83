// File: api/validator.h
//
// The request validator: checks the declared rules (api/fields.h) of every
// field of a request object, in declaration order, and reports at most one
// failure per field, the first failing rule.
//
// Rule meaning: `required` fails only for an absent value (a present empty
// text or list passes); `omitempty` skips the remaining rules of an absent
// value, and no rule but `required` ever fails on an absent value; `min`,
// `max` and `len` count the code points of a text, compare an integer by
// value and count the elements of a list; `gt` is strictly greater in the
// same sense; `oneof` takes blank-separated allowed values. Custom rules are
// registered by name. The elements of a list of objects are validated field
// by field once the list's own rules pass; their failures name the element's
// field.
//
//   auto checked = processValidator().Validate(dto);
//   if (!checked) FailValidation(c, "...", describeValidationErrors(checked.error()));
//
// Thread-safe once set up: Register() is for start-up; Validate() and the
// process validator may be used from any thread afterwards.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "api/envelope.h"
#include "api/fields.h"
#include "util/error.h"

namespace kelto::api {

// A present field value as a rule sees it.
struct FieldValue {
  FieldKind kind = FieldKind::kText;
  std::string_view text;  // kText
  int64_t integer = 0;    // kInteger
  bool boolean = false;   // kBool
  size_t length = 0;      // list kinds: the number of elements
};

// A custom rule: true when the value passes.
using RuleFunc = std::function<bool(const FieldValue&)>;

// One field that broke one rule.
struct FieldFailure {
  std::string field;  // the validator's name of the field (its JSON key)
  std::string rule;   // "max", "peerName", ...
  std::string param;  // the rule's parameter text, "" when it has none
  FieldKind kind = FieldKind::kText;

  bool operator==(const FieldFailure&) const = default;
};

// Why validation failed: the failing fields, or, when `failures` is empty,
// a `message` saying why the object could not be validated at all (a rule
// name that is not registered).
struct ValidationError {
  std::vector<FieldFailure> failures;
  std::string message;
};

class Validator {
 public:
  Validator() = default;

  // Adds a custom rule. Fails for an empty or malformed name, the name of a
  // built-in rule, a name already registered, or an empty function.
  Status Register(std::string_view name, RuleFunc rule);

  // Checks every declared field of `object`.
  template <RequestObject T>
  std::expected<void, ValidationError> Validate(const T& object) const {
    ValidationError error;
    if (!Collect(object, error)) return std::unexpected(std::move(error));
    if (!error.failures.empty()) return std::unexpected(std::move(error));
    return {};
  }

  // Checks one field named `name` against `rules`; `value` null means
  // absent. Returns the first failure or nullopt; an error when the rules
  // name an unregistered rule.
  Result<std::optional<FieldFailure>> CheckField(std::string_view name, FieldKind kind,
                                                 std::string_view rules,
                                                 const FieldValue* value) const;

 private:
  // Appends the failures of `object` to `error`; false (with `message` set
  // and `failures` cleared) when the object cannot be validated.
  template <RequestObject T>
  bool Collect(const T& object, ValidationError& error) const;

  std::map<std::string, RuleFunc, std::less<>> custom_rules_;
};

// Registers `rule` or, on failure, reports "не удалось зарегистрировать
// правило %q: %v" on standard error and in the log and ends the process with
// status 1.
void mustRegister(Validator& validator, std::string_view name, RuleFunc rule);

// The process-wide validator with the custom rules `peerName`,
// `credentialStr` and `adminPassword`. Built on first use; start-up calls it
// once so that a registration failure stops the process early.
const Validator& processValidator();

// One error item per field failure, in order; for an error without field
// failures one item with code "validation_failed" and the error's message.
std::vector<FieldError> describeValidationErrors(const ValidationError& error);

// The error item of one field failure: code, params and Russian message.
FieldError describeFieldError(const FieldFailure& failure);

namespace internal {

template <typename Member>
FieldValue ValueOf(FieldKind kind, const Member& value) {
  FieldValue out;
  out.kind = kind;
  if constexpr (std::is_same_v<Member, std::string>) {
    out.text = value;
  } else if constexpr (std::is_same_v<Member, int64_t>) {
    out.integer = value;
  } else if constexpr (std::is_same_v<Member, bool>) {
    out.boolean = value;
  } else {
    out.length = value.size();
  }
  return out;
}

}  // namespace internal

template <RequestObject T>
bool Validator::Collect(const T& object, ValidationError& error) const {
  return ForEachField(object, [&](const auto& spec, const auto& member) {
    using Spec = std::remove_cvref_t<decltype(spec)>;
    std::optional<FieldValue> value;
    if (member) value = internal::ValueOf(Spec::kKind, *member);
    Result<std::optional<FieldFailure>> checked =
        CheckField(FieldName(spec), Spec::kKind, spec.rules, value ? &*value : nullptr);
    if (!checked) {
      error.failures.clear();
      error.message = checked.error().message();
      return false;
    }
    if (*checked) {
      error.failures.push_back(std::move(**checked));
      return true;
    }
    if constexpr (Spec::kKind == FieldKind::kObjectList) {
      if (member) {
        for (const auto& element : *member) {
          if (!Collect(element, error)) return false;
        }
      }
    }
    return true;
  });
}

}  // namespace kelto::api
