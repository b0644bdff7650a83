/*
 * Checks request field values against declared rule strings and turns the failures into API error
 * items. CheckField reads a field's rules in order and acts on each token: omitempty and required
 * react to an absent value, the built-in size rules and oneof go to CheckBuiltin, and any other
 * name is looked up among the custom rules added by Register. processValidator builds the one
 * shared validator, registering its custom rules through mustRegister, which ends the process if
 * one is refused. describeFieldError and describeValidationErrors map each FieldFailure to a code,
 * parameters and a Russian message.
 */
#include "api/validator.h"

#include <cstdio>
#include <cstdlib>
#include <utility>

#include <fmt/format.h>

#include "util/credential.h"
#include "util/log.h"
#include "util/strings.h"

namespace kelto::api {
namespace {

// Code points of `text`; each byte of a malformed sequence counts as one, as
// a decoder that replaces bad bytes would see it.
size_t CountRunes(std::string_view text) {
  // Valid text takes the fast path; the loop below runs only for text with at least one malformed
  // sequence.
  if (IsValidUtf8(text)) return CountCodePoints(text);
  size_t count = 0;
  size_t i = 0;
  while (i < text.size()) {
    unsigned char lead = static_cast<unsigned char>(text[i]);
    // The width follows the UTF-8 lead byte: 0xF0 and above starts four bytes, 0xE0 three, 0xC0
    // two; ASCII and a stray continuation byte (0x80 to 0xBF) are one.
    size_t width = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
    // A multi-byte lead counts its sequence as one code point only if the whole sequence fits in
    // the text and is valid on its own; otherwise the lead byte alone counts. For "a\xC3", 'a'
    // counts 1, then 0xC3 wants 2 bytes but only 1 remains, so it counts 1: total 2.
    if (width > 1 && !(i + width <= text.size() && IsValidUtf8(text.substr(i, width)))) {
      width = 1;
    }
    i += width;
    ++count;
  }
  return count;
}

// Returned as an error, not as a failed check: the rule is declared on a field kind it cannot
// apply to, which is a fault of the rules rather than of the request.
Error RuleMisfit(std::string_view rule) {
  return Error(fmt::format("rule {} does not apply to this field", Quote(rule)));
}

// Whether a present `value` passes the built-in rule `token`.
Result<bool> CheckBuiltin(const internal::RuleToken& token, const FieldValue& value) {
  if (internal::IsSizeRule(token.name)) {
    // The parameter must parse as a decimal integer; a missing or non-numeric one makes the whole
    // check an error.
    std::optional<int64_t> bound = internal::ParseDecimal(token.param);
    if (!bound) return kelto::Fail(fmt::format("rule {} needs an integer parameter", Quote(token.name)));
    int64_t measure;
    switch (value.kind) {
      case FieldKind::kText:
        // Text is measured in code points, not bytes: "héllo" is six bytes but measures 5, so it
        // passes min=5 and len=5.
        measure = static_cast<int64_t>(CountRunes(value.text));
        break;
      case FieldKind::kInteger:
        measure = value.integer;
        break;
      case FieldKind::kTextList:
      case FieldKind::kIntegerList:
      case FieldKind::kObjectList:
        measure = static_cast<int64_t>(value.length);
        break;
      // Any other kind, such as a boolean, has no size and gets RuleMisfit.
      default:
        return RuleMisfit(token.name);
    }
    // Each size rule compares the measure with the bound; a size rule that is not min, max or len
    // is taken as gt, strictly greater.
    if (token.name == "min") return measure >= *bound;
    if (token.name == "max") return measure <= *bound;
    if (token.name == "len") return measure == *bound;
    return measure > *bound;  // gt
  }
  // oneof
  if (value.kind != FieldKind::kText && value.kind != FieldKind::kInteger) {
    return RuleMisfit(token.name);
  }
  // Every built-in that is not a size rule arrives here as oneof. matched is reassigned for each
  // word visited, so it holds the outcome of the last one; the callback returns false once a word
  // matches. For an integer field each word is parsed, and a word that is not a number never
  // matches.
  bool matched = false;
  internal::ForEachWord(token.param, [&](std::string_view word) {
    if (value.kind == FieldKind::kText) {
      matched = word == value.text;
    } else {
      std::optional<int64_t> allowed = internal::ParseDecimal(word);
      matched = allowed && *allowed == value.integer;
    }
    return !matched;
  });
  return matched;
}

}  // namespace

Status Validator::Register(std::string_view name, RuleFunc rule) {
  // The checks run in this order, so a malformed name is reported before a clash with a built-in,
  // and a built-in name is refused even when the function is empty.
  if (!internal::IsRuleName(name)) return kelto::Fail("rule name is empty or malformed");
  if (internal::IsBuiltinRule(name)) return kelto::Fail("the name belongs to a built-in rule");
  if (!rule) return kelto::Fail("rule function is empty");
  // emplace leaves an existing entry untouched, so a second registration of a name fails instead
  // of replacing the first rule.
  if (!custom_rules_.emplace(std::string(name), std::move(rule)).second) {
    return kelto::Fail("a rule of this name is already registered");
  }
  return Ok();
}

Result<std::optional<FieldFailure>> Validator::CheckField(std::string_view name, FieldKind kind,
                                                          std::string_view rules,
                                                          const FieldValue* value) const {
  internal::RuleReader reader(rules);
  internal::RuleToken token;
  // The lambda captures token by reference, so a failure names whichever rule is being read when
  // it is called.
  const auto failure = [&] {
    return std::optional<FieldFailure>(FieldFailure{.field = std::string(name),
                                                    .rule = std::string(token.name),
                                                    .param = std::string(token.param),
                                                    .kind = kind});
  };
  while (reader.Next(token)) {
    // omitempty ends the scan for an absent value, so its position matters: with
    // "omitempty,required" an absent value passes, while "required,omitempty" fails it.
    if (token.name == "omitempty") {
      if (value == nullptr) break;
      continue;
    }
    if (token.name == "required") {
      if (value == nullptr) return failure();
      continue;
    }
    // Every other rule is skipped for an absent value, so an unregistered rule name on an absent
    // field is not reported either.
    if (value == nullptr) continue;
    if (internal::IsBuiltinRule(token.name)) {
      Result<bool> passed = CheckBuiltin(token, *value);
      // An error from the built-in check (bad parameter or unfit kind) is passed on with the
      // field's name added.
      if (!passed) return kelto::Fail(passed.error().With(fmt::format("field {}", Quote(name))));
      if (!*passed) return failure();
      continue;
    }
    auto it = custom_rules_.find(token.name);
    if (it == custom_rules_.end()) {
      return kelto::Fail(fmt::format("undefined validation rule {} on field {}", Quote(token.name),
                              Quote(name)));
    }
    // A custom rule sees only the present value; false from it is a failure of this token.
    if (!it->second(*value)) return failure();
  }
  // No rule failed: an empty optional, not an error.
  return std::optional<FieldFailure>();
}

void mustRegister(Validator& validator, std::string_view name, RuleFunc rule) {
  Status registered = validator.Register(name, std::move(rule));
  if (registered) return;
  std::string message = fmt::format("не удалось зарегистрировать правило {}: {}", Quote(name),
                                    registered.error().message());
  // The message is written to standard error and to the log before the process exits with status
  // 1.
  std::fprintf(stderr, "%s\n", message.c_str());
  LogError("{}", message);
  std::exit(1);
}

const Validator& processValidator() {
  // A function-local static is built once, on the first call, and C++ makes that initialisation
  // thread-safe; a refused registration exits inside it. Each custom rule rejects any value that
  // is not text before its format check.
  static const Validator validator = [] {
    Validator v;
    mustRegister(v, "peerName", [](const FieldValue& value) {
      return value.kind == FieldKind::kText && IsValidPeerName(value.text);
    });
    mustRegister(v, "credentialStr", [](const FieldValue& value) {
      return value.kind == FieldKind::kText && IsValidAdminUsername(value.text);
    });
    mustRegister(v, "adminPassword", [](const FieldValue& value) {
      return value.kind == FieldKind::kText && IsValidAdminPassword(value.text);
    });
    return v;
  }();
  return validator;
}

FieldError describeFieldError(const FieldFailure& failure) {
  const std::string quoted = Quote(failure.field);
  const std::string& param = failure.param;
  const bool is_text = failure.kind == FieldKind::kText;
  // All fields start empty; each branch sets the code and message and, except for required, the
  // params.
  FieldError item{.code = {}, .field = failure.field, .message = {}, .params = {}};
  if (failure.rule == "gt") {
    item.code = "gt";
    item.params = {{"gt", param}};
    item.message = fmt::format("поле {} должно быть больше {}", quoted, param);
  } else if (failure.rule == "len") {
    item.code = "len";
    item.params = {{"len", param}};
    item.message = fmt::format("поле {} должно иметь длину {}", quoted, param);
  } else if (failure.rule == "max") {
    // Only text gets the character-length code and wording for min and max; integers and lists
    // share the plain code and the maximum/minimum wording.
    item.code = is_text ? "max_length" : "max";
    item.params = {{"max", param}};
    item.message = is_text ? fmt::format("поле {} длиннее {} символов", quoted, param)
                           : fmt::format("поле {} больше допустимого максимума {}", quoted, param);
  } else if (failure.rule == "min") {
    item.code = is_text ? "min_length" : "min";
    item.params = {{"min", param}};
    item.message = is_text ? fmt::format("поле {} короче {} символов", quoted, param)
                           : fmt::format("поле {} меньше допустимого минимума {}", quoted, param);
  } else if (failure.rule == "oneof") {
    item.code = "oneof";
    item.params = {{"values", param}};
    item.message = fmt::format("поле {} принимает одно из значений: {}", quoted, param);
  } else if (failure.rule == "required") {
    item.code = "required";
    item.message = fmt::format("поле {} обязательно", quoted);
  } else if (failure.rule == "peerName") {
    // The peer name message does not use the field name; its params come from the credential
    // constants, not from the rule's parameter.
    item.code = "peer_name";
    item.params = {{"charset", std::string(kPeerNameCharset)},
                   {"min", std::to_string(kCredentialMinLength)},
                   {"max", std::to_string(kCredentialMaxLength)}};
    item.message = fmt::format("имя пира: от {} до {} символов из набора {}", kCredentialMinLength,
                               kCredentialMaxLength, kPeerNameCharset);
  } else if (failure.rule == "credentialStr") {
    item.code = "credential_format";
    item.params = {{"charset", std::string(kCredentialCharset)},
                   {"min", std::to_string(kCredentialMinLength)},
                   {"max", std::to_string(kCredentialMaxLength)}};
    item.message = fmt::format("поле {}: от {} до {} символов из набора {}", quoted,
                               kCredentialMinLength, kCredentialMaxLength, kCredentialCharset);
  } else if (failure.rule == "adminPassword") {
    item.code = "admin_password_format";
    item.params = {{"min", std::to_string(kAdminPasswordMinLength)},
                   {"max", std::to_string(kAdminPasswordMaxLength)},
                   {"maxBytes", std::to_string(kAdminPasswordMaxBytes)}};
    item.message = fmt::format(
        "поле {}: от {} до {} символов, не более {} байт в UTF-8, без управляющих символов и "
        "U+FEFF",
        quoted, kAdminPasswordMinLength, kAdminPasswordMaxLength, kAdminPasswordMaxBytes);
  } else {
    // Any rule without its own branch, including other custom rules, gets a generic code with the
    // rule's name as its parameter.
    item.code = "rule_violated";
    item.params = {{"rule", failure.rule}};
    item.message = fmt::format("поле {} не удовлетворяет правилу {}", quoted, Quote(failure.rule));
  }
  return item;
}

std::vector<FieldError> describeValidationErrors(const ValidationError& error) {
  std::vector<FieldError> items;
  // A ValidationError with no failures comes from a rule that could not be checked; it becomes one
  // item carrying the error's message and no field.
  if (error.failures.empty()) {
    items.push_back(FieldError{
        .code = "validation_failed", .field = {}, .message = error.message, .params = {}});
    return items;
  }
  items.reserve(error.failures.size());
  for (const FieldFailure& failure : error.failures) items.push_back(describeFieldError(failure));
  return items;
}

}  // namespace kelto::api
